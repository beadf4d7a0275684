"""capture.finalize {"capture_elapsed_samples", "meeting_id", "pauses",
"started_at_epoch_seconds"}: seals a stopped capture.

The meeting must be "incomplete" with its ownership receipt, and both legs
must have been promoted to capture/mic.wav and capture/system.wav by the
capture helper. The worker writes capture/session.json ("capture-session/2",
status "complete", a private 0600 file created new) naming both WAV files
with their sizes, digests and modes, and answers the digests of the receipt
and of both legs as "capture-session", "capture-mic" and "capture-system".
It sends no progress events.

A request repeated after a lost answer finds its receipt already written; it
is accepted when it still names exactly the current files.

Everything below the data root is opened without following symbolic links.
"""

import datetime
import hashlib
import json
import os
import stat

from .. import nofollow
from ..protocol import INVALID_CAPTURE, failure, is_uuid, success

MEETING_MAX_BYTES = 262144
SESSION_MAX_BYTES = 262144
MAX_CAPTURE_SAMPLES = 1382400000
MAX_PAUSE_SPANS = 64
WAV_HEADER_BYTES = 44
LEGS = (("capture-mic", "mic.wav"), ("capture-system", "system.wav"))


class FinalizeError(Exception):
    pass


_files = nofollow.Reader(FinalizeError)


def _is_count(value, minimum=0, maximum=None):
    return (
        isinstance(value, int)
        and not isinstance(value, bool)
        and value >= minimum
        and (maximum is None or value <= maximum)
    )


def _valid_pauses(pauses):
    if pauses is None:
        return True
    if not isinstance(pauses, dict) or set(pauses) != {"schema", "spans"} or pauses["schema"] != "capture-pauses/1":
        return False
    spans = pauses["spans"]
    if not isinstance(spans, list) or not 1 <= len(spans) <= MAX_PAUSE_SPANS:
        return False
    for span in spans:
        if not isinstance(span, dict) or set(span) != {"paused_at_samples", "resumed_at_samples"}:
            return False
        start, end = span["paused_at_samples"], span["resumed_at_samples"]
        if not _is_count(start, 0, MAX_CAPTURE_SAMPLES) or not _is_count(end, start, MAX_CAPTURE_SAMPLES):
            return False
    return True


def _check_record(meeting_fd):
    try:
        record = json.loads(_files.read_capped(meeting_fd, "meeting.json", MEETING_MAX_BYTES).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise FinalizeError("meeting record is unreadable") from error
    if not isinstance(record, dict) or record.get("lifecycle") != "incomplete":
        raise FinalizeError("meeting is not awaiting finalisation")
    artifacts = record.get("artifacts")
    if not isinstance(artifacts, dict) or not isinstance(artifacts.get("ownership"), dict):
        raise FinalizeError("meeting has no ownership receipt")


def _leg(capture_fd, name):
    """The receipt entry of one promoted WAV file, and the samples it holds."""
    fd = _files.open_regular(capture_fd, name)
    try:
        info = os.fstat(fd)
        header = os.pread(fd, WAV_HEADER_BYTES, 0)
        if info.st_size < WAV_HEADER_BYTES or header[0:4] != b"RIFF" or header[8:12] != b"WAVE":
            raise FinalizeError("capture leg is not a WAV file")
        sha = nofollow.sha256_rest(fd)
    finally:
        os.close(fd)
    entry = {
        "name": name,
        "bytes": info.st_size,
        "sha256": sha,
        "mode": format(stat.S_IMODE(info.st_mode), "04o"),
    }
    return entry, (info.st_size - WAV_HEADER_BYTES) // 2


def _timestamp(epoch_seconds):
    moment = datetime.datetime.fromtimestamp(epoch_seconds, tz=datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def _existing_receipt(capture_fd, entries):
    """The bytes of a receipt an earlier request wrote, when it names exactly these files."""
    data = _files.read_capped(capture_fd, "session.json", SESSION_MAX_BYTES)
    try:
        receipt = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise FinalizeError("capture receipt is unreadable") from error
    if (
        not isinstance(receipt, dict)
        or receipt.get("schema") != "capture-session/2"
        or receipt.get("status") != "complete"
        or receipt.get("artifacts") != entries
    ):
        raise FinalizeError("a different capture receipt exists")
    return data


def finalize(arguments, context):
    meeting_id = arguments["meeting_id"]
    root = context.arguments.app_data_root
    try:
        root_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise FinalizeError("data root is unavailable") from error
    opened = [root_fd]
    try:
        meetings_fd = _files.open_dir(root_fd, "meetings")
        opened.append(meetings_fd)
        meeting_fd = _files.open_dir(meetings_fd, meeting_id)
        opened.append(meeting_fd)
        _check_record(meeting_fd)
        capture_fd = _files.open_dir(meeting_fd, "capture")
        opened.append(capture_fd)

        digests = {}
        entries = []
        samples = {}
        for digest_name, file_name in LEGS:
            entry, count = _leg(capture_fd, file_name)
            entries.append(entry)
            digests[digest_name] = entry["sha256"]
            samples[file_name] = count

        elapsed = arguments["capture_elapsed_samples"]
        receipt = {
            "schema": "capture-session/2",
            "status": "complete",
            "started_at": _timestamp(arguments["started_at_epoch_seconds"]),
            "finalized_at": _timestamp(int(datetime.datetime.now(tz=datetime.timezone.utc).timestamp())),
            "health": {
                "capture_elapsed_samples": elapsed,
                "microphone_samples": samples["mic.wav"],
                "system_samples": samples["system.wav"],
            },
            "pauses": arguments["pauses"],
            "reconciliation": {
                "microphone_sample_difference": samples["mic.wav"] - elapsed,
                "system_sample_difference": samples["system.wav"] - elapsed,
            },
            "artifacts": entries,
        }
        data = json.dumps(receipt, indent=2, ensure_ascii=False).encode("utf-8")
        try:
            nofollow.write_new_private(capture_fd, "session.json", data)
        except FileExistsError:
            data = _existing_receipt(capture_fd, entries)
        except OSError as error:
            raise FinalizeError("capture receipt cannot be written") from error
        digests["capture-session"] = hashlib.sha256(data).hexdigest()
        return digests
    finally:
        for fd in reversed(opened):
            os.close(fd)


def handle(request, context):
    arguments = request.arguments
    if (
        not isinstance(arguments, dict)
        or set(arguments) != {"capture_elapsed_samples", "meeting_id", "pauses", "started_at_epoch_seconds"}
        or not is_uuid(arguments["meeting_id"])
        or arguments["meeting_id"] != arguments["meeting_id"].lower()
        or not _is_count(arguments["capture_elapsed_samples"], 1, MAX_CAPTURE_SAMPLES)
        or not _is_count(arguments["started_at_epoch_seconds"])
        or not _valid_pauses(arguments["pauses"])
    ):
        return failure(INVALID_CAPTURE, recoverable=False)
    try:
        return success(finalize(arguments, context))
    except FinalizeError:
        return failure(INVALID_CAPTURE, recoverable=False)
