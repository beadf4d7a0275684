"""The worker's segmented recognition: segments cut only in quiet, legs read
in bounded memory, and a pool of forked decoders giving exactly what one
recogniser gives for the whole leg.

Needs flite and Debian's python3-pocketsphinx with its en-us model; the
speech helper's road needs the built voxlet, named by MURLO_VOXLET.
"""

import array
import os
import shutil
import subprocess
import tempfile
import threading
import tracemalloc
import unittest
import wave

from worker import scratch as worker_scratch
from worker.operations import recognize, speech_engines as se

MODEL = "/usr/share/pocketsphinx/model/en-us"

# Recognition writes its copies into the worker's scratch folder, which lives
# in a data root: a private one for this run.
_DATA_ROOT = []


def setUpModule():
    _DATA_ROOT.append(tempfile.mkdtemp(prefix="murlo-recognition-root-"))
    worker_scratch.start(_DATA_ROOT[0])


def tearDownModule():
    worker_scratch.remove_own()
    shutil.rmtree(_DATA_ROOT.pop(), ignore_errors=True)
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


def flite_sentence(directory, voice, text):
    """The 16 kHz samples flite's `voice` says `text` in (the same bytes on
    every run)."""
    path = os.path.join(directory, "sentence.wav")
    subprocess.run(["flite", "-voice", voice, "-t", text, "-o", path], check=True)
    with wave.open(path, "rb") as audio:
        assert audio.getframerate() == 16000 and audio.getnchannels() == 1
        return audio.readframes(audio.getnframes())


def flite_speech(directory):
    """Sentences of flite's awb voice (identical bytes on every run) with
    quiet gaps of 1.0 s (inside one speech region) and 1.6 s (between
    regions), about 50 s in all."""
    pieces = []
    for index, text in enumerate(SENTENCES * 2):
        pieces.append(flite_sentence(directory, "awb", text))
        pieces.append(b"\0\0" * (16000 if index % 2 == 0 else 25600))
    target = os.path.join(directory, "speech.wav")
    write_wav(target, b"".join(pieces))
    return target


# Two legs that take turns: the microphone says SENTENCES[0] and [2], the
# other side [1] and [3], each turn 8 s after the one before it, so every
# pause of one leg holds a turn of the other.
TURN_SECONDS = 8.0


def two_legs(directory):
    spoken = []
    for index, text in enumerate(SENTENCES):
        spoken.append(flite_sentence(directory, "awb" if index % 2 == 0 else "slt", text))
    legs = []
    for leg in (0, 1):
        frames = bytearray(b"\0\0" * int(16000 * TURN_SECONDS * (len(SENTENCES) + 1)))
        for index in range(leg, len(SENTENCES), 2):
            at = int(16000 * TURN_SECONDS * (index + 0.5)) * 2
            frames[at : at + len(spoken[index])] = spoken[index]
        path = os.path.join(directory, "leg%d.wav" % leg)
        write_wav(path, bytes(frames))
        legs.append(path)
    return legs


