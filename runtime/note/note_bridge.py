"""The stand-in note bridge, standard library only.

Loaded by the bootstrap loader from descriptor 101 and entered through
main_from_fds. It speaks the bridge's three lines: a ready line, one command
read from standard input, and one "note-projection-result/1" line, then it
returns 0.

The stand-in projects a stored note's claims onto its transcript: the note
revision (meetings/<id>/notes/<note_id>.json) may list claims as
{"type": ..., "text": ..., "quotes": [...]}; each quote is found in the
transcript's visible turns (those not withheld) and cited by Unicode scalar
offsets. A note without claims projects to none. Files that are not there
are refused as "artifact-missing"; files whose digest differs from their name
as "artifact-changed"; anything the validator refuses as "artifact-invalid".
"""

import hashlib
import json
import os
import sys
import types

CLAIM_TYPES = ("summary", "decision", "action", "proposal", "question", "point")


class Refusal(Exception):
    def __init__(self, code, recoverable):
        super().__init__(code)
        self.code = code
        self.recoverable = recoverable


def _sha(data):
    return hashlib.sha256(data).hexdigest()


def _pread_all(fd):
    size = os.fstat(fd).st_size
    chunks, have = [], 0
    while have < size:
        chunk = os.pread(fd, size - have, have)
        if not chunk:
            break
        chunks.append(chunk)
        have += len(chunk)
    return b"".join(chunks)


def _write_line(value):
    data = (json.dumps(value, separators=(",", ":"), ensure_ascii=False) + "\n").encode("utf-8")
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def _read_named(directory, digest, suffix):
    path = os.path.join(directory, digest + suffix)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        raise Refusal("artifact-missing", True)
    except OSError:
        raise Refusal("artifact-invalid", False)
    try:
        data = _pread_all(fd)
    finally:
        os.close(fd)
    if _sha(data) != digest:
        raise Refusal("artifact-changed", False)
    return data


def _load_json(data):
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Refusal("artifact-invalid", False)


def _markdown_digest(meeting_dir, note_id):
    record = _load_json(_read_plain(os.path.join(meeting_dir, "meeting.json")))
    try:
        note = record["artifacts"]["current_note"]
        if note["json"]["sha256"] != note_id:
            raise Refusal("artifact-changed", False)
        return note["markdown"]["sha256"]
    except (KeyError, TypeError):
        raise Refusal("artifact-missing", True)


def _read_plain(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        raise Refusal("artifact-missing", True)
    except OSError:
        raise Refusal("artifact-invalid", False)
    try:
        return _pread_all(fd)
    finally:
        os.close(fd)


def _visible_turns(transcript):
    turns = transcript.get("turns") if isinstance(transcript, dict) else None
    if not isinstance(turns, list):
        raise Refusal("artifact-invalid", False)
    texts = []
    for turn in turns:
        if not isinstance(turn, dict) or not isinstance(turn.get("text"), str):
            raise Refusal("artifact-invalid", False)
        if turn.get("gated") is True:
            continue
        texts.append(turn["text"])
    return texts


def _locate(quote, texts):
    for index, text in enumerate(texts):
        start = text.find(quote)
        if quote and start >= 0:
            end = start + len(quote)
            return {"turn": index, "start": start, "end": end,
                    "text_sha256": _sha(text[start:end].encode("utf-8"))}
    raise Refusal("artifact-invalid", False)


def _project(storage_root, arguments):
    meeting_id = arguments["meeting_id"]
    note_id = arguments["note_id"]
    transcript_id = arguments["transcript_id"]
    meeting_dir = os.path.join(storage_root, "meetings", meeting_id)
    markdown_id = _markdown_digest(meeting_dir, note_id)
    note = _load_json(_read_named(os.path.join(meeting_dir, "notes"), note_id, ".json"))
    _read_named(os.path.join(meeting_dir, "notes"), markdown_id, ".md")
    transcript = _load_json(_read_named(os.path.join(meeting_dir, "transcript"), transcript_id, ".json"))
    texts = _visible_turns(transcript)
    claims = []
    listed = note.get("claims", []) if isinstance(note, dict) else []
    if not isinstance(listed, list):
        raise Refusal("artifact-invalid", False)
    for ordinal, item in enumerate(listed):
        if not isinstance(item, dict) or item.get("type") not in CLAIM_TYPES or not isinstance(item.get("text"), str):
            raise Refusal("artifact-invalid", False)
        quotes = item.get("quotes")
        if not isinstance(quotes, list) or not 1 <= len(quotes) <= 3:
            raise Refusal("artifact-invalid", False)
        locators = sorted((_locate(q, texts) for q in quotes),
                          key=lambda l: (l["turn"], l["start"], l["end"], l["text_sha256"]))
        claims.append({
            "claim_ordinal": ordinal,
            "claim_sha256": _sha(item["text"].encode("utf-8")),
            "claim_type": item["type"],
            "evidence_state": "located",
            "claim": item["text"],
            "locators": locators,
        })
    projection = {
        "schema": "note-claim-projection/1",
        "note_json_sha256": note_id,
        "note_markdown_sha256": markdown_id,
        "transcript_sha256": transcript_id,
        "claims": claims,
    }
    return projection, texts


def _load_validator(fd):
    module = types.ModuleType("_tsy_note_validator_fd")
    exec(compile(_pread_all(fd), "<verified-validator-fd>", "exec"), module.__dict__)
    return module


def main_from_fds(manifest_fd, bridge_fd, validator_fd, storage_root, parent_pid, generator_fd=None):
    _write_line({
        "schema": "note-bridge-event/1",
        "event": "ready",
        "protocol": 1,
        "role": "project",
        "manifest_sha256": _sha(_pread_all(manifest_fd)),
        "operations": ["note.project"],
    })
    command = json.loads(sys.stdin.buffer.readline(65537).decode("utf-8"))
    request_id = command["request_id"]
    validator = _load_validator(validator_fd)
    result = {
        "schema": "note-projection-result/1",
        "request_id": request_id,
        "operation": "note.project",
        "outcome": "succeeded",
        "projection": None,
        "failure": None,
    }
    try:
        projection, texts = _project(storage_root, command["arguments"])
        if not validator.valid_projection(projection, texts):
            raise Refusal("artifact-invalid", False)
        result["projection"] = projection
    except Refusal as refusal:
        result["outcome"] = "refused"
        result["failure"] = {"code": refusal.code, "recoverable": refusal.recoverable}
    _write_line(result)
    return 0
