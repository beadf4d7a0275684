"""Transcription benchmark: the worker's segmented, pooled recognition against
pocketsphinx_continuous on the same generated speech (flite's awb voice), with
word error rate, CPU, wall time and peak memory (summed proportional set size
of the whole process tree), all measured in the same run.

    /usr/bin/python3 -B bench/transcription_bench.py [--minutes 1,2,4,8] [--workers 4]

For each length: one leg (speech throughout, with pauses) and two legs (a
conversation: turns alternate between the legs, the other leg silent). The
reference decodes each leg with pocketsphinx_continuous, one leg after the
other. The worker's figures are for the two legs together, as one
"transcript.create" decodes them; a last line compares one and `--workers`
processes on the longest two-leg meeting.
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


def flite(text, path):
    subprocess.run(["flite", "-voice", "awb", "-t", text, "-o", path], check=True)
    with wave.open(path, "rb") as audio:
        return audio.readframes(audio.getnframes())


def make_meeting(directory, minutes, legs):
    """WAV legs of `minutes` and each leg's reference words."""
    cache = {}
    frames = [[] for _ in range(legs)]
    words = [[] for _ in range(legs)]
    total, turn = 0, 0
    while total < minutes * 60 * 16000:
        text = SENTENCES[(turn * 5) % len(SENTENCES)]
        if text not in cache:
            cache[text] = flite(text, os.path.join(directory, "sentence.wav"))
        speech = cache[text]
        pause = b"\0\0" * (16000 + 8000 * (turn % 3))
        speaker = turn % legs
        for leg in range(legs):
            frames[leg].append(speech if leg == speaker else b"\0" * len(speech))
            frames[leg].append(pause)
        words[speaker].extend(text.split())
        total += (len(speech) + len(pause)) // 2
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


def measure(argv):
    """Runs argv; answers (stdout, wall s, CPU s of the tree, peak tree PSS MB)."""
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=RUNTIME)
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


def run_ours(workers, paths):
    """Child mode: the worker's recognition of the legs, printed as JSON."""
    sys.path.insert(0, RUNTIME)
    from worker.operations import speech_engines as se

    model = se.PocketsphinxModel(MODEL + "/en-us", MODEL + "/en-us.lm.bin", MODEL + "/cmudict-en-us.dict")
    legs = se.recognize_legs(se.ServedRecognizer(model, lambda: None), paths, workers)
    print(json.dumps([[u["text"] for u in leg] for leg in legs]))


def ours(workers, paths):
    out, wall, cpu, peak = measure([sys.executable, "-B", os.path.abspath(__file__), "--run-ours", str(workers)] + paths)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", default="1,2,4,8")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--run-ours", type=int)
    args, rest = parser.parse_known_args()
    if args.run_ours is not None:
        return run_ours(args.run_ours, rest)
    minutes = [int(m) for m in args.minutes.split(",")]
    print("cores available: %d; worker pool: %d" % (len(os.sched_getaffinity(0)), args.workers))
    print("%-18s | %-38s | %-38s" % ("audio", "worker (both legs at once)", "pocketsphinx_continuous (leg by leg)"))
    last = None
    for m in minutes:
        for legs in (1, 2):
            scratch = tempfile.mkdtemp(prefix="murlo-bench-")
            try:
                paths, truth = make_meeting(scratch, m, legs)
                o_words, o_wall, o_cpu, o_peak = ours(args.workers, paths)
                r_words, r_wall, r_cpu, r_peak = reference(paths)
                o_wer = wer(sum(truth, []), sum(o_words, []))
                r_wer = wer(sum(truth, []), sum(r_words, []))
                print("%2d min, %d leg%s     | WER %5.1f%% CPU %6.1fs wall %6.1fs %5.0f MB | "
                      "WER %5.1f%% CPU %6.1fs wall %6.1fs %5.0f MB" % (
                          m, legs, "s" if legs > 1 else " ", 100 * o_wer, o_cpu, o_wall, o_peak,
                          100 * r_wer, r_cpu, r_wall, r_peak))
                sys.stdout.flush()
                if legs == 2 and m == max(minutes):
                    _, one_wall, one_cpu, one_peak = ours(1, paths)
                    last = (m, one_wall, o_wall, one_cpu, o_cpu)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
    if last:
        m, one_wall, many_wall, one_cpu, many_cpu = last
        print("scaling, %d min two legs: 1 process %.1fs wall (CPU %.1fs), %d processes %.1fs wall (CPU %.1fs): %.2fx" % (
            m, one_wall, one_cpu, args.workers, many_wall, many_cpu, one_wall / many_wall))


if __name__ == "__main__":
    main()
