"""transcript.create {"meeting_id"}: transcribes a captured meeting.

The meeting must be "captured" with its audio retained. Each leg whose file
still hashes to the record's reference is recognised by the engine this
worker was started for; the microphone gives "Me" turns, system audio "Them"
turns, ordered by start time; "Me" turns far quieter than the operator's
usual level are withheld by the gate (gate.py). The document
"capture-transcript/1" is written
as meetings/<id>/transcript/<sha256>.json (a private 0600 file, created new,
under a private 0700 directory) and the answer names that digest as
"transcript". Progress events "transcribing" go out at most once a second.

Everything below the data root is opened without following symbolic links.
"""

import hashlib
import json
import os
import stat

from .. import nofollow
from ..protocol import TRANSCRIPTION_FAILED, failure, is_uuid, success
from . import gate, speech_engines

MEETING_MAX_BYTES = 1024 * 1024
SESSION_MAX_BYTES = 262144
TRANSCRIPT_MAX_BYTES = 16 * 1024 * 1024
MAX_TURNS = 20000
MAX_TEXT_BYTES = 100000
SOURCE = {"whisper": "murlo-worker pocketsphinx", "apple-native": "murlo-worker voxlet"}


class CreateError(Exception):
    pass


_files = nofollow.Reader(CreateError)


def _leg_path(meeting_fd, meeting_path, reference):
    """The path of a capture leg once its bytes hash to the record's reference."""
    if not isinstance(reference, dict):
        raise CreateError("capture leg is missing")
    relative, sha = reference.get("relative_path"), reference.get("sha256")
    if not isinstance(relative, str) or not isinstance(sha, str) or not speech_engines._plain_relative(relative):
        raise CreateError("capture leg reference is invalid")
    if _files.sha256(meeting_fd, relative) != sha:
        raise CreateError("capture leg changed")
    return os.path.join(meeting_path, relative)


def _record(meeting_fd):
    try:
        record = json.loads(_files.read_capped(meeting_fd, "meeting.json", MEETING_MAX_BYTES).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise CreateError("meeting record is unreadable") from error
    if not isinstance(record, dict) or record.get("lifecycle") != "captured":
        raise CreateError("meeting is not captured")
    retention = record.get("retention")
    if not isinstance(retention, dict) or retention.get("state") != "retained":
        raise CreateError("meeting audio is not retained")
    artifacts = record.get("artifacts")
    if not isinstance(artifacts, dict):
        raise CreateError("meeting record is invalid")
    return artifacts


def _capture_health(meeting_fd):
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


def _write_transcript(meeting_fd, data):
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


def create(meeting_id, context, progress):
    root = context.arguments.app_data_root
    engine = context.arguments.transcription_engine
    with _files.meeting_dir(root, meeting_id) as meeting_fd:
        meeting_path = os.path.join(root, "meetings", meeting_id)
        artifacts = _record(meeting_fd)
        mic = _leg_path(meeting_fd, meeting_path, artifacts.get("microphone_audio"))
        system = _leg_path(meeting_fd, meeting_path, artifacts.get("system_audio"))
        progress()
        # The speech regions are kept beside the transcript for a later retry.
        from .transcript_retry import keep_regions, plan_legs

        plans = plan_legs([mic, system])
        if engine == "apple-native":
            helper = speech_engines.verified_voxlet(context.arguments.runtime_manifest)
            locale = context.arguments.speech_locale
            recognizer = speech_engines.ServedVoxlet(helper, locale, progress)
            me, them = speech_engines.recognize_legs(recognizer, [mic, system], speech_engines.pool_size(), plans)
        else:
            model = speech_engines.whisper_model(
                context.arguments.transcript_model_receipt, context.arguments.runtime_manifest
            )
            try:
                recognizer = speech_engines.ServedRecognizer(model, progress)
                me, them = speech_engines.recognize_legs(recognizer, [mic, system], speech_engines.pool_size(), plans)
            finally:
                model.close()
        mic_levels = speech_engines._levels(mic)
        me_levels = [gate.turn_level(mic_levels, u["start"], u["end"]) for u in me]
        document = build_document(engine, me, them, _capture_health(meeting_fd), me_levels)
        data = json.dumps(document, indent=2, ensure_ascii=False).encode("utf-8")
        if len(data) > TRANSCRIPT_MAX_BYTES:
            raise CreateError("transcript is too large")
        sha = _write_transcript(meeting_fd, data)
        keep_regions(meeting_fd, sha, plans)
        return sha


def handle(request, context):
    arguments = request.arguments
    if not isinstance(arguments, dict) or set(arguments) != {"meeting_id"} or not is_uuid(arguments["meeting_id"]):
        return failure(TRANSCRIPTION_FAILED, recoverable=False)
    meeting_id = arguments["meeting_id"]
    progress = speech_engines.Progress(
        lambda: context.channel.send_progress(request.request_id, "transcribing", meeting_id)
    )
    try:
        sha = create(meeting_id, context, progress)
    except (CreateError, speech_engines.EngineError, OSError):
        return failure(TRANSCRIPTION_FAILED, recoverable=True)
    return success({"transcript": sha})
