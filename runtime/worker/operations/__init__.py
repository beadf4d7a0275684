"""The operations this worker performs, one module per operation.

Each module has ``handle(request, context) -> protocol.Result``. To add an
operation, write its module and map its wire name to the module's handler in
HANDLERS below; every resident operation without a module of its own answers
that its runtime is missing.
"""

from ..protocol import RESIDENT_OPERATIONS
from . import capture_finalize, not_available, speaker_suggest, transcript_create, transcript_restore, transcript_retry

HANDLERS = {name: not_available.handle for name in RESIDENT_OPERATIONS}
HANDLERS["capture.finalize"] = capture_finalize.handle
HANDLERS["transcript.create"] = transcript_create.handle
HANDLERS["transcript.restore"] = transcript_restore.handle
HANDLERS["transcript.retry"] = transcript_retry.handle
HANDLERS["speaker.suggest"] = speaker_suggest.handle


def handler_for(operation, speaker_only=False):
    """The handler of an announced operation, or None (a speaker-only worker
    announces "speaker.suggest" alone)."""
    if speaker_only and operation != "speaker.suggest":
        return None
    return HANDLERS.get(operation)
