"""speaker.suggest {"meeting_id", "microphone_audio_sha256", "source_transcript_sha256"}:
anonymous speaker clusters of a meeting's microphone recording.

Only a speaker-only worker runs it, with the diarizer and its model given at
start. The record's current transcript and microphone recording must still be
the ones named (their files hashed afresh). drumlin's segments become the
review set "speaker-diarization-suggestion/1": speakers renamed "cluster-1"
... in order of first appearance, and for every presented microphone turn
("Me", not withheld) the seconds each cluster speaks within it. The set is
written beside the meeting's files first and then linked into
speaker-suggestions/<sha256>.json, so the directory only ever holds
complete sets.

The answer is {"status": "suggestions-ready"}, or another status with a
"reason" sentence; a request that cannot be carried out at all is refused.
"""

import hashlib
import json
import math
import os
import stat
import subprocess
import wave

from .. import lifecycle, nofollow, scratch
from ..protocol import RUNTIME_MISSING, failure, is_uuid, success

MEETING_MAX_BYTES = 1024 * 1024
TRANSCRIPT_MAX_BYTES = 16 * 1024 * 1024
OUTPUT_MAX_BYTES = 8 * 1024 * 1024
SUGGESTIONS_DIR = "speaker-suggestions"
MAX_SETS = 16
MAX_CLUSTERS = 8
MAX_INTERVALS = 50000
MAX_DURATION = 86400.0
DIARIZER_BOUND_SECONDS = 840
DIARIZER_ARGS = ["--device", "cpu", "--preset", "v3-offline", "--format", "json"]
ARGUMENT_KEYS = {"meeting_id", "microphone_audio_sha256", "source_transcript_sha256"}

SOURCE_CHANGED = "The transcript or the microphone recording changed before speaker analysis could run."
DIARIZER_FAILED = "The local speaker-analysis runtime could not analyze this recording."
TOO_MANY_SPEAKERS = "More speakers were heard than speaker suggestions can show."
REVIEW_LIMIT = "This meeting already keeps as many speaker reviews as it can."


class SuggestError(Exception):
    pass