def voxlet_helper(test, scratch):
    """The built speech helper with its assets installed in `scratch`, or a
    skip (a failure under CI) when the build did not name it."""
    helper = os.environ.get("MURLO_VOXLET")
    if not helper:
        if os.environ.get("CI") == "true":
            test.fail("MURLO_VOXLET names no voxlet")
        test.skipTest("MURLO_VOXLET names no voxlet")
    os.environ["XDG_DATA_HOME"] = os.path.join(scratch, "data")
    out = os.path.join(scratch, "assets.json")
    subprocess.run([helper, "--install-assets", "--out", out], check=True)
    return helper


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
                segments = se.plan_segments(se.frame_levels(path))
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
            utterances = [piece for segment in se.plan_segments(se.frame_levels(wav)) for piece in segment]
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
                    segments = se.plan_segments(se.frame_levels(wav))
                    self.assertGreaterEqual(len(segments), 3)
                    calls = []
                    found = se.recognize_legs(se.ServedRecognizer(model, lambda: calls.append(1)), [wav] * legs, workers)
                    self.assertEqual(found, [one_pass] * legs)
                    self.assertTrue(calls)
        finally:
            se.SEGMENT_FRAMES = old
            shutil.rmtree(scratch, ignore_errors=True)

    def test_the_speech_helper_hears_the_same_utterances_in_turn_order(self):
        scratch = tempfile.mkdtemp(prefix="murlo-recognition-test-")
        old = se.SEGMENT_FRAMES
        try:
            helper = voxlet_helper(self, scratch)
            legs = two_legs(scratch)
            model = se.PocketsphinxModel(MODEL + "/en-us", MODEL + "/en-us.lm.bin", MODEL + "/cmudict-en-us.dict")

            def helper_road(workers):
                recognizer = se.ThreadedRecognizer(
                    lambda path, pieces: se.recognize_voxlet(helper, path, "en-US", lambda: None, pieces), lambda: None)
                return se.recognize_legs(recognizer, legs, workers)

            # Each leg whole as one segment (one voxlet run a leg) ...
            se.SEGMENT_FRAMES = 10 ** 9
            one_pass = helper_road(1)
            # ... and every utterance its own segment, three runs at once.
            se.SEGMENT_FRAMES = 1
            self.assertEqual(helper_road(3), one_pass)
            # The same utterances, words and times as the other engine.
            self.assertEqual(se.recognize_legs(se.ServedRecognizer(model, lambda: None), legs, 2), one_pass)

            turns = sorted([(u["start"], u["end"], "me", u["text"]) for u in one_pass[0]] +
                           [(u["start"], u["end"], "them", u["text"]) for u in one_pass[1]])
            self.assertEqual([speaker for _, _, speaker, _ in turns], ["me", "them", "me", "them"], turns)
            for index, (start, end, _, text) in enumerate(turns):
                # Each turn lies in its own 8 s slot, so none spans the other
                # leg's turn in between.
                self.assertLessEqual(TURN_SECONDS * (index + 0.5) - 0.5, start, turns)
                self.assertLess(end, TURN_SECONDS * (index + 1.5), turns)
            for word, index in (("fox", 0), ("thursday", 1), ("report", 2), ("welcome", 3)):
                self.assertIn(word, turns[index][3])
        finally:
            se.SEGMENT_FRAMES = old
            shutil.rmtree(scratch, ignore_errors=True)

    def test_the_served_speech_helper_hears_what_one_run_a_segment_hears(self):
        # `voxlet --serve` builds its model once and forks a transcription a
        # segment; each must give exactly the words and times of a run of its
        # own (`voxlet --transcribe` a segment), whatever was transcribed
        # before or beside it, and so exactly what the other engine gives.
        scratch = tempfile.mkdtemp(prefix="murlo-recognition-test-")
        old = se.SEGMENT_FRAMES
        try:
            helper = voxlet_helper(self, scratch)
            legs = two_legs(scratch) + [flite_speech(scratch)]
            model = se.PocketsphinxModel(MODEL + "/en-us", MODEL + "/en-us.lm.bin", MODEL + "/cmudict-en-us.dict")
            se.SEGMENT_FRAMES = 800
            self.assertGreaterEqual(len(se.plan_segments(se.frame_levels(legs[2]))), 3)
            one_run_a_segment = se.recognize_legs(se.ThreadedRecognizer(
                lambda path, pieces: se.recognize_voxlet(helper, path, "en-US", lambda: None, pieces), lambda: None),
                legs, 3)
            self.assertTrue(all(one_run_a_segment), one_run_a_segment)
            for workers in (1, 4):
                with self.subTest(workers=workers):
                    calls = []
                    served = se.recognize_legs(se.ServedVoxlet(helper, "en-US", lambda: calls.append(1)), legs, workers)
                    self.assertEqual(served, one_run_a_segment)
                    self.assertTrue(calls)
            self.assertEqual(se.recognize_legs(se.ServedRecognizer(model, lambda: None), legs, 2), one_run_a_segment)

            # A helper that cannot serve (its assets gone) fails the request.
            shutil.rmtree(os.path.join(scratch, "data"))
            with self.assertRaises(se.EngineError):
                se.recognize_legs(se.ServedVoxlet(helper, "en-US", lambda: None), legs[:1], 2)
        finally:
            se.SEGMENT_FRAMES = old
            shutil.rmtree(scratch, ignore_errors=True)

    def test_both_engines_search_as_widely_as_the_recogniser_does(self):
        # A sentence of flite's slt voice whose middle a capped search (3000
        # active HMMs a frame) hears as "to a blonde and and plan"; the
        # recogniser's own limits, which pocketsphinx_continuous keeps, hear
        # it right. Both engines decode it alike.
        scratch = tempfile.mkdtemp(prefix="murlo-recognition-test-")
        try:
            helper = voxlet_helper(self, scratch)
            speech = flite_sentence(scratch, "slt",
                                    "the server upgrade took longer than planned because the backup was slow")
            leg = os.path.join(scratch, "leg.wav")
            write_wav(leg, b"\0\0" * 16000 + speech + b"\0\0" * 16000)
            model = se.PocketsphinxModel(MODEL + "/en-us", MODEL + "/en-us.lm.bin", MODEL + "/cmudict-en-us.dict")
            served = se.recognize_legs(se.ServedRecognizer(model, lambda: None), [leg], 1)
            text = " ".join(u["text"] for u in served[0])
            self.assertIn("took longer than planned", text)
            recognizer = se.ThreadedRecognizer(
                lambda path, pieces: se.recognize_voxlet(helper, path, "en-US", lambda: None, pieces), lambda: None)
            self.assertEqual(se.recognize_legs(recognizer, [leg], 1), served)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_an_utterance_is_heard_alike_whatever_was_decoded_before_it(self):
        # A sentence of flite's slt voice as the plan cuts it out of a leg
        # (its first 55 ms left to the quiet before, 140 ms of quiet after),
        # decoded first and then again right after itself: the front end's
        # noise estimate, carried over from the first, once made the second
        # hear "the window is" as "the windows".
        scratch = tempfile.mkdtemp(prefix="murlo-recognition-test-")
        try:
            helper = voxlet_helper(self, scratch)
            speech = flite_sentence(scratch, "slt",
                                    "the new office opens in march and everyone will get a desk near the windows")
            piece = speech[880 * 2 :] + b"\0\0" * 2240
            leg = os.path.join(scratch, "leg.wav")
            write_wav(leg, piece + piece)
            pieces = [0, len(piece) // 2]
            decoded = recognize.recognize(MODEL + "/en-us", MODEL + "/en-us.lm.bin", MODEL + "/cmudict-en-us.dict",
                                          leg, pieces)
            self.assertEqual(decoded[1], decoded[0])
            self.assertIn("desk near the window", decoded[0][0]["text"])
            # The helper's times are from the file's start, made the piece's
            # by a subtraction: equal to the hundredth.
            heard = [[dict(u, start=round(u["start"], 2), end=round(u["end"], 2)) for u in piece]
                     for piece in se.recognize_voxlet(helper, leg, "en-US", lambda: None, pieces)]
            self.assertEqual(heard, decoded)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_the_speech_helper_runs_at_most_its_bound_at_once(self):
        # Every helper run holds its own model, so a pool of 4 must not start
        # more than the bound, not even the segment handed over ahead of a
        # free decoder. The stand-in helper holds every run until the road
        # waits for answers with nothing left to hand over.
        scratch = tempfile.mkdtemp(prefix="murlo-recognition-test-")
        try:
            leg = os.path.join(scratch, "leg.wav")
            write_wav(leg, array.array("h", [3000, -3000] * 8000 * 8).tobytes())
            plan = [[(index * 100, index * 100 + 50)] for index in range(8)]
            state = threading.Condition()
            running, peak, started = [0], [0], [0]
            waiting = threading.Event()

            def helper(path, pieces):
                with state:
                    running[0] += 1
                    started[0] += 1
                    peak[0] = max(peak[0], running[0])
                    state.notify_all()
                waiting.wait()
                with state:
                    running[0] -= 1
                return [[{"start": 0.0, "end": 0.5, "text": path[-8:]}] for _ in pieces]

            def progress():
                with state:
                    # The road waits for its first answer: every run that can
                    # start has been handed over.
                    if not waiting.is_set():
                        state.wait_for(lambda: started[0] >= 2)
                        self.assertEqual(started[0], 2)
                        waiting.set()

            recognizer = se.ThreadedRecognizer(helper, progress, max_runs=2)
            found = se.recognize_legs(recognizer, [leg], 4, [plan])
            self.assertEqual(len(found[0]), 8)
            self.assertLessEqual(peak[0], 2)
            self.assertTrue(waiting.is_set())
        finally:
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
