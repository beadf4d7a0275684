"""transcript.create {"meeting_id"}: transcribes a captured meeting.

The meeting must be "captured" with its audio retained. Each leg whose file
still hashes to the record's reference is recognised by the engine this
worker was started for; the microphone gives "Me" turns, system audio "Them"
turns, ordered by start time; "Me" turns far quieter than the operator's
usual level are withheld by the gate (gate.py). The document
"capture-transcript/1" (transcript_document.py) is written as
meetings/<id>/transcript/<sha256>.json and the answer names that digest as
"transcript". Progress events "transcribing" go out at most once a second.

Everything below the data root is opened without following symbolic links.
"""

import os

from .. import nofollow
from ..protocol import TRANSCRIPTION_FAILED, failure, is_uuid, success
from . import gate, speech_engines, speech_regions
from .transcript_document import CreateError, build_document, capture_health, leg_path, meeting_artifacts, write_document

_files = nofollow.Reader(CreateError)


def create(meeting_id, context, progress):
    root = context.arguments.app_data_root
    engine = context.arguments.transcription_engine
    with _files.meeting_dir(root, meeting_id) as meeting_fd:
        meeting_path = os.path.join(root, "meetings", meeting_id)
        artifacts = meeting_artifacts(meeting_fd, ("captured",), "meeting is not captured")
        mic = leg_path(meeting_fd, meeting_path, artifacts.get("microphone_audio"))
        system = leg_path(meeting_fd, meeting_path, artifacts.get("system_audio"))
        progress()
        # The speech regions are kept beside the transcript for a later retry.
        plans = speech_engines.plan_legs([mic, system])
        me, them = speech_engines.recognize_meeting(context.arguments, [mic, system], plans, progress)
        mic_levels = speech_engines.frame_levels(mic)
        me_levels = [gate.turn_level(mic_levels, u["start"], u["end"]) for u in me]
        document = build_document(engine, me, them, capture_health(meeting_fd), me_levels)
        sha = write_document(meeting_fd, document)
        speech_regions.keep_regions(meeting_fd, sha, plans)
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
