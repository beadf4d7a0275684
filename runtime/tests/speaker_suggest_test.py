"""The speaker-only start form and the review set the worker builds from
drumlin's segments (the desktop's suggestion reader checks the same sums)."""

import json
import os
import re
import stat
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from runtime.worker import arguments, ready  # noqa: E402
from runtime.worker.operations import speaker_suggest  # noqa: E402

BASE = ["--app-data-root", "/data", "--runtime-manifest", "/res/app-runtime.json"]


class SpeakerOnlyStart(unittest.TestCase):
    def test_the_diarizer_paths_come_with_speaker_only_and_only_with_it(self):
        start = arguments.parse(BASE + ["--speaker-only", "--diarizer-executable", "/d", "--diarizer-model", "/m"])
        self.assertTrue(start.speaker_only)
        self.assertEqual((start.diarizer_executable, start.diarizer_model), ("/d", "/m"))
        self.assertFalse(arguments.parse(BASE).speaker_only)
        for extra in (
            ["--speaker-only"],
            ["--speaker-only", "--diarizer-executable", "/d"],
            ["--diarizer-executable", "/d", "--diarizer-model", "/m"],
            ["--speaker-only", "--diarizer-executable", "", "--diarizer-model", "/m"],
        ):
            with self.subTest(extra=extra):
                with self.assertRaises(arguments.ArgumentError):
                    arguments.parse(BASE + extra)

    def test_a_speaker_only_worker_announces_one_operation(self):
        self.assertEqual(ready.SPEAKER_ONLY_OPERATIONS, ("speaker.suggest",))


def transcript(turns, attribution="channel"):
    return json.dumps({"schema": "capture-transcript/1", "attribution": attribution, "turns": turns}).encode()


class ReviewSet(unittest.TestCase):
    def test_presented_microphone_turns_leave_out_other_speakers_and_withheld_turns(self):
        turns = [
            {"start": 0.0, "end": 1.0, "speaker": "Me", "text": "a"},
            {"start": 1.0, "end": 2.0, "speaker": "Them", "text": "b"},
            {"start": 2.0, "end": 3.0, "speaker": "Me", "text": "c", "gated": True},
            {"start": 3.0, "end": 4.0, "speaker": "Me", "text": "d", "gated": False},
        ]
        found = speaker_suggest._presented_microphone_turns(None, "transcript/x.json", transcript(turns))
        self.assertEqual(found, [(0, 0.0, 1.0), (3, 3.0, 4.0)])
        self.assertEqual(speaker_suggest._presented_microphone_turns(None, "t/x.json", transcript(turns, "none")), [])

    def test_presence_is_the_union_of_each_clusters_pieces_within_the_turn(self):
        intervals = [(0.0, 1.0, "cluster-1"), (0.5, 1.5, "cluster-1"), (1.5, 2.5, "cluster-2"), (4.0, 5.0, "cluster-1")]
        document = speaker_suggest.build_review_set({}, 6.0, intervals, 2, [(7, 0.25, 2.0), (9, 2.5, 4.0)])
        self.assertEqual(document["status"], "review-required")
        self.assertEqual(
            document["mic_turn_suggestions"],
            [
                {"source_turn_index": 7, "speaker_presence": [
                    {"cluster": "cluster-1", "seconds": 1.25}, {"cluster": "cluster-2", "seconds": 0.5}]},
                # Touching the end of a piece is not hearing it.
                {"source_turn_index": 9, "speaker_presence": []},
            ],
        )
        self.assertEqual(document["intervals"][0], {"start": 0.0, "end": 1.0, "cluster": "cluster-1"})

    def test_no_speech_is_no_speakers(self):
        document = speaker_suggest.build_review_set({}, 3.0, [], 0, [(0, 0.0, 1.0)])
        self.assertEqual(document["status"], "no-speakers")
        self.assertEqual(document["anonymous_cluster_count"], 0)
        self.assertEqual(document["mic_turn_suggestions"], [{"source_turn_index": 0, "speaker_presence": []}])

    def test_speakers_become_clusters_by_first_appearance_clipped_to_the_audio(self):
        output = json.dumps({"segments": [
            {"start": 0.0, "end": 1.0, "speaker": "speaker_1"},
            {"start": 1.0, "end": 2.0, "speaker": "speaker_0"},
            {"start": 2.0, "end": 9.0, "speaker": "speaker_1"},
            {"start": 9.5, "end": 9.9, "speaker": "speaker_0"},
        ]}).encode()
        intervals, clusters = speaker_suggest._intervals(output, 5.0)
        self.assertEqual(clusters, 2)
        self.assertEqual(intervals, [(0.0, 1.0, "cluster-1"), (1.0, 2.0, "cluster-2"), (2.0, 5.0, "cluster-1")])
        nine = json.dumps({"segments": [{"start": i, "end": i + 0.5, "speaker": str(i)} for i in range(9)]}).encode()
        with self.assertRaises(speaker_suggest.Declined):
            speaker_suggest._intervals(nine, 20.0)


class Store(unittest.TestCase):
    # The form of a durable write's temporary, which start-up removes.
    WRITE_TEMPORARY = re.compile(
        r"\.[^/]+\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp")

    def test_a_store_killed_before_its_link_leaves_a_temporary_start_up_clears(self):
        with tempfile.TemporaryDirectory() as meeting:
            meeting_fd = os.open(meeting, os.O_RDONLY | os.O_DIRECTORY)
            self.addCleanup(os.close, meeting_fd)

            class Killed(BaseException):
                pass

            # A kill between the write and the link: neither the link nor the
            # clean-up after it happens.
            with mock.patch.object(speaker_suggest.os, "link", side_effect=Killed), \
                    mock.patch.object(speaker_suggest.os, "unlink"), self.assertRaises(Killed):
                speaker_suggest._store(meeting_fd, b"{}")
            self.assertEqual(os.listdir(meeting), [speaker_suggest.SUGGESTIONS_DIR])
            suggestions = os.path.join(meeting, speaker_suggest.SUGGESTIONS_DIR)
            left = os.listdir(suggestions)
            self.assertEqual(len(left), 1, left)
            self.assertTrue(self.WRITE_TEMPORARY.fullmatch(left[0]), left[0])
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(suggestions, left[0])).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()
