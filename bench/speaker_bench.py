"""Speaker-analysis benchmark: drumlin on generated conversations of flite
voices (forty different sentences said in turn, 0.6 s between turns), with
the speakers it counts, the share of speech whose speaker it gets right
outside 0.5 s of each true turn boundary (speakers matched to voices one to
one, the best way), its CPU time and its peak resident memory.

    /usr/bin/python3 -B bench/speaker_bench.py --drumlin PATH --model PARAMS [--minutes 10] [--long-minutes 60]

Each length is run with one voice, two voices alternating and three in turn;
the long run (three voices) gives the CPU and memory of a long recording.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from transcription_bench import VARIED  # noqa: E402  the same forty sentences

VOICES = ["awb", "slt", "rms"]
GAP = 9600  # 0.6 s
COLLAR = 0.5


def conversation(directory, minutes, voices):
    """A WAV of `voices` taking turns, and the turns as (start, end, voice)."""
    cache, turns, at, index = {}, [], 0, 0
    path = os.path.join(directory, "conversation.wav")
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        while at < minutes * 60 * 16000:
            voice = voices[index % len(voices)]
            key = (voice, index % len(VARIED))
            if key not in cache:
                spoken = os.path.join(directory, "sentence.wav")
                subprocess.run(["flite", "-voice", voice, "-t", VARIED[key[1]], "-o", spoken], check=True)
                with wave.open(spoken, "rb") as audio:
                    cache[key] = audio.readframes(audio.getnframes())
            speech = cache[key]
            turns.append((at / 16000.0, (at + len(speech) // 2) / 16000.0, voice))
            out.writeframes(speech + b"\0\0" * GAP)
            at += len(speech) // 2 + GAP
            index += 1
    return path, turns


def agreement(turns, segments):
    """Share of speech, outside COLLAR of every true turn boundary, whose
    speaker is the one matched to its voice (voices and speakers matched one to
    one by the most shared time)."""
    frames = {}
    for start, end, voice in turns:
        for f in range(int(round((start + COLLAR) * 100)), int(round((end - COLLAR) * 100))):
            frames[f] = voice
    heard = {}
    for s in segments:
        for f in range(int(round(s["start"] * 100)), int(round(s["end"] * 100))):
            heard[f] = s["speaker"]
    shared = {}
    for f, voice in frames.items():
        if f in heard:
            shared[(voice, heard[f])] = shared.get((voice, heard[f]), 0) + 1
    match = {}
    for (voice, speaker), _ in sorted(shared.items(), key=lambda item: -item[1]):
        if voice not in match and speaker not in match.values():
            match[voice] = speaker
    right = sum(1 for f, voice in frames.items() if heard.get(f) == match.get(voice))
    return right / max(1, len(frames))


def run(drumlin, model, path):
    start = time.monotonic()
    process = subprocess.Popen([drumlin, "diarize", path, "--model", model, "--device", "cpu", "--preset",
                                "v3-offline", "--format", "json"], stdout=subprocess.PIPE)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise RuntimeError("drumlin failed")
    return (json.loads(out)["segments"], usage.ru_utime + usage.ru_stime, time.monotonic() - start,
            usage.ru_maxrss / 1024.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drumlin", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--minutes", default="10")
    parser.add_argument("--long-minutes", type=int, default=60)
    args = parser.parse_args()
    with open("/proc/loadavg") as f:
        print("load average %s" % " ".join(f.read().split()[:3]))
    cases = [(int(m), VOICES[:n]) for m in args.minutes.split(",") for n in (1, 2, 3)]
    cases.append((args.long_minutes, VOICES))
    for minutes, voices in cases:
        scratch = tempfile.mkdtemp(prefix="murlo-speaker-bench-")
        try:
            path, turns = conversation(scratch, minutes, voices)
            segments, cpu, wall, peak = run(args.drumlin, args.model, path)
            speakers = len({s["speaker"] for s in segments})
            print("%3d min, %d voice%s (%s): %d speaker%s %s, right speaker %5.1f%% of speech (0.5 s collar); "
                  "CPU %5.1fs wall %5.1fs peak %4.0f MB" % (
                      minutes, len(voices), "s" if len(voices) > 1 else " ", ",".join(voices), speakers,
                      "s" if speakers != 1 else " ", "ok" if speakers == len(voices) else "WRONG",
                      100 * agreement(turns, segments), cpu, wall, peak))
            sys.stdout.flush()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
