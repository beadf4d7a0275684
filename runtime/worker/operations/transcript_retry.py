"""transcript.retry {capture_session_sha256, meeting_id, microphone_audio_sha256,
source_transcript_sha256, system_audio_sha256}: a fresh candidate transcript.

The candidate comes from a second recognition pass, with other decoder
settings, over the speech regions that transcript.create found. Those regions
are kept per transcript in a private cache file beside it,
transcript/<sha256>.speech-regions, so the pass decodes only speech and the
file goes wherever the transcript directory goes (transcript deletion takes
it along). Without a cache (a transcript made elsewhere) the regions are
found again from the recordings.

The answer must come within the caller's 30 s deadline, so a meeting whose
speech is too long to decode again in time is refused up front, and a pass
that runs long gives up before the deadline; both answer ok false. The
candidate is written like any transcript, transcript/<sha256>.json, and the
answer names exactly five digests: the candidate and the four it was made
from, which must equal the meeting's record and files.
"""

import json
import os
import time

from .. import nofollow
from ..protocol import TRANSCRIPTION_FAILED, failure, is_uuid, success
from . import speech_engines, transcript_create

REGIONS_SCHEMA = "speech-regions/1"
REGIONS_SUFFIX = ".speech-regions"
REGIONS_MAX_BYTES = 4 * 1024 * 1024
# Frames of 10 ms. Decoding runs at several times real time on the pool, so
# a minute and a half of speech fits well inside the deadline.
MAX_SPEECH_FRAMES = 90 * 100
# The pass gives up here, leaving the rest of the 30 s for the answer.
PASS_SECONDS = 24.0
# The second pass weighs the language model more. (A wider beam with it gave
# the first pass's words again once every utterance is decoded on its own.)
RETRY_DECODER_SETTINGS = ("--language-weight", "9.5", "--beam", "1e-48")
ELIGIBLE = ("transcript-ready", "summary-failed", "ready")
ARGUMENTS = ("capture_session_sha256", "meeting_id", "microphone_audio_sha256", "source_transcript_sha256",
             "system_audio_sha256")

_files = nofollow.Reader(transcript_create.CreateError)


def _digest(text):
    return isinstance(text, str) and len(text) == 64 and all(c in "0123456789abcdef" for c in text)


def plan_legs(wav_paths):
    """The speech segments of each leg, as recognition plans them."""
    return [speech_engines.plan_segments(speech_engines._levels(path)) for path in wav_paths]


def keep_regions(meeting_fd, transcript_sha, plans):
    """Writes transcript/<sha>.speech-regions (0600, created new); an existing
    cache of the same transcript stays. Failing to keep it costs only speed."""
    data = json.dumps({"schema": REGIONS_SCHEMA, "legs": plans}, separators=(",", ":")).encode("utf-8")
    try:
        dir_fd = _files.open_dir(meeting_fd, "transcript")
    except (transcript_create.CreateError, OSError):
        return
    try:
        nofollow.write_new_private(dir_fd, transcript_sha + REGIONS_SUFFIX, data)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


def _valid_plans(value):
    if not isinstance(value, list) or len(value) != 2:
        return False
    for leg in value:
        if not isinstance(leg, list):
            return False
        for segment in leg:
            if not isinstance(segment, list) or not segment:
                return False
            for piece in segment:
                if (not isinstance(piece, list) or len(piece) != 2 or not all(isinstance(v, int) for v in piece)
                        or not 0 <= piece[0] < piece[1]):
                    return False
    return True


def _kept_regions(meeting_fd, transcript_sha):
    try:
        dir_fd = _files.open_dir(meeting_fd, "transcript")
    except (transcript_create.CreateError, OSError):
        return None
    try:
        data = _files.read_capped(dir_fd, transcript_sha + REGIONS_SUFFIX, REGIONS_MAX_BYTES)
        document = json.loads(data.decode("utf-8"))
    except (transcript_create.CreateError, OSError, UnicodeDecodeError, ValueError):
        return None
    finally:
        os.close(dir_fd)
    if not isinstance(document, dict) or document.get("schema") != REGIONS_SCHEMA:
        return None
    plans = document.get("legs")
    if not _valid_plans(plans):
        return None
    return [[[tuple(piece) for piece in segment] for segment in leg] for leg in plans]


