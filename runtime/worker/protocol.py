"""The worker line protocol: one compact JSON value per line, at most 65536
bytes with its line feed, in both directions.

Commands arrive as "worker-command/2"; every command gets exactly one
"worker-result/2" line, after any "capture.state" progress events its
operation allows.
"""

import json
import re
import threading
from dataclasses import dataclass
from typing import Any, Dict, Optional

from . import strict_json

PROTOCOL_VERSION = 2
MAX_FRAME_BYTES = 65536

# Every operation the protocol knows; a resident worker announces all but
# "profile.adopt" and "capture.start".
ALL_OPERATIONS = (
    "profile.inspect",
    "profile.choices",
    "profile.build",
    "profile.adopt",
    "profile.discard",
    "capture.start",
    "capture.finalize",
    "capture.inspect",
    "sitting.derive",
    "transcript.create",
    "transcript.retry",
    "transcript.restore",
    "note.create",
    "note.inspect",
    "speaker.suggest",
    "corpus.embed",
)
RESIDENT_OPERATIONS = frozenset(ALL_OPERATIONS) - {"profile.adopt", "capture.start"}

# Result codes.
TAP_READY_TIMEOUT = "tap_ready_timeout"
RUNTIME_MISSING = "runtime_missing"
INVALID_PROFILE = "invalid_profile"
INVALID_CAPTURE = "invalid_capture"
TRANSCRIPTION_FAILED = "transcription_failed"
NOTE_REJECTED = "note_rejected"
PROTOCOL_FAILURE = "protocol_failure"

_UUID = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")


def is_uuid(text):
    return isinstance(text, str) and _UUID.match(text) is not None


class FrameError(Exception):
    pass


@dataclass(frozen=True)
class Request:
    request_id: str
    operation: str
    arguments: Any


@dataclass(frozen=True)
class Result:
    ok: bool
    code: Optional[str] = None
    recoverable: Optional[bool] = None
    artifact_digests: Optional[Dict[str, str]] = None


def success(artifact_digests=None):
    return Result(ok=True, artifact_digests=dict(artifact_digests or {}))


def failure(code, recoverable):
    return Result(ok=False, code=code, recoverable=bool(recoverable))


_no_duplicates = strict_json.unique_keys(FrameError)


def parse_request(line):
    """Reads one command line. Returns (request_id or None, Request or None):
    a line with a usable request id but no valid command still gets an answer."""
    try:
        value = json.loads(line.decode("utf-8"), object_pairs_hook=_no_duplicates)
    except (UnicodeDecodeError, ValueError, FrameError):
        return None, None
    if not isinstance(value, dict):
        return None, None
    request_id = value.get("request_id")
    if not is_uuid(request_id):
        return None, None
    if (
        set(value) != {"schema", "request_id", "operation", "arguments"}
        or value.get("schema") != "worker-command/2"
        or not isinstance(value.get("operation"), str)
    ):
        return request_id, None
    return request_id, Request(request_id, value["operation"], value["arguments"])


class Channel:
    """Standard output, shared by the request loop and any progress sender."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()

    def send(self, record):
        line = (json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
        if len(line) > MAX_FRAME_BYTES:
            raise FrameError("frame exceeds its byte limit")
        with self._lock:
            self._stream.write(line)
            self._stream.flush()

    def send_result(self, request_id, result):
        record = {"schema": "worker-result/2", "request_id": request_id, "ok": result.ok}
        if result.ok:
            record["artifact_digests"] = dict(result.artifact_digests or {})
        else:
            record["code"] = result.code
            record["recoverable"] = result.recoverable
        self.send(record)

    def send_progress(self, request_id, state, meeting_id):
        self.send(
            {
                "schema": "worker-event/2",
                "request_id": request_id,
                "event": "capture.state",
                "state": state,
                "meeting_id": meeting_id,
            }
        )
