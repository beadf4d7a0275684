"""The gate that withholds operator turns a listener would not have heard as
the operator.

A "Me" turn whose level is far below the microphone's usual speaking level is
most likely someone else near the microphone (a quieter second voice) or the
far side leaking in, not the operator. The rule is deterministic:

- each "Me" turn's level is the RMS of the microphone samples inside the
  turn, in dB relative to full scale (-120 dB for a silent span);
- the leg's usual level is the median of those levels;
- with at least MIN_TURNS "Me" turns, a turn whose level lies more than
  QUIETER_BY_DB below that median is withheld: "gated" true, "gate_score" the
  level minus the median (negative, in dB, two decimals) and "gate_reason"
  REASON.

"Them" turns are never gated. With fewer turns nothing is withheld: there is
no usual level to compare with.
"""

import math
import statistics

MIN_TURNS = 3
QUIETER_BY_DB = 10.0
REASON = "much quieter than the rest of this channel"
SILENT_DB = -120.0
FRAMES_PER_SECOND = 100  # the leg's level frames are 10 ms


def turn_level(frame_levels, start, end):
    """dBFS of the frames covering [start, end) seconds (at least one frame)."""
    first = max(0, min(len(frame_levels), int(math.floor(start * FRAMES_PER_SECOND))))
    last = max(first + 1, min(len(frame_levels), int(math.ceil(end * FRAMES_PER_SECOND))))
    frames = frame_levels[first:last]
    if not frames:
        return SILENT_DB
    power = sum(level * level for level in frames) / len(frames)
    if power <= 0:
        return SILENT_DB
    return max(SILENT_DB, 10.0 * math.log10(power / (32768.0 * 32768.0)))


def gate_decisions(levels):
    """For each level in dBFS: None (kept) or (gate_score, gate_reason)."""
    if len(levels) < MIN_TURNS:
        return [None] * len(levels)
    median = statistics.median(levels)
    return [
        (round(level - median, 2), REASON) if level < median - QUIETER_BY_DB else None for level in levels
    ]
