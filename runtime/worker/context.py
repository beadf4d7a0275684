"""What every operation is given: the start arguments, the runtime manifest
as read at start-up, and the output channel (for progress events)."""

from dataclasses import dataclass

from .arguments import StartArguments
from .manifest import Manifest
from .protocol import Channel


@dataclass(frozen=True)
class Context:
    arguments: StartArguments
    manifest: Manifest
    channel: Channel
