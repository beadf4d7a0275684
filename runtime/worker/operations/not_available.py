"""An operation this worker announces but cannot perform (yet): the runtime
it needs is missing, and asking again will not help."""

from ..protocol import RUNTIME_MISSING, failure


def handle(_request, _context):
    return failure(RUNTIME_MISSING, recoverable=False)
