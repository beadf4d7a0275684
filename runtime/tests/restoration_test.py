"""The stand-in's gate rule and its "transcript.restore" operation."""

import hashlib
import json
import os
import sys
import tempfile
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from runtime.worker.operations import gate, transcript_document, transcript_restore  # noqa: E402
from runtime.worker.protocol import Request  # noqa: E402

MEETING = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b"


class GateRule(unittest.TestCase):
    def test_decisions(self):
        cases = [
            ("fewer than three turns are never gated", [-20.0, -45.0], [None, None]),
            ("ten dB below the median is kept", [-20.0, -20.0, -30.0], [None, None, None]),
            ("just past ten dB below is gated", [-20.0, -20.0, -30.01], [None, None, (-10.01, gate.REASON)]),
            ("two quiet turns among three loud", [-20.0, -42.0, -21.0, -40.5, -19.0],
             [None, (-21.0, gate.REASON), None, (-19.5, gate.REASON), None]),  # median -21
            ("louder turns are never gated", [-40.0, -40.0, -10.0], [None, None, None]),
        ]
        for name, levels, expected in cases:
            with self.subTest(name):
                self.assertEqual(gate.gate_decisions(levels), expected)

    def test_turn_level(self):
        frames = [0] * 100 + [3277] * 100  # silence, then about -20 dBFS
        self.assertEqual(gate.turn_level(frames, 0.0, 1.0), gate.SILENT_DB)
        self.assertAlmostEqual(gate.turn_level(frames, 1.0, 2.0), -20.0, places=2)
        # A span past the end still reads the last frame; an empty one reads one frame.
        self.assertAlmostEqual(gate.turn_level(frames, 5.0, 6.0), gate.SILENT_DB)
        self.assertAlmostEqual(gate.turn_level(frames, 1.5, 1.5), -20.0, places=2)

    def test_document_gates_only_quiet_me_turns(self):
        me = [{"start": float(i), "end": i + 0.5, "text": "me %d" % i} for i in range(4)]
        them = [{"start": 0.2, "end": 0.4, "text": "them"}]
        doc = transcript_document.build_document("whisper", me, them, {}, [-20.0, -45.0, -21.0, -19.5])
        gated = [t for t in doc["turns"] if t.get("gated")]
        self.assertEqual([t["text"] for t in gated], ["me 1"])
        self.assertEqual(gated[0]["gate_score"], -24.5)
        self.assertEqual(gated[0]["gate_reason"], gate.REASON)
        for turn in doc["turns"]:
            if not turn.get("gated"):
                self.assertFalse({"gated", "gate_score", "gate_reason"} & set(turn))


def write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(data)


class Restore(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.root = self.scratch.name
        self.meeting = os.path.join(self.root, "meetings", MEETING)
        os.makedirs(os.path.join(self.meeting, "transcript"), 0o700)
        turns = [{"start": i, "end": i + 1, "speaker": "Me", "text": "t%d" % i} for i in range(9)]
        for i in (3, 7):
            turns[i].update({"gated": True, "gate_score": -30.0, "gate_reason": gate.REASON})
        base = json.dumps({"schema": "capture-transcript/1", "source": "t", "attribution": "channel",
                           "capture_health": {}, "turns": turns}, indent=2).encode()
        self.base = hashlib.sha256(base).hexdigest()
        write_private(os.path.join(self.meeting, "transcript", self.base + ".json"), base)
        self.context = types.SimpleNamespace(arguments=types.SimpleNamespace(app_data_root=self.root))

    def tearDown(self):
        self.scratch.cleanup()

    def call(self, source, turn, **extra):
        arguments = {"meeting_id": MEETING, "source_transcript_sha256": source, "source_turn_index": turn}
        arguments.update(extra)
        return transcript_restore.handle(Request("r", "transcript.restore", arguments), self.context)

    def read(self, digest):
        with open(os.path.join(self.meeting, "transcript", digest + ".json"), "rb") as f:
            return f.read()

    def test_two_turns_one_after_the_other(self):
        first = self.call(self.base, 7)
        self.assertTrue(first.ok)
        self.assertEqual(first.artifact_digests["base-transcript"], self.base)
        self.assertEqual(first.artifact_digests["parent-transcript"], self.base)
        view = first.artifact_digests["transcript"]
        second = self.call(view, 3)
        self.assertTrue(second.ok)
        self.assertEqual(second.artifact_digests["parent-transcript"], view)
        data = self.read(second.artifact_digests["transcript"])
        self.assertEqual(hashlib.sha256(data).hexdigest(), second.artifact_digests["transcript"])
        expected = (
            '{\n  "schema": "transcript-view/1",\n  "meeting_id": "%s",\n'
            '  "base_transcript_sha256": "%s",\n  "parent_transcript_sha256": "%s",\n'
            '  "restored_source_turn_indices": [\n    3,\n    7\n  ]\n}' % (MEETING, self.base, view)
        )
        self.assertEqual(data.decode(), expected)
        st = os.stat(os.path.join(self.meeting, "transcript", second.artifact_digests["transcript"] + ".json"))
        self.assertEqual(st.st_mode & 0o777, 0o600)
        # Asked again (a request cut short), the same file is found and named.
        self.assertEqual(self.call(view, 3), second)

    def test_refusals(self):
        view = self.call(self.base, 3).artifact_digests["transcript"]
        cases = [
            ("a turn not withheld", dict(source=self.base, turn=2)),
            ("a turn past the end", dict(source=self.base, turn=99)),
            ("a turn already restored", dict(source=view, turn=3)),
            ("an unknown source", dict(source="0" * 64, turn=3)),
            ("an upper-case digest", dict(source=self.base.upper(), turn=3)),
            ("a negative turn", dict(source=self.base, turn=-1)),
            ("a boolean turn", dict(source=self.base, turn=True)),
            ("an extra argument", dict(source=self.base, turn=3, extra={"x": 1})),
        ]
        for name, case in cases:
            with self.subTest(name):
                result = self.call(case["source"], case["turn"], **case.get("extra", {}))
                self.assertFalse(result.ok)
                self.assertEqual(result.code, "transcription_failed")

    def test_a_source_whose_bytes_changed_is_refused(self):
        path = os.path.join(self.meeting, "transcript", self.base + ".json")
        with open(path, "ab") as f:
            f.write(b" ")
        self.assertFalse(self.call(self.base, 3).ok)


if __name__ == "__main__":
    unittest.main()
