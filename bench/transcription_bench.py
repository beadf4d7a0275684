"""Transcription benchmark: the worker's segmented, pooled recognition, with
either engine ("whisper": forked pocketsphinx decoders; "apple-native": the
speech helper voxlet, one run a segment), against pocketsphinx_continuous on
the same generated speech, with word error rate, CPU, wall time and peak
memory (summed proportional set size of the whole process tree), all
measured in the same run.

    /usr/bin/python3 -B bench/transcription_bench.py [--minutes 1,2,4,8] [--workers 4] [--scaling-minutes 60]
        [--text plain,varied] [--voxlet PATH] [--voxlet-memory-minutes 8,32]

Two texts: "plain" is twelve short sentences in flite's awb voice; "varied"
is forty different sentences said in turn by the voices slt and rms. With
--voxlet (a built voxlet), the speech helper's road is measured too, and
`voxlet --transcribe` alone on one leg of speech of each
--voxlet-memory-minutes, for its peak memory.

For each length: one leg (speech throughout, with pauses) and two legs (a
conversation: turns alternate between the legs, the other leg silent). The
reference decodes each leg with pocketsphinx_continuous, one leg after the
other. The worker's figures are for the two legs together, as one
"transcript.create" decodes them.

The scaling lines decode a meeting with speech throughout on both legs (the
most work a meeting of that length can hold) pinned to one core and to
`--workers` cores (sched_setaffinity, which the worker's pool follows), with
wall time, CPU time and both per minute of the meeting, and the one-hour
figure each gives. Pinning keeps the runs off each other's cores, not other
programs off theirs: the load average is printed beside them.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
RUNTIME = os.path.join(os.path.dirname(HERE), "runtime")
MODEL = "/usr/share/pocketsphinx/model/en-us"
SENTENCES = [
    "the quick brown fox jumps over the lazy dog",
    "we will meet again on thursday to review the budget",
    "please send the report to the whole team before noon",
    "hello and welcome to the weekly planning meeting",
    "the new office opens next month in the city centre",
    "can you share your screen so that everyone can see the numbers",
    "our sales grew by ten percent in the last quarter",
    "i think we should hire two more engineers this year",
    "the customer asked for a discount on the annual plan",
    "let us move the release to the end of the week",
    "thank you all for joining the call this morning",
    "the printer on the second floor is broken again",
]


# Forty different sentences, one a line, shared with the speaker-analysis tests.
with open(os.path.join(os.path.dirname(HERE), "capture", "drumlin", "tests", "varied-sentences.txt"),
          encoding="utf-8") as _sentences:
    VARIED = [line for line in _sentences.read().splitlines() if line]
TEXTS = {"plain": (SENTENCES, ["awb"]), "varied": (VARIED, ["slt", "rms"])}
TEXT = "plain"


def spoken_words(text):
    return text.lower().replace(",", "").split()


def flite(text, path, voice="awb"):
    subprocess.run(["flite", "-voice", voice, "-t", text, "-o", path], check=True)
    with wave.open(path, "rb") as audio:
        return audio.readframes(audio.getnframes())


def make_meeting(directory, minutes, legs, both_speak=False):
    """WAV legs of `minutes` and each leg's reference words; with `both_speak`
    every leg speaks throughout (its own sentences, its own pauses)."""
    cache = {}
    sentences, voices = TEXTS[TEXT]
    frames = [[] for _ in range(legs)]
    words = [[] for _ in range(legs)]
    total, turn = 0, 0
    while total < minutes * 60 * 16000:
        speaker = turn % legs
        if TEXT == "plain":
            texts = {leg: SENTENCES[(turn * 5 + (0 if leg == speaker else 3 + leg)) % len(SENTENCES)]
                     for leg in range(legs) if both_speak or leg == speaker}
        else:
            texts = {leg: sentences[(turn + (0 if leg == speaker else 7 * (leg + 1))) % len(sentences)]
                     for leg in range(legs) if both_speak or leg == speaker}
        voice = voices[turn % len(voices)]
        for text in texts.values():
            if (text, voice) not in cache:
                cache[(text, voice)] = flite(text, os.path.join(directory, "sentence.wav"), voice)
        texts = {leg: (text, cache[(text, voice)]) for leg, text in texts.items()}
        length = max(len(audio) for _, audio in texts.values())
        pause = b"\0\0" * (16000 + 8000 * (turn % 3))
        for leg in range(legs):
            speech = texts[leg][1] if leg in texts else b""
            frames[leg].append(speech + b"\0" * (length - len(speech)))
            frames[leg].append(pause)
            if leg in texts:
                words[leg].extend(spoken_words(texts[leg][0]))
        total += (length + len(pause)) // 2
        turn += 1
    paths = []
    for leg in range(legs):
        path = os.path.join(directory, "leg%d.wav" % leg)
        with wave.open(path, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(16000)
            out.writeframes(b"".join(frames[leg]))
        paths.append(path)
    return paths, words


def wer(reference, hypothesis):
    previous = list(range(len(hypothesis) + 1))
    for i, ref in enumerate(reference, 1):
        current = [i] + [0] * len(hypothesis)
        for j, hyp in enumerate(hypothesis, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref != hyp))
        previous = current
    return previous[-1] / max(1, len(reference))


def tree_pss_kb(pid):
    """Proportional set size of a process and all its descendants."""
    total, stack = 0, [pid]
    while stack:
        p = stack.pop()
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    stack.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            continue
    return total


def measure(argv, cores=None):
    """Runs argv (on `cores` only, when given); answers (stdout, wall s, CPU s
    of the tree, peak tree PSS MB)."""
    start = time.monotonic()
    pin = (lambda: os.sched_setaffinity(0, cores)) if cores else None
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=RUNTIME, preexec_fn=pin)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_pss_kb(process.pid))
            done.wait(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    done.set()
    sampler.join()
    wall = time.monotonic() - start
    if status != 0:
        raise RuntimeError("%s failed" % argv[0])
    return out, wall, usage.ru_utime + usage.ru_stime, peak[0] / 1024.0


def run_ours(workers, paths, voxlet=None):
    """Child mode: the worker's recognition of the legs, printed as JSON; with
    `voxlet`, through the speech helper."""
    sys.path.insert(0, RUNTIME)
    from worker.operations import speech_engines as se

    if voxlet:
        recognizer = se.ThreadedRecognizer(
            lambda path, pieces: se.recognize_voxlet(voxlet, path, "en-US", lambda: None, pieces), lambda: None)
    else:
        model = se.PocketsphinxModel(MODEL + "/en-us", MODEL + "/en-us.lm.bin", MODEL + "/cmudict-en-us.dict")
        recognizer = se.ServedRecognizer(model, lambda: None)
    legs = se.recognize_legs(recognizer, paths, workers)
    print(json.dumps([[u["text"] for u in leg] for leg in legs]))


def ours(workers, paths, cores=None, voxlet=None):
    argv = [sys.executable, "-B", os.path.abspath(__file__), "--run-ours", str(workers)]
    argv += ["--voxlet", voxlet] if voxlet else []
    out, wall, cpu, peak = measure(argv + paths, cores)
    return [" ".join(texts).split() for texts in json.loads(out)], wall, cpu, peak


def reference(paths):
    words, wall, cpu, peak = [], 0.0, 0.0, 0.0
    for path in paths:
        out, w, c, p = measure(["pocketsphinx_continuous", "-infile", path, "-hmm", MODEL + "/en-us",
                                "-lm", MODEL + "/en-us.lm.bin", "-dict", MODEL + "/cmudict-en-us.dict",
                                "-logfn", "/dev/null"])
        words.append(out.decode().split())
        wall, cpu, peak = wall + w, cpu + c, max(peak, p)
    return words, wall, cpu, peak


def voxlet_assets(voxlet):
    """A private asset store for voxlet (XDG_DATA_HOME), installed once."""
    data = tempfile.mkdtemp(prefix="murlo-bench-voxlet-")
    os.environ["XDG_DATA_HOME"] = data
    subprocess.run([voxlet, "--install-assets", "--out", os.path.join(data, "assets.json")], check=True)
    return data


def main():
    global TEXT
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", default="1,2,4,8")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--scaling-minutes", type=int,
                        help="length of the scaling meeting (the longest of --minutes); 0 leaves it out")
    parser.add_argument("--scaling-pool-only", action="store_true",
                        help="leave out the scaling meeting's 1-core run (a one-hour meeting takes half an hour there)")
    parser.add_argument("--text", default="plain,varied")
    parser.add_argument("--voxlet", help="a built voxlet: the speech helper's road is measured too")
    parser.add_argument("--voxlet-memory-minutes", default="8,32")
    parser.add_argument("--run-ours", type=int)
    args, rest = parser.parse_known_args()
    if args.run_ours is not None:
        return run_ours(args.run_ours, rest, args.voxlet)
    # An empty list (or a scaling length of 0) leaves that part out, so the
    # long runs can be made one at a time.
    minutes = [int(m) for m in args.minutes.split(",") if m]
    voxlet = os.path.abspath(args.voxlet) if args.voxlet else None
    data = voxlet_assets(voxlet) if voxlet else None
    print("cores available: %d; worker pool: %d; load average %s" % (
        len(os.sched_getaffinity(0)), args.workers, load()))
    print("%-26s | %-38s | %-38s" % ("audio", "worker (both legs at once)", "pocketsphinx_continuous (leg by leg)"))
    try:
        for TEXT in [text for text in args.text.split(",") if text]:
            for m in minutes:
                for legs in (1, 2):
                    scratch = tempfile.mkdtemp(prefix="murlo-bench-")
                    try:
                        paths, truth = make_meeting(scratch, m, legs)
                        r_words, r_wall, r_cpu, r_peak = reference(paths)
                        r_wer = wer(sum(truth, []), sum(r_words, []))
                        for engine in ["whisper"] + (["apple-native"] if voxlet else []):
                            o_words, o_wall, o_cpu, o_peak = ours(
                                args.workers, paths, voxlet=voxlet if engine == "apple-native" else None)
                            o_wer = wer(sum(truth, []), sum(o_words, []))
                            print("%-6s %2d min, %d leg%s %-12s | WER %5.1f%% CPU %6.1fs wall %6.1fs %5.0f MB | "
                                  "WER %5.1f%% CPU %6.1fs wall %6.1fs %5.0f MB (%d words; errors %d against %d)" % (
                                      TEXT, m, legs, "s" if legs > 1 else " ", engine, 100 * o_wer, o_cpu, o_wall,
                                      o_peak, 100 * r_wer, r_cpu, r_wall, r_peak, len(sum(truth, [])),
                                      round(o_wer * len(sum(truth, []))), round(r_wer * len(sum(truth, [])))))
                            sys.stdout.flush()
                    finally:
                        shutil.rmtree(scratch, ignore_errors=True)
        if voxlet:
            voxlet_memory(voxlet, [int(m) for m in args.voxlet_memory_minutes.split(",") if m])
        TEXT = "plain"
        scaling_minutes = max(minutes, default=0) if args.scaling_minutes is None else args.scaling_minutes
        if scaling_minutes > 0:
            scaling(scaling_minutes, args.workers, args.scaling_pool_only, voxlet)
    finally:
        if data:
            shutil.rmtree(data, ignore_errors=True)


def voxlet_memory(voxlet, lengths):
    """`voxlet --transcribe` alone on one leg of varied speech throughout, by
    length: its peak must stay flat, one utterance at a time."""
    global TEXT
    TEXT = "varied"
    peaks = {}
    for m in lengths:
        scratch = tempfile.mkdtemp(prefix="murlo-bench-")
        try:
            paths, truth = make_meeting(scratch, m, 1)
            out = os.path.join(scratch, "record.json")
            _, wall, cpu, peak = measure([voxlet, "--transcribe", "--audio", paths[0], "--out", out])
            with open(out) as f:
                run = json.load(f)["runs"][0]
            peaks[m] = peak
            print("voxlet --transcribe, %2d min of speech: CPU %6.1fs wall %6.1fs peak %5.0f MB "
                  "(own report %5.0f MB), WER %4.1f%%" % (
                      m, cpu, wall, peak, run["process_peak_rss_bytes"] / 2 ** 20,
                      100 * wer(sum(truth, []), run["text"].split())))
            sys.stdout.flush()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    if len(peaks) > 1:
        low, high = min(peaks), max(peaks)
        print("voxlet peak, %d min against %d min: %.2fx" % (high, low, peaks[high] / peaks[low]))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def scaling(minutes, workers, pool_only=False, voxlet=None):
    """1 core against `workers` cores on a meeting with speech on both legs
    throughout (the pool alone with `pool_only`), for each engine's road."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < workers:
        print("scaling: fewer than %d cores available" % workers)
        return
    # The last cores: the first ones take most interrupts.
    many = set(available[-workers:])
    one = {available[-1]}
    scratch = tempfile.mkdtemp(prefix="murlo-bench-")
    try:
        paths, truth = make_meeting(scratch, minutes, 2, both_speak=True)
        print("scaling: %d min, speech on both legs throughout (%d words)" % (minutes, len(sum(truth, []))))
        for engine in ["whisper"] + (["apple-native"] if voxlet else []):
            walls = {}
            for cores in ((many,) if pool_only else (one, many)):
                before = load()
                words, wall, cpu, peak = ours(len(cores), paths, cores,
                                              voxlet=voxlet if engine == "apple-native" else None)
                walls[len(cores)] = wall
                print("  %-12s %d core%s %-9s: wall %6.1fs (%5.2f s/min), CPU %6.1fs (%5.2f s/min), peak %4.0f MB,"
                      " WER %4.1f%%; one hour: %5.1f min wall | load average %s -> %s" % (
                          engine, len(cores), "s" if len(cores) > 1 else " ", ",".join(map(str, sorted(cores))), wall,
                          wall / minutes, cpu, cpu / minutes, peak, 100 * wer(sum(truth, []), sum(words, [])),
                          wall / minutes, before, load()))
                sys.stdout.flush()
            if not pool_only:
                print("  %-12s %d cores against 1: %.2fx" % (engine, len(many), walls[1] / walls[len(many)]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