class Declined(Exception):
    """Ends the request with a status and a reason sentence."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


_files = nofollow.Reader(SuggestError)


def _reference(artifacts, name):
    reference = artifacts.get(name)
    if not isinstance(reference, dict):
        raise Declined("source-changed", SOURCE_CHANGED)
    relative, sha = reference.get("relative_path"), reference.get("sha256")
    if not nofollow.plain_relative(relative) or not isinstance(sha, str):
        raise SuggestError("artifact reference is invalid")
    return relative, sha


def _read_json(dir_fd, relative, limit):
    try:
        return json.loads(_files.read_capped(dir_fd, relative, limit).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise SuggestError("document is unreadable") from error


def _presented_microphone_turns(meeting_fd, transcript_relative, transcript_bytes):
    """(source index, start, end) of every turn the reader shows as "Me"."""
    try:
        document = json.loads(transcript_bytes.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise SuggestError("transcript is unreadable") from error
    restored = set()
    if isinstance(document, dict) and document.get("schema") == "transcript-view/1":
        base = document.get("base_transcript_sha256")
        indices = document.get("restored_source_turn_indices")
        if not isinstance(base, str) or len(base) != 64 or not isinstance(indices, list):
            raise SuggestError("transcript view is invalid")
        restored = {i for i in indices if isinstance(i, int)}
        directory = transcript_relative.rsplit("/", 1)[0]
        document = _read_json(meeting_fd, directory + "/" + base + ".json", TRANSCRIPT_MAX_BYTES)
    if not isinstance(document, dict) or not isinstance(document.get("turns"), list):
        raise SuggestError("transcript is invalid")
    if document.get("attribution") != "channel":
        return []
    turns = []
    for index, turn in enumerate(document["turns"]):
        if not isinstance(turn, dict) or turn.get("speaker") != "Me":
            continue
        if turn.get("gated") is True and index not in restored:
            continue
        start, end = turn.get("start"), turn.get("end")
        if isinstance(start, (int, float)) and isinstance(end, (int, float)):
            turns.append((index, float(start), float(end)))
    return turns


def _duration(meeting_fd, relative):
    fd = _files.open_regular(meeting_fd, relative)
    try:
        with os.fdopen(os.dup(fd), "rb") as stream, wave.open(stream) as audio:
            frames, rate = audio.getnframes(), audio.getframerate()
    except (wave.Error, EOFError) as error:
        raise SuggestError("microphone recording is not a WAV file") from error
    finally:
        os.close(fd)
    if rate <= 0:
        raise SuggestError("microphone recording has no rate")
    return frames / rate


def _diarize(executable, model, audio_path):
    argv = [executable, "diarize", audio_path, "--model", model] + DIARIZER_ARGS
    with open(os.devnull, "wb") as null:
        # The diarizer holds the scratch folder's lock while it runs, and finds it as TMPDIR.
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=null, close_fds=True,
                                   pass_fds=scratch.inherited_fds())
    lifecycle.track(process)
    try:
        output, _ = process.communicate(timeout=DIARIZER_BOUND_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise Declined("diarizer-failed", DIARIZER_FAILED)
    finally:
        lifecycle.untrack(process)
    if process.returncode != 0 or len(output) > OUTPUT_MAX_BYTES:
        raise Declined("diarizer-failed", DIARIZER_FAILED)
    return output


def _intervals(output, duration):
    """drumlin's segments as (start, end, cluster), clusters by first appearance."""
    try:
        segments = json.loads(output.decode("utf-8"))["segments"]
    except (UnicodeDecodeError, ValueError, KeyError, TypeError) as error:
        raise Declined("diarizer-failed", DIARIZER_FAILED) from error
    if not isinstance(segments, list):
        raise Declined("diarizer-failed", DIARIZER_FAILED)
    names = {}
    intervals = []
    for segment in segments:
        if not isinstance(segment, dict):
            raise Declined("diarizer-failed", DIARIZER_FAILED)
        start, end, speaker = segment.get("start"), segment.get("end"), segment.get("speaker")
        if not isinstance(start, (int, float)) or not isinstance(end, (int, float)) or not isinstance(speaker, str):
            raise Declined("diarizer-failed", DIARIZER_FAILED)
        start, end = max(0.0, float(start)), min(duration, float(end))
        if not (math.isfinite(start) and math.isfinite(end) and start < end):
            continue
        if speaker not in names:
            names[speaker] = "cluster-%d" % (len(names) + 1)
        intervals.append((start, end, names[speaker]))
    if len(names) > MAX_CLUSTERS or len(intervals) > MAX_INTERVALS:
        raise Declined("too-many-speakers", TOO_MANY_SPEAKERS)
    return intervals, len(names)


def _union(ranges):
    total, current = 0.0, None
    for start, end in sorted(ranges):
        if current is None or start > current[1]:
            if current is not None:
                total += current[1] - current[0]
            current = [start, end]
        else:
            current[1] = max(current[1], end)
    if current is not None:
        total += current[1] - current[0]
    return total


def _presence(intervals, start, end):
    clipped = {}
    for a, b, cluster in intervals:
        piece = (max(a, start), min(b, end))
        if piece[1] > piece[0]:
            clipped.setdefault(cluster, []).append(piece)
    return [{"cluster": c, "seconds": _union(r)} for c, r in sorted(clipped.items())]


def build_review_set(sources, duration, intervals, clusters, turns):
    return {
        "schema": "speaker-diarization-suggestion/1",
        "status": "review-required" if clusters else "no-speakers",
        "source": sources,
        "duration_seconds": duration,
        "anonymous_cluster_count": clusters,
        "intervals": [{"start": a, "end": b, "cluster": c} for a, b, c in intervals],
        "mic_turn_suggestions": [
            {"source_turn_index": index, "speaker_presence": _presence(intervals, start, end)}
            for index, start, end in turns
        ],
    }


