"""transcript.restore {"meeting_id", "source_transcript_sha256",
"source_turn_index"}: writes the transcript view that restores one withheld
turn.

The source revision is meetings/<id>/transcript/<source>.json and must hash to
its name. When it is a "transcript-view/1", its base and restored turns carry
over; otherwise it is the base itself, with nothing restored yet. The turn
must be withheld ("gated" true) in the base and not restored already. The
successor view names the base, the source as its parent, and the sorted
restored turns with the new one; it is written in its canonical form (pretty
JSON, two-space indentation, no final line break) as
transcript/<sha256>.json, a private file created new (or found with the same
bytes, when an earlier request wrote it). The answer is its three digests:
"base-transcript", "parent-transcript" and "transcript".

The application checks all of this again; nothing here is trusted.
"""

import hashlib
import json
import os
import re

from .. import nofollow
from ..protocol import TRANSCRIPTION_FAILED, failure, is_uuid, success
from .transcript_document import CreateError, write_transcript

REVISION_MAX_BYTES = 16 * 1024 * 1024
MAX_INDEX = 2**32 - 1
_DIGEST = re.compile(r"^[0-9a-f]{64}$")
VIEW_SCHEMA = "transcript-view/1"


class RestoreError(Exception):
    pass


_files = nofollow.Reader(RestoreError)


def _revision(meeting_fd, digest):
    data = _files.read_capped(meeting_fd, "transcript/" + digest + ".json", REVISION_MAX_BYTES)
    if hashlib.sha256(data).hexdigest() != digest:
        raise RestoreError("revision does not match its name")
    try:
        document = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise RestoreError("revision is unreadable") from error
    if not isinstance(document, dict):
        raise RestoreError("revision is not an object")
    return document


def _indices(value):
    if not isinstance(value, list) or not all(isinstance(i, int) and not isinstance(i, bool) for i in value):
        raise RestoreError("restored turns are invalid")
    return value


def successor(meeting_fd, meeting_id, source, turn):
    """The canonical bytes and parts of the view restoring `turn` over `source`."""
    document = _revision(meeting_fd, source)
    if document.get("schema") == VIEW_SCHEMA:
        base = document.get("base_transcript_sha256")
        if not isinstance(base, str) or not _DIGEST.match(base):
            raise RestoreError("view names no base")
        restored = _indices(document.get("restored_source_turn_indices"))
        base_document = _revision(meeting_fd, base)
    else:
        base, restored, base_document = source, [], document
    turns = base_document.get("turns")
    if base_document.get("schema") != "capture-transcript/1" or not isinstance(turns, list):
        raise RestoreError("base transcript is invalid")
    if turn >= len(turns) or not isinstance(turns[turn], dict) or turns[turn].get("gated") is not True:
        raise RestoreError("turn is not withheld")
    if turn in restored:
        raise RestoreError("turn is already restored")
    view = {
        "schema": VIEW_SCHEMA,
        "meeting_id": meeting_id.lower(),
        "base_transcript_sha256": base,
        "parent_transcript_sha256": source,
        "restored_source_turn_indices": sorted(restored + [turn]),
    }
    return json.dumps(view, indent=2, ensure_ascii=False).encode("utf-8"), base


def restore(meeting_id, source, turn, context):
    root = context.arguments.app_data_root
    with _files.meeting_dir(root, meeting_id) as meeting_fd:
        data, base = successor(meeting_fd, meeting_id, source, turn)
        digest = write_transcript(meeting_fd, data)
        return {"base-transcript": base, "parent-transcript": source, "transcript": digest}


def handle(request, context):
    arguments = request.arguments
    if (
        not isinstance(arguments, dict)
        or set(arguments) != {"meeting_id", "source_transcript_sha256", "source_turn_index"}
        or not is_uuid(arguments["meeting_id"])
        or not isinstance(arguments["source_transcript_sha256"], str)
        or not _DIGEST.match(arguments["source_transcript_sha256"])
        or not isinstance(arguments["source_turn_index"], int)
        or isinstance(arguments["source_turn_index"], bool)
        or not 0 <= arguments["source_turn_index"] <= MAX_INDEX
    ):
        return failure(TRANSCRIPTION_FAILED, recoverable=False)
    try:
        digests = restore(
            arguments["meeting_id"], arguments["source_transcript_sha256"], arguments["source_turn_index"], context
        )
    except (RestoreError, CreateError, OSError):
        return failure(TRANSCRIPTION_FAILED, recoverable=False)
    return success(digests)
