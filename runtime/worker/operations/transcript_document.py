"""The transcript document "capture-transcript/1" and the files it is made
from and written to.

A transcript is made from a meeting's record (meeting.json), its two capture
legs (each must still hash to the record's reference) and the capture
session's health. Every revision of a meeting's transcript, a view included,
is written as meetings/<id>/transcript/<sha256>.json: a private 0600 file,
created new, under a private 0700 directory.

Everything below the data root is opened without following symbolic links.
"""

import hashlib
import json
import os
import stat

from .. import nofollow
from . import gate

MEETING_MAX_BYTES = 1024 * 1024
SESSION_MAX_BYTES = 262144
TRANSCRIPT_MAX_BYTES = 16 * 1024 * 1024
MAX_TURNS = 20000
MAX_TEXT_BYTES = 100000
SOURCE = {"whisper": "murlo-worker pocketsphinx", "apple-native": "murlo-worker voxlet"}


class CreateError(Exception):
    pass


_files = nofollow.Reader(CreateError)


def meeting_artifacts(meeting_fd, lifecycles, refusal):
    """The artifacts of the meeting record, when its lifecycle is one of
    `lifecycles` (`refusal` says why otherwise) and its audio is retained."""
    try:
        record = json.loads(_files.read_capped(meeting_fd, "meeting.json", MEETING_MAX_BYTES).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise CreateError("meeting record is unreadable") from error
    if not isinstance(record, dict) or record.get("lifecycle") not in lifecycles:
        raise CreateError(refusal)
    retention = record.get("retention")
    if not isinstance(retention, dict) or retention.get("state") != "retained":
        raise CreateError("meeting audio is not retained")
    artifacts = record.get("artifacts")
    if not isinstance(artifacts, dict):
        raise CreateError("meeting record is invalid")
    return artifacts


def leg_path(meeting_fd, meeting_path, reference):
    """The path of a capture leg once its bytes hash to the record's reference."""
    if not isinstance(reference, dict):
        raise CreateError("capture leg is missing")
    relative, sha = reference.get("relative_path"), reference.get("sha256")
    if not isinstance(relative, str) or not isinstance(sha, str) or not nofollow.plain_relative(relative):
        raise CreateError("capture leg reference is invalid")
    if _files.sha256(meeting_fd, relative) != sha:
        raise CreateError("capture leg changed")
    return os.path.join(meeting_path, relative)


def capture_health(meeting_fd):
    """The capture session's health object, or an empty one."""
    try:
        session = json.loads(_files.read_capped(meeting_fd, "capture/session.json", SESSION_MAX_BYTES).decode("utf-8"))
    except (CreateError, UnicodeDecodeError, ValueError):
        return {}
    health = session.get("health") if isinstance(session, dict) else None
    return health if isinstance(health, dict) else {}


def _bounded_text(text):
    data = text.encode("utf-8")
    if len(data) <= MAX_TEXT_BYTES:
        return text
    return data[:MAX_TEXT_BYTES].decode("utf-8", "ignore")


def build_document(engine, me, them, capture_health, me_levels=None):
    """`me_levels`: the dBFS level of each "Me" utterance, for the gate (no
    levels, no gate)."""
    # Readers take capture_health as any value and a turn's gated as a boolean
    # or null, but older chain readers refused null in both: write neither as
    # null (a kept turn has no gate keys at all).
    if not isinstance(capture_health, dict):
        capture_health = {}
    turns = [{"start": u["start"], "end": u["end"], "speaker": "Me", "text": u["text"]} for u in me]
    if me_levels is not None:
        for turn, decision in zip(turns, gate.gate_decisions(me_levels)):
            if decision is not None:
                turn["gated"] = True
                turn["gate_score"], turn["gate_reason"] = decision
    turns += [{"start": u["start"], "end": u["end"], "speaker": "Them", "text": u["text"]} for u in them]
    # Stable: at equal start times the microphone comes first.
    turns.sort(key=lambda turn: turn["start"])
    turns = turns[:MAX_TURNS]
    for turn in turns:
        turn["text"] = _bounded_text(turn["text"])
    return {
        "schema": "capture-transcript/1",
        "source": SOURCE[engine],
        "attribution": "channel",
        "capture_health": capture_health,
        "turns": turns,
    }


def write_transcript(meeting_fd, data):
    """Writes transcript/<sha256>.json, or finds the same bytes already there."""
    sha = hashlib.sha256(data).hexdigest()
    try:
        os.mkdir("transcript", 0o700, dir_fd=meeting_fd)
    except FileExistsError:
        pass
    except OSError as error:
        raise CreateError("transcript directory is unavailable") from error
    dir_fd = _files.open_dir(meeting_fd, "transcript")
    try:
        if stat.S_IMODE(os.fstat(dir_fd).st_mode) != 0o700:
            os.fchmod(dir_fd, 0o700)
        name = sha + ".json"
        try:
            nofollow.write_new_private(dir_fd, name, data)
        except FileExistsError:
            # A request that was cut short may have written it already.
            if hashlib.sha256(_files.read_capped(dir_fd, name, TRANSCRIPT_MAX_BYTES)).hexdigest() != sha:
                raise CreateError("a different transcript holds the name")
            return sha
        except OSError as error:
            raise CreateError("transcript cannot be written") from error
    finally:
        os.close(dir_fd)
    return sha


def write_document(meeting_fd, document):
    """Writes a transcript document in its stored form; answers its digest."""
    data = json.dumps(document, indent=2, ensure_ascii=False).encode("utf-8")
    if len(data) > TRANSCRIPT_MAX_BYTES:
        raise CreateError("transcript is too large")
    return write_transcript(meeting_fd, data)
