"""Transcription benchmark: the worker's whole "transcript.create" of a
captured meeting of two legs, as the application asks for it, with either
engine ("whisper": forked pocketsphinx decoders; "apple-native": the speech
helper, `voxlet --serve`, forking a transcription a segment), against
pocketsphinx_continuous on the same generated speech, with errors, CPU, wall
time and peak memory (summed proportional set size of the whole process
tree), all measured in the same run.

    /usr/bin/python3 -B bench/transcription_bench.py [--minutes 2] [--workers 4] [--scaling-minutes 60]
        [--text plain,varied,heldout,several] [--voxlet PATH] [--voxlet-memory-minutes 8,32] [--repeats 1]

Sets of speech (--text): "plain" is twelve short sentences in flite's awb
voice; "varied" is forty different sentences said in turn by the voices slt
and rms; "heldout" the same in kal16, a voice no other set uses; "several"
the same in awb, slt and rms, so each leg speaks in three voices. With
--voxlet (a built voxlet), the speech helper's road is measured too, and
`voxlet --transcribe` alone on one leg of speech of each
--voxlet-memory-minutes, for its peak memory.

For each set and length, two conversations of two legs: "alternating" (turns
alternate between the legs, the other leg silent) and "continuous" (both legs
speak throughout, each its own sentences and pauses). The worker runs on the
first --workers cores this process may use (its pool follows them); the
reference decodes each leg with pocketsphinx_continuous, one leg after the
other. The pooled lines sum each kind's CPU and errors over every set, with
the CPU ratio against the reference and the highest peak.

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
MODEL_DIR = "/usr/share/pocketsphinx/model/en-us"
MODEL = MODEL_DIR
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
# Sets of speech: a text and the flite voices that take turns saying it. "heldout"
# is a voice no other set uses; in "several" each leg speaks in three voices.
TEXTS = {"plain": (SENTENCES, ["awb"]), "varied": (VARIED, ["slt", "rms"]), "heldout": (VARIED, ["kal16"]),
         "several": (VARIED, ["awb", "slt", "rms"])}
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


MEETING_ID = "6d1f4a2e-8b3c-4e5d-9f6a-7b8c9d0e1f2a"
BUNDLED_MODEL = "models/pocketsphinx-en-us"
BUNDLED_FILES = ["en-us.lm.bin", "cmudict-en-us.dict"] + [
    "en-us/" + name for name in ("feat.params", "mdef", "means", "noisedict", "sendump", "transition_matrices",
                                 "variances")]


def sha256_file(path):
    import hashlib

    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def worker_setup(directory, paths, voxlet=None):
    """A data root holding one captured meeting whose legs are `paths`, and a
    runtime manifest naming the speech model and voxlet, as the application
    hands them to the worker. Answers (data root, manifest path)."""
    root = os.path.join(directory, "data")
    meeting = os.path.join(root, "meetings", MEETING_ID)
    os.makedirs(os.path.join(meeting, "capture"), 0o700)
    artifacts = {}
    for key, path in zip(("microphone_audio", "system_audio"), paths):
        relative = "capture/" + os.path.basename(path)
        target = os.path.join(meeting, relative)
        try:
            os.link(path, target)
        except OSError:
            shutil.copyfile(path, target)
        artifacts[key] = {"relative_path": relative, "sha256": sha256_file(target)}
    with open(os.path.join(meeting, "meeting.json"), "w") as f:
        json.dump({"lifecycle": "captured", "retention": {"state": "retained"}, "artifacts": artifacts}, f)
    resources = os.path.join(directory, "resources")
    os.makedirs(os.path.join(resources, "models"))
    os.symlink(MODEL_DIR, os.path.join(resources, BUNDLED_MODEL))
    models = [{"id": name, "path": BUNDLED_MODEL + "/" + name,
               "sha256": sha256_file(os.path.join(MODEL_DIR, name))} for name in BUNDLED_FILES]
    manifest = {"models": models}
    if voxlet:
        os.makedirs(os.path.join(resources, "bin"))
        shutil.copy(voxlet, os.path.join(resources, "bin", "voxlet"))
        manifest["voxlet"] = {"path": "bin/voxlet", "sha256": sha256_file(voxlet)}
    manifest_path = os.path.join(resources, "app-runtime.json")
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)
    return root, manifest_path


def run_ours(root, manifest, engine):
    """Child mode: "transcript.create" of the meeting, as the worker answers
    the application's request; prints each leg's words as JSON."""
    import types

    sys.path.insert(0, RUNTIME)
    from worker.operations import transcript_create
    from worker.protocol import Request

    arguments = types.SimpleNamespace(app_data_root=root, transcription_engine=engine, runtime_manifest=manifest,
                                      speech_locale="en-US", transcript_model_receipt=None)
    channel = types.SimpleNamespace(send_progress=lambda *_: None)
    context = types.SimpleNamespace(arguments=arguments, channel=channel)
    result = transcript_create.handle(Request("bench", "transcript.create", {"meeting_id": MEETING_ID}), context)
    if not result.ok:
        raise SystemExit("transcript.create failed")
    digest = result.artifact_digests["transcript"]
    with open(os.path.join(root, "meetings", MEETING_ID, "transcript", digest + ".json")) as f:
        turns = json.load(f)["turns"]
    print(json.dumps([[t["text"] for t in turns if t["speaker"] == speaker] for speaker in ("Me", "Them")]))


def ours(workers, paths, cores=None, voxlet=None):
    """The worker's "transcript.create" of a meeting of the two legs, on
    `cores` (the worker's pool follows them) or on the first `workers` cores
    this process may use."""
    if cores is None:
        cores = set(sorted(os.sched_getaffinity(0))[:workers])
    scratch = tempfile.mkdtemp(prefix="murlo-bench-worker-")
    try:
        root, manifest = worker_setup(scratch, paths, voxlet)
        argv = [sys.executable, "-B", os.path.abspath(__file__), "--run-ours", root, manifest,
                "apple-native" if voxlet else "whisper"]
        out, wall, cpu, peak = measure(argv, cores)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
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
    parser.add_argument("--minutes", default="2")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--scaling-minutes", type=int,
                        help="length of the scaling meeting (the longest of --minutes); 0 leaves it out")
    parser.add_argument("--scaling-pool-only", action="store_true",
                        help="leave out the scaling meeting's 1-core run (a one-hour meeting takes half an hour there)")
    parser.add_argument("--text", default="plain,varied,heldout,several")
    parser.add_argument("--voxlet", help="a built voxlet: the speech helper's road is measured too")
    parser.add_argument("--voxlet-memory-minutes", default="8,32")
    parser.add_argument("--repeats", type=int, default=1,
                        help="runs of the reference and of each engine per conversation; the least CPU counts")
    parser.add_argument("--run-ours", nargs=3, metavar=("ROOT", "MANIFEST", "ENGINE"))
    args = parser.parse_args()
    if args.run_ours is not None:
        return run_ours(*args.run_ours)
    # An empty list (or a scaling length of 0) leaves that part out, so the
    # long runs can be made one at a time.
    minutes = [int(m) for m in args.minutes.split(",") if m]
    voxlet = os.path.abspath(args.voxlet) if args.voxlet else None
    data = voxlet_assets(voxlet) if voxlet else None
    print("cores available: %d; worker pool: %d; load average %s" % (
        len(os.sched_getaffinity(0)), args.workers, load()))
    print("%-34s | %-38s | %-38s" % ("audio (two legs)", "worker: transcript.create", "pocketsphinx_continuous (leg by leg)"))
    engines = ["whisper"] + (["apple-native"] if voxlet else [])
    # Per kind of conversation and engine: [our CPU, reference CPU, our errors,
    # reference errors, words, our peak MB].
    totals = {}
    try:
        for TEXT in [text for text in args.text.split(",") if text]:
            for m in minutes:
                for kind in ("alternating", "continuous"):
                    scratch = tempfile.mkdtemp(prefix="murlo-bench-")
                    try:
                        paths, truth = make_meeting(scratch, m, 2, both_speak=kind == "continuous")
                        # Each run of the reference comes right before the
                        # worker's runs it is compared with; of repeated
                        # runs the least CPU of each counts (other programs
                        # only ever add to it).
                        runs = {}
                        for _ in range(max(1, args.repeats)):
                            for name in ["reference"] + engines:
                                if name == "reference":
                                    found = reference(paths)
                                else:
                                    found = ours(args.workers, paths,
                                                 voxlet=voxlet if name == "apple-native" else None)
                                if name not in runs or found[2] < runs[name][2]:
                                    runs[name] = found
                        r_words, r_wall, r_cpu, r_peak = runs["reference"]
                        words = sum(truth, [])
                        r_errors = round(wer(words, sum(r_words, [])) * len(words))
                        for engine in engines:
                            o_words, o_wall, o_cpu, o_peak = runs[engine]
                            o_errors = round(wer(words, sum(o_words, [])) * len(words))
                            line = totals.setdefault((kind, engine), [0.0, 0.0, 0, 0, 0, 0.0])
                            for index, value in enumerate((o_cpu, r_cpu, o_errors, r_errors, len(words))):
                                line[index] += value
                            line[5] = max(line[5], o_peak)
                            print("%-7s %2d min %-11s %-12s | errors %4d CPU %6.1fs wall %6.1fs %5.0f MB | "
                                  "errors %4d CPU %6.1fs wall %6.1fs %5.0f MB | %d words, CPU %.2fx" % (
                                      TEXT, m, kind, engine, o_errors, o_cpu, o_wall, o_peak, r_errors, r_cpu,
                                      r_wall, r_peak, len(words), o_cpu / r_cpu))
                            sys.stdout.flush()
                    finally:
                        shutil.rmtree(scratch, ignore_errors=True)
        for (kind, engine), (o_cpu, r_cpu, o_errors, r_errors, words, peak) in sorted(totals.items()):
            print("pooled %-11s %-12s: CPU %7.1fs against %7.1fs = %.2fx (goal <= 1.1x); errors %d against %d "
                  "in %d words (%.1f%% against %.1f%%); peak %.0f MB (goal <= 400)" % (
                      kind, engine, o_cpu, r_cpu, o_cpu / r_cpu, o_errors, r_errors, words,
                      100.0 * o_errors / words, 100.0 * r_errors / words, peak))
        sys.stdout.flush()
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
