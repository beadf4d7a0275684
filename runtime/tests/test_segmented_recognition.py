"""The worker's segmented recognition: segments cut only in quiet, legs read
in bounded memory, and a pool of forked decoders giving exactly what one
recogniser gives for the whole leg.

Needs flite and Debian's python3-pocketsphinx with its en-us model.
"""

import array
import os
import shutil
import subprocess
import tempfile
import tracemalloc
import unittest
import wave

from worker.operations import recognize, speech_engines as se

MODEL = "/usr/share/pocketsphinx/model/en-us"
SENTENCES = [
    "the quick brown fox jumps over the lazy dog",
    "we will meet again on thursday to review the budget",
    "please send the report to the whole team before noon",
    "hello and welcome to the weekly planning meeting",
]


def write_wav(path, frames):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        out.writeframes(frames)


def flite_speech(directory):
    """Sentences of flite's awb voice (identical bytes on every run) with
    quiet gaps of 1.0 s (inside one speech region) and 1.6 s (between
    regions), about 50 s in all."""
    pieces = []
    for index, text in enumerate(SENTENCES * 2):
        path = os.path.join(directory, "s%d.wav" % index)
        subprocess.run(["flite", "-voice", "awb", "-t", text, "-o", path], check=True)
        with wave.open(path, "rb") as audio:
            assert audio.getframerate() == 16000 and audio.getnchannels() == 1
            pieces.append(audio.readframes(audio.getnframes()))
        pieces.append(b"\0\0" * (16000 if index % 2 == 0 else 25600))
    target = os.path.join(directory, "speech.wav")
    write_wav(target, b"".join(pieces))
    return target


class Segments(unittest.TestCase):
    def test_pieces_cover_the_regions_and_join_only_in_quiet(self):
        loud, quiet = 5000, 0
        # Speech 10 s, quiet 0.9 s (inside a region), speech 20 s, quiet
        # 0.5 s (too short to cut), speech 15 s, quiet 3 s (between regions),
        # speech 40 s without any pause.
        runs = [(loud, 1000), (quiet, 90), (loud, 2000), (quiet, 50), (loud, 1500), (quiet, 300), (loud, 4000)]
        levels = array.array("H")
        for level, frames in runs:
            levels.extend([level] * frames)
        old = se.SEGMENT_FRAMES
        se.SEGMENT_FRAMES = 500
        try:
            segments = se.plan_segments(levels)
        finally:
            se.SEGMENT_FRAMES = old
        floor, regions = se._speech_regions(levels)
        pieces = [piece for segment in segments for piece in segment]
        # The pieces tile the regions exactly.
        tiled = []
        for start, end in pieces:
            if tiled and tiled[-1][1] == start:
                tiled[-1] = (tiled[-1][0], end)
            else:
                tiled.append((start, end))
        self.assertEqual(tiled, regions)
        # Every segment boundary is a region join or the middle of a quiet run
        # of at least CUT_SILENCE_FRAMES.
        boundaries = [segment[0][0] for segment in segments[1:]]
        self.assertGreaterEqual(len(boundaries), 2)
        region_starts = {start for start, _ in regions}
        for cut in boundaries:
            if cut in region_starts:
                continue
            run = [i for i in range(cut - se.CUT_SILENCE_FRAMES // 2, cut + se.CUT_SILENCE_FRAMES // 2)]
            self.assertTrue(all(levels[i] < floor for i in run), cut)
        self.assertIn(1045, boundaries)  # the 0.9 s pause inside the first region
        # The 40 s without a pause stays one segment.
        self.assertEqual(segments[-1], [regions[-1]])

    def test_a_long_leg_is_read_in_bounded_memory(self):
        scratch = tempfile.mkdtemp(prefix="murlo-segment-test-")
        try:
            path = os.path.join(scratch, "long.wav")
            tone = array.array("h", [3000, -3000] * 8000).tobytes()  # one second
            second_of_quiet = b"\0\0" * 16000
            with wave.open(path, "wb") as out:
                out.setnchannels(1)
                out.setsampwidth(2)
                out.setframerate(16000)
                for minute in range(20):
                    for second in range(60):
                        out.writeframes(tone if second % 10 < 8 else second_of_quiet)
            tracemalloc.start()
            try:
                segments = se.plan_segments(se._levels(path))
                chunk = se.ChunkAudio(path, segments, os.path.join(scratch, "copy.wav"))
                _, peak = tracemalloc.get_traced_memory()
            finally:
                tracemalloc.stop()
            self.assertEqual(len(chunk.offsets), len(segments))
            self.assertGreater(len(segments), 10)
            # 20 minutes of audio are 38 MB; levels take 240 KB.
            self.assertLess(peak, 4 * 1024 * 1024)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


class SegmentedRecognition(unittest.TestCase):
    def test_a_pool_gives_the_words_of_one_pass(self):
        scratch = tempfile.mkdtemp(prefix="murlo-recognition-test-")
        old = se.SEGMENT_FRAMES
        se.SEGMENT_FRAMES = 800  # several segments in 50 s of speech
        try:
            wav = flite_speech(scratch)
            model = se.PocketsphinxModel(MODEL + "/en-us", MODEL + "/en-us.lm.bin", MODEL + "/cmudict-en-us.dict")
            segments = se.plan_segments(se._levels(wav))
            self.assertGreaterEqual(len(segments), 3)

            # One pass: the whole leg's speech in one file, one recogniser.
            whole = se.ChunkAudio(wav, segments, os.path.join(scratch, "whole.wav"))
            one_pass = whole.map(recognize.recognize(model.hmm, model.lm, model.dictionary, whole.path, whole.offsets))

            calls = []
            recognizer = se.ServedRecognizer(model, lambda: calls.append(1))
            me, them = se.recognize_legs(recognizer, [wav, wav], workers=3)
            self.assertEqual(me, one_pass)
            self.assertEqual(them, one_pass)
            self.assertEqual(sorted(me, key=lambda u: u["start"]), me)
            words = " ".join(u["text"] for u in me)
            for word in ("fox", "thursday", "report", "welcome"):
                self.assertIn(word, words)
            self.assertTrue(calls)

            # One process at a time gives the same again.
            alone = se.recognize_legs(se.ServedRecognizer(model, lambda: None), [wav], workers=1)
            self.assertEqual(alone, [one_pass])
        finally:
            se.SEGMENT_FRAMES = old
            shutil.rmtree(scratch, ignore_errors=True)

    def test_a_failing_recogniser_fails_the_request(self):
        scratch = tempfile.mkdtemp(prefix="murlo-recognition-test-")
        try:
            wav = flite_speech(scratch)
            model = se.PocketsphinxModel(MODEL + "/en-us", os.path.join(scratch, "missing.lm.bin"), MODEL + "/cmudict-en-us.dict")
            with self.assertRaises(se.EngineError):
                se.recognize_legs(se.ServedRecognizer(model, lambda: None), [wav], workers=2)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
