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
    def test_utterances_cover_the_regions_and_segments_join_only_at_pauses(self):
        loud, quiet = 5000, 0
        # Speech 10 s, quiet 0.9 s, speech 20 s, quiet 0.4 s, speech 5 s,
        # quiet 0.2 s (too short to cut), speech 10 s, quiet 3 s (between
        # regions), speech 70 s without any pause.
        runs = [(loud, 1000), (quiet, 90), (loud, 2000), (quiet, 40), (loud, 500), (quiet, 20), (loud, 1000),
                (quiet, 300), (loud, 7000)]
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
        self.assertEqual(len(regions), 2)
        pieces = [piece for segment in segments for piece in segment]
        # The utterances tile the regions exactly.
        tiled = []
        for start, end in pieces:
            if tiled and tiled[-1][1] == start:
                tiled[-1] = (tiled[-1][0], end)
            else:
                tiled.append((start, end))
        self.assertEqual(tiled, regions)

        def in_pause(cut):
            half = se.UTTERANCE_QUIET_FRAMES // 2
            return all(levels[i] < floor for i in range(cut - half, cut + half))

        region_starts = {start for start, _ in regions}
        joins = [start for start, _ in pieces if start not in region_starts]
        # Cut in the middle of the 0.9 s and 0.4 s pauses, not in the 0.2 s one.
        self.assertIn(1045, joins)
        self.assertIn(1090 + 2000 + 20, joins)
        self.assertFalse(any(3130 + 500 <= cut <= 3130 + 500 + 20 for cut in joins))
        # Every other join is in the 70 s without a pause, after at least half
        # the longest utterance, and no utterance is longer than that.
        forced = [cut for cut in joins if not in_pause(cut)]
        self.assertGreaterEqual(len(forced), 2)
        self.assertTrue(all(cut > regions[-1][0] for cut in forced))
        self.assertTrue(all(end - start <= se.UTTERANCE_MAX_FRAMES for start, end in pieces))
        for start, end in pieces:
            if end in forced:
                self.assertGreaterEqual(end - start, se.UTTERANCE_MAX_FRAMES // 2)
        # A segment starts at a region or at a pause, never at a forced cut;
        # so the 70 s without a pause stay in one segment.
        boundaries = [segment[0][0] for segment in segments[1:]]
        self.assertGreaterEqual(len(boundaries), 2)
        for cut in boundaries:
            self.assertTrue(cut in region_starts or in_pause(cut), cut)
        self.assertEqual((segments[-1][0][0], segments[-1][-1][1]), regions[-1])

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
    def test_a_pool_gives_the_words_of_one_pass_however_the_utterances_are_shared(self):
        scratch = tempfile.mkdtemp(prefix="murlo-recognition-test-")
        old = se.SEGMENT_FRAMES
        try:
            wav = flite_speech(scratch)
            model = se.PocketsphinxModel(MODEL + "/en-us", MODEL + "/en-us.lm.bin", MODEL + "/cmudict-en-us.dict")
            utterances = [piece for segment in se.plan_segments(se._levels(wav)) for piece in segment]
            self.assertGreaterEqual(len(utterances), 8)

            # One pass: every utterance of the leg in one file, one decoder
            # going through them in turn.
            whole = se.ChunkAudio(wav, [utterances], os.path.join(scratch, "whole.wav"))
            one_pass = whole.map_pieces(
                recognize.recognize(model.hmm, model.lm, model.dictionary, whole.path, whole.pieces[0]))
            words = " ".join(u["text"] for u in one_pass)
            for word in ("fox", "thursday", "report", "welcome"):
                self.assertIn(word, words)
            # Frames are not dropped, so times stay on the leg's clock: every
            # utterance lies inside the speech it came from.
            for u in one_pass:
                self.assertTrue(any(a / 100.0 <= u["start"] <= u["end"] <= b / 100.0 for a, b in utterances), u)

            # Several segments, a pool of 3 forked decoders over two legs; every
            # utterance its own segment; one process at a time: the same again.
            for segment_frames, legs, workers in ((800, 2, 3), (1, 1, 4), (800, 1, 1)):
                with self.subTest(segment_frames=segment_frames, legs=legs, workers=workers):
                    se.SEGMENT_FRAMES = segment_frames
                    segments = se.plan_segments(se._levels(wav))
                    self.assertGreaterEqual(len(segments), 3)
                    calls = []
                    found = se.recognize_legs(se.ServedRecognizer(model, lambda: calls.append(1)), [wav] * legs, workers)
                    self.assertEqual(found, [one_pass] * legs)
                    self.assertTrue(calls)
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
