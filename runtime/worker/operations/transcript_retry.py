"""transcript.retry {capture_session_sha256, meeting_id, microphone_audio_sha256,
source_transcript_sha256, system_audio_sha256}: a fresh candidate transcript.

The candidate comes from a second recognition pass, with other decoder
settings, over the speech regions that transcript.create found and kept
beside the transcript (speech_regions.py), so the pass decodes only speech.
Without a cache (a transcript made elsewhere) the regions are found again
from the recordings.

The answer must come within the caller's 30 s deadline, so a meeting whose
speech is too long to decode again in time is refused up front, and a pass
that runs long gives up before the deadline; both answer ok false. The
candidate is written like any transcript, transcript/<sha256>.json, and the
answer names exactly five digests: the candidate and the four it was made
from, which must equal the meeting's record and files.
"""

import os
import time

from .. import nofollow
from ..protocol import TRANSCRIPTION_FAILED, failure, is_uuid, success
from . import speech_engines, speech_regions
from .transcript_document import CreateError, build_document, capture_health, leg_path, meeting_artifacts, write_document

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

_files = nofollow.Reader(CreateError)


def _digest(text):
    return isinstance(text, str) and len(text) == 64 and all(c in "0123456789abcdef" for c in text)


def _record(meeting_fd, arguments):
    artifacts = meeting_artifacts(meeting_fd, ELIGIBLE, "meeting cannot be retried")
    bound = (("current_transcript", "source_transcript_sha256"), ("capture_session", "capture_session_sha256"),
             ("microphone_audio", "microphone_audio_sha256"), ("system_audio", "system_audio_sha256"))
    for name, key in bound:
        reference = artifacts.get(name)
        if not isinstance(reference, dict) or reference.get("sha256") != arguments[key]:
            raise CreateError("meeting does not match the request")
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
            raise CreateError("capture session changed")
        if _files.sha256(meeting_fd, "transcript/" + source + ".json") != source:
            raise CreateError("source transcript changed")
        mic = leg_path(meeting_fd, meeting_path, artifacts.get("microphone_audio"))
        system = leg_path(meeting_fd, meeting_path, artifacts.get("system_audio"))
        plans = speech_regions.kept_regions(meeting_fd, source)
        if plans is None:
            plans = speech_engines.plan_legs([mic, system])
        speech = sum(end - start for leg in plans for segment in leg for start, end in segment)
        if speech > MAX_SPEECH_FRAMES:
            raise CreateError("meeting is too long to retry in time")
        deadline = _Deadline()
        me, them = speech_engines.recognize_meeting(
            context.arguments, [mic, system], plans, deadline, RETRY_DECODER_SETTINGS)
        document = build_document(engine, me, them, capture_health(meeting_fd))
        document["source"] += " (retry)"
        candidate = write_document(meeting_fd, document)
        speech_regions.keep_regions(meeting_fd, candidate, plans)
        return candidate


def handle(request, context):
    arguments = request.arguments
    if (not isinstance(arguments, dict) or set(arguments) != set(ARGUMENTS) or not is_uuid(arguments["meeting_id"])
            or arguments["meeting_id"] != arguments["meeting_id"].lower()
            or not all(_digest(arguments[key]) for key in ARGUMENTS if key != "meeting_id")):
        return failure(TRANSCRIPTION_FAILED, recoverable=False)
    try:
        candidate = retry(arguments, context)
    except (CreateError, speech_engines.EngineError, OSError):
        return failure(TRANSCRIPTION_FAILED, recoverable=True)
    return success({
        "candidate-transcript": candidate,
        "source-transcript": arguments["source_transcript_sha256"],
        "capture-session": arguments["capture_session_sha256"],
        "capture-mic": arguments["microphone_audio_sha256"],
        "capture-system": arguments["system_audio_sha256"],
    })