def _record(meeting_fd, arguments):
    try:
        record = json.loads(
            _files.read_capped(meeting_fd, "meeting.json", transcript_create.MEETING_MAX_BYTES).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise transcript_create.CreateError("meeting record is unreadable") from error
    if not isinstance(record, dict) or record.get("lifecycle") not in ELIGIBLE:
        raise transcript_create.CreateError("meeting cannot be retried")
    retention = record.get("retention")
    if not isinstance(retention, dict) or retention.get("state") != "retained":
        raise transcript_create.CreateError("meeting audio is not retained")
    artifacts = record.get("artifacts")
    if not isinstance(artifacts, dict):
        raise transcript_create.CreateError("meeting record is invalid")
    bound = (("current_transcript", "source_transcript_sha256"), ("capture_session", "capture_session_sha256"),
             ("microphone_audio", "microphone_audio_sha256"), ("system_audio", "system_audio_sha256"))
    for name, key in bound:
        reference = artifacts.get(name)
        if not isinstance(reference, dict) or reference.get("sha256") != arguments[key]:
            raise transcript_create.CreateError("meeting does not match the request")
    return artifacts


class _Deadline:
    """The progress hook of the pass: it ends the pass once its time is spent."""

    def __init__(self):
        self._end = time.monotonic() + PASS_SECONDS

    def __call__(self):
        if time.monotonic() > self._end:
            raise speech_engines.EngineError("retry pass ran out of time")


def retry(arguments, context):
    root = context.arguments.app_data_root
    engine = context.arguments.transcription_engine
    meeting_id = arguments["meeting_id"]
    source = arguments["source_transcript_sha256"]
    with _files.meeting_dir(root, meeting_id) as meeting_fd:
        meeting_path = os.path.join(root, "meetings", meeting_id)
        artifacts = _record(meeting_fd, arguments)
        session = artifacts["capture_session"]
        if _files.sha256(meeting_fd, session.get("relative_path", "")) != arguments["capture_session_sha256"]:
            raise transcript_create.CreateError("capture session changed")
        if _files.sha256(meeting_fd, "transcript/" + source + ".json") != source:
            raise transcript_create.CreateError("source transcript changed")
        mic = transcript_create._leg_path(meeting_fd, meeting_path, artifacts.get("microphone_audio"))
        system = transcript_create._leg_path(meeting_fd, meeting_path, artifacts.get("system_audio"))
        plans = _kept_regions(meeting_fd, source)
        if plans is None:
            plans = plan_legs([mic, system])
        speech = sum(end - start for leg in plans for segment in leg for start, end in segment)
        if speech > MAX_SPEECH_FRAMES:
            raise transcript_create.CreateError("meeting is too long to retry in time")
        deadline = _Deadline()
        if engine == "apple-native":
            helper = speech_engines.verified_voxlet(context.arguments.runtime_manifest)
            locale = context.arguments.speech_locale
            recognizer = speech_engines.ServedVoxlet(helper, locale, deadline)
            me, them = speech_engines.recognize_legs(recognizer, [mic, system], speech_engines.pool_size(), plans)
        else:
            model = speech_engines.whisper_model(
                context.arguments.transcript_model_receipt, context.arguments.runtime_manifest)
            try:
                recognizer = speech_engines.ServedRecognizer(model, deadline, RETRY_DECODER_SETTINGS)
                me, them = speech_engines.recognize_legs(recognizer, [mic, system], speech_engines.pool_size(), plans)
            finally:
                model.close()
        document = transcript_create.build_document(engine, me, them, transcript_create._capture_health(meeting_fd))
        document["source"] += " (retry)"
        data = json.dumps(document, indent=2, ensure_ascii=False).encode("utf-8")
        if len(data) > transcript_create.TRANSCRIPT_MAX_BYTES:
            raise transcript_create.CreateError("transcript is too large")
        candidate = transcript_create._write_transcript(meeting_fd, data)
        keep_regions(meeting_fd, candidate, plans)
        return candidate


def handle(request, context):
    arguments = request.arguments
    if (not isinstance(arguments, dict) or set(arguments) != set(ARGUMENTS) or not is_uuid(arguments["meeting_id"])
            or arguments["meeting_id"] != arguments["meeting_id"].lower()
            or not all(_digest(arguments[key]) for key in ARGUMENTS if key != "meeting_id")):
        return failure(TRANSCRIPTION_FAILED, recoverable=False)
    try:
        candidate = retry(arguments, context)
    except (transcript_create.CreateError, speech_engines.EngineError, OSError):
        return failure(TRANSCRIPTION_FAILED, recoverable=True)
    return success({
        "candidate-transcript": candidate,
        "source-transcript": arguments["source_transcript_sha256"],
        "capture-session": arguments["capture_session_sha256"],
        "capture-mic": arguments["microphone_audio_sha256"],
        "capture-system": arguments["system_audio_sha256"],
    })