def _store(meeting_fd, data):
    """Links the set into speaker-suggestions/ under its digest."""
    try:
        os.mkdir(SUGGESTIONS_DIR, 0o700, dir_fd=meeting_fd)
    except FileExistsError:
        pass
    except OSError as error:
        raise SuggestError("suggestions directory is unavailable") from error
    dir_fd = _files.open_dir(meeting_fd, SUGGESTIONS_DIR)
    try:
        if stat.S_IMODE(os.fstat(dir_fd).st_mode) != 0o700:
            os.fchmod(dir_fd, 0o700)
        name = hashlib.sha256(data).hexdigest() + ".json"
        present = os.listdir(dir_fd)
        if name in present:
            return
        if len(present) >= MAX_SETS:
            raise Declined("review-limit", REVIEW_LIMIT)
        try:
            nofollow.write_new_private(dir_fd, name, data)
        except FileExistsError:
            pass
    finally:
        os.close(dir_fd)


def suggest(arguments, context):
    root = context.arguments.app_data_root
    meeting_id = arguments["meeting_id"]
    with _files.meeting_dir(root, meeting_id) as meeting_fd:
        record = _read_json(meeting_fd, "meeting.json", MEETING_MAX_BYTES)
        artifacts = record.get("artifacts") if isinstance(record, dict) else None
        retention = record.get("retention") if isinstance(record, dict) else None
        if not isinstance(artifacts, dict) or not isinstance(retention, dict):
            raise SuggestError("meeting record is invalid")
        if retention.get("state") != "retained":
            raise Declined("source-changed", SOURCE_CHANGED)
        transcript_relative, transcript_sha = _reference(artifacts, "current_transcript")
        mic_relative, mic_sha = _reference(artifacts, "microphone_audio")
        if transcript_sha != arguments["source_transcript_sha256"] or mic_sha != arguments["microphone_audio_sha256"]:
            raise Declined("source-changed", SOURCE_CHANGED)
        transcript_bytes = _files.read_capped(meeting_fd, transcript_relative, TRANSCRIPT_MAX_BYTES)
        if hashlib.sha256(transcript_bytes).hexdigest() != transcript_sha:
            raise Declined("source-changed", SOURCE_CHANGED)
        if _files.sha256(meeting_fd, mic_relative) != mic_sha:
            raise Declined("source-changed", SOURCE_CHANGED)
        turns = _presented_microphone_turns(meeting_fd, transcript_relative, transcript_bytes)
        duration = _duration(meeting_fd, mic_relative)
        if not (0 < duration <= MAX_DURATION):
            raise Declined("diarizer-failed", DIARIZER_FAILED)

        executable = context.arguments.diarizer_executable
        model = context.arguments.diarizer_model
        output = _diarize(executable, model, os.path.join(root, "meetings", meeting_id, mic_relative))
        intervals, clusters = _intervals(output, duration)
        sources = {
            "transcript_sha256": transcript_sha,
            "microphone_audio_sha256": mic_sha,
            "diarizer_executable_sha256": nofollow.sha256_rest_of_path(executable),
            "diarizer_model_sha256": nofollow.sha256_rest_of_path(model),
            "diarizer_output_sha256": hashlib.sha256(output).hexdigest(),
        }
        document = build_review_set(sources, duration, intervals, clusters, turns)
        data = json.dumps(document, indent=2, ensure_ascii=False).encode("utf-8")
        if len(data) > OUTPUT_MAX_BYTES:
            raise Declined("too-many-speakers", TOO_MANY_SPEAKERS)
        _store(meeting_fd, data)


def handle(request, context):
    arguments = request.arguments
    if (
        not context.arguments.speaker_only
        or not isinstance(arguments, dict)
        or set(arguments) != ARGUMENT_KEYS
        or not all(isinstance(arguments[key], str) for key in ARGUMENT_KEYS)
        or not is_uuid(arguments["meeting_id"])
    ):
        return failure(RUNTIME_MISSING, recoverable=False)
    try:
        suggest(arguments, context)
    except Declined as declined:
        return success({"status": declined.status, "reason": declined.reason})
    except (SuggestError, OSError):
        return failure(RUNTIME_MISSING, recoverable=True)
    return success({"status": "suggestions-ready"})
