"""Entry point: ``python3 -E -s -B -m worker.main <options>``."""

import sys

from . import arguments, lifecycle, manifest, operations, ready, scratch
from .context import Context
from .protocol import MAX_FRAME_BYTES, PROTOCOL_FAILURE, Channel, failure, parse_request

# Standard error is not part of the protocol and the application ends a worker
# that writes more than 16384 bytes there, so notes stay few and short.
_STDERR_BUDGET = [4096]


def note(message):
    data = ("worker: " + message + "\n").encode("utf-8", "replace")[:512]
    if len(data) > _STDERR_BUDGET[0]:
        return
    _STDERR_BUDGET[0] -= len(data)
    try:
        sys.stderr.buffer.write(data)
        sys.stderr.buffer.flush()
    except (OSError, ValueError):
        pass


def answer(line, channel, context):
    request_id, request = parse_request(line)
    if request_id is None:
        note("ignored a line that is not a command")
        return
    if request is None:
        channel.send_result(request_id, failure(PROTOCOL_FAILURE, recoverable=False))
        return
    handler = operations.handler_for(request.operation, context.arguments.speaker_only)
    if handler is None:
        channel.send_result(request_id, failure(PROTOCOL_FAILURE, recoverable=False))
        return
    # A worker that ended since this one started may have left scratch behind.
    scratch.sweep()
    try:
        result = handler(request, context)
    except Exception as error:  # an operation's fault must not end the worker unanswered
        note("operation %s failed: %s" % (request.operation, type(error).__name__))
        result = failure(PROTOCOL_FAILURE, recoverable=False)
    channel.send_result(request_id, result)


def serve(stream, channel, context):
    """Answers commands, one at a time, until standard input ends."""
    while True:
        line = stream.readline(MAX_FRAME_BYTES + 1)
        if not line:
            return
        if len(line) > MAX_FRAME_BYTES:
            note("ignored an over-long line")
            while line and not line.endswith(b"\n"):
                line = stream.readline(MAX_FRAME_BYTES + 1)
            continue
        answer(line, channel, context)


def main(argv=None):
    lifecycle.end_on_sigterm()
    liveness = lifecycle.liveness_descriptor()
    if liveness is None:
        note("the parent-liveness descriptor is missing")
        return 2
    lifecycle.watch_liveness(liveness)
    try:
        start = arguments.parse(sys.argv[1:] if argv is None else argv)
        runtime = manifest.load(start.runtime_manifest)
    except (arguments.ArgumentError, manifest.ManifestError) as error:
        note(str(error))
        return 2
    try:
        scratch.start(start.app_data_root)
    except (OSError, scratch.ScratchError) as error:
        # Operations that need scratch space refuse; nothing goes elsewhere.
        note("no scratch folder in the data root: %s" % (getattr(error, "strerror", None) or error))
    channel = Channel(sys.stdout.buffer)
    try:
        channel.send(ready.ready_event(runtime, start.transcript_model_receipt, start.speaker_only))
        serve(sys.stdin.buffer, channel, Context(start, runtime, channel))
    except BrokenPipeError:
        pass
    return 0


if __name__ == "__main__":
    lifecycle.shutdown(main())
