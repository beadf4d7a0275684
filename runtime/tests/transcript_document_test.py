"""The worker stand-in's transcript document never carries null where a
transcript reader could refuse it: capture_health is an object and no turn
has a gated key."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from runtime.worker.operations import transcript_document  # noqa: E402


class BuildDocument(unittest.TestCase):
    def test_health_is_always_an_object_and_gated_is_never_written(self):
        me = [{"start": 0.0, "end": 1.0, "text": "hello"}]
        them = [{"start": 0.5, "end": 2.0, "text": "there"}]
        for health in (None, [], "ok", 3, {}, {"mic": "ok"}):
            with self.subTest(health=health):
                doc = transcript_document.build_document("whisper", me, them, health)
                self.assertIsInstance(doc["capture_health"], dict)
                if isinstance(health, dict):
                    self.assertEqual(doc["capture_health"], health)
                for turn in doc["turns"]:
                    self.assertNotIn("gated", turn)
                    self.assertTrue(all(value is not None for value in turn.values()))


if __name__ == "__main__":
    unittest.main()
