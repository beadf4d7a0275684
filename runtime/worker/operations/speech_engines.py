"""The two speech engines behind "transcript.create".

Both answer a list of utterances, {"start", "end", "text"} with times in
seconds from the start of the file, for one 16 kHz mono WAV segment.

- "whisper": the pocketsphinx recogniser (worker.operations.recognize, one
  process a request that forks a decoder a segment) with the installed speech
  model. The model's install
  receipt names its two files; both must still hash to the receipt's digests.
  The config file names the acoustic model directory, the language model and
  the dictionary. When the weights archive carries those files, they are
  taken from it; otherwise (the bundled catalog, whose weights hold decoder
  settings only) from the speech model the runtime manifest bundles, each
  file checked against its manifest digest. Without a receipt the bundled
  model is used as it stands.
- "apple-native": the speech helper, `voxlet --serve` (one process a
  request that forks a transcription a segment; `voxlet --transcribe` once a
  segment is the older road, kept for callers that want one run), checked
  against the digest the runtime manifest pins for it.

Every child process runs with standard error on the null device and is
tracked, so the worker's shutdown ends it. Copies of speech, the answers
and unpacked model files go to the worker's scratch folder in the data root
(worker.scratch), which every child inherits the lock of.
"""

import array
import json
import os
import queue
import select
import shutil
import stat
import subprocess
import sys
import threading
import time
import warnings
import wave
import zipfile

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import audioop  # C-speed level measurement; deprecated, still in Debian's Python 3.11

from .. import lifecycle, nofollow, scratch, strict_json
from ..nofollow import plain_relative

CHUNK = 1024 * 1024
RECEIPT_MAX_BYTES = 32768
CONFIG_MAX_BYTES = 65536
RECORD_MAX_BYTES = 16 * 1024 * 1024
OUTPUT_MAX_BYTES = 64 * 1024 * 1024
INSTALL_RECEIPT_SCHEMA = "murlo-model-install/1"
PROGRESS_INTERVAL = 1.0


class EngineError(Exception):
    pass


def _scratch_directory(prefix):
    try:
        return scratch.make_directory(prefix)
    except (OSError, scratch.ScratchError) as error:
        raise EngineError("no scratch space") from error


def _sha256_fd(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    digest = nofollow.sha256_rest(fd)
    os.lseek(fd, 0, os.SEEK_SET)
    return digest


def _open_regular(path):
    """A descriptor of a regular file that is not a symbolic link."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        raise EngineError("file is unavailable") from error
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise EngineError("file is not a regular file")
    return fd


def _checked_file(path, sha256, size=None):
    """Opens `path` and checks its size and digest; returns the descriptor."""
    fd = _open_regular(path)
    try:
        if size is not None and os.fstat(fd).st_size != size:
            raise EngineError("file size changed")
        if _sha256_fd(fd) != sha256.lower():
            raise EngineError("file digest changed")
    except BaseException:
        os.close(fd)
        raise
    return fd


_read_fd = nofollow.Reader(EngineError).read_fd
_unique_keys = strict_json.unique_keys(EngineError)


def _json(data):
    try:
        return json.loads(data.decode("utf-8"), object_pairs_hook=_unique_keys)
    except (UnicodeDecodeError, ValueError) as error:
        raise EngineError("document is not JSON") from error


def _read_json(path, limit):
    """The JSON document in a regular file of at most `limit` bytes."""
    fd = _open_regular(path)
    try:
        return _json(_read_fd(fd, limit))
    finally:
        os.close(fd)


def _manifest_document(manifest_path):
    document = _read_json(manifest_path, CONFIG_MAX_BYTES * 4)
    if not isinstance(document, dict):
        raise EngineError("runtime manifest is malformed")
    return document, os.path.dirname(os.path.realpath(manifest_path))


def _manifest_entry(document, directory, name):
    entry = document.get(name)
    if not isinstance(entry, dict) or not plain_relative(entry.get("path")) or not isinstance(entry.get("sha256"), str):
        raise EngineError("runtime manifest names no " + name)
    return os.path.join(directory, entry["path"]), entry["sha256"]


# --- Speech regions, utterances and segments -------------------------------------
#
# A leg is read in blocks, never whole: a first pass measures the level of every
# 10 ms frame (two bytes a frame, about 700 KB an hour), and the speech regions
# come from those levels. Each region is cut into utterances at its short
# pauses, and the recogniser decodes every utterance as a whole of its own
# (its own cepstral mean, no state carried over from the utterance before), so
# what an utterance gives depends on its audio alone. Utterances, back to back,
# fall into segments of at least a minimum of audio, which end only at a pause;
# a pool of recognisers decodes the segments of both legs side by side and the
# results are merged in time order. However the utterances are shared out, the
# words and times are exactly those of one recogniser going through every
# utterance of the leg in turn.

FRAME_SAMPLES = 160  # 10 ms at 16 kHz
FRAME_BYTES = FRAME_SAMPLES * 2
REGION_PAD_FRAMES = 30
REGION_GAP_FRAMES = 60
MIN_LEVEL = 32
# A pause this long ends an utterance (cut in its middle).
UTTERANCE_QUIET_FRAMES = 30
# Speech this long without such a pause is cut at its quietest frame, which
# bounds what one decoder holds at once; a segment never ends at such a cut.
UTTERANCE_MAX_FRAMES = 30 * 100
# A segment holds at least this much audio before a pause may end it.
SEGMENT_FRAMES = 60 * 100
READ_FRAMES = 100  # frames per read: one second


def _open_leg(wav_path):
    try:
        audio = wave.open(wav_path, "rb")
    except (OSError, EOFError, wave.Error) as error:
        raise EngineError("audio is unreadable") from error
    if audio.getnchannels() != 1 or audio.getsampwidth() != 2 or audio.getframerate() != 16000:
        audio.close()
        raise EngineError("audio is not 16 kHz mono 16-bit PCM")
    return audio


def frame_levels(wav_path):
    """The level of every 10 ms frame of a leg (the last one may be shorter)."""
    levels = array.array("H")
    with _open_leg(wav_path) as audio:
        while True:
            block = audio.readframes(FRAME_SAMPLES * READ_FRAMES)
            if not block:
                break
            levels.extend(audioop.rms(block[i : i + FRAME_BYTES], 2) for i in range(0, len(block), FRAME_BYTES))
    return levels


def _speech_regions(levels):
    """(floor, [(start, end)]) in frames: frames whose level is above a floor
    relative to the loudest frame, padded and merged."""
    if not levels:
        return 0, []
    floor = max(MIN_LEVEL, max(levels) // 50)
    regions = []
    for index, level in enumerate(levels):
        if level < floor:
            continue
        start, end = max(0, index - REGION_PAD_FRAMES), min(len(levels), index + 1 + REGION_PAD_FRAMES)
        if regions and start <= regions[-1][1] + REGION_GAP_FRAMES:
            regions[-1][1] = max(regions[-1][1], end)
        else:
            regions.append([start, end])
    return floor, [(a, b) for a, b in regions]


def _quiet_cuts(levels, floor, start, end, quiet_frames):
    """Frames inside [start, end) in the middle of a quiet run of at least
    `quiet_frames` that ends in a louder frame. A region's leading padding is
    such a run: the quiet half of it cut off on its own, the next utterance
    is heard better (5.8% against 7.9% of words wrong on a minute of flite
    speech)."""
    cuts, run = [], None
    for index in range(start, end):
        if levels[index] < floor:
            if run is None:
                run = index
        else:
            if run is not None and index - run >= quiet_frames:
                cuts.append((run + index) // 2)
            run = None
    return cuts


def _region_utterances(levels, floor, start, end):
    """A region as (start, end, ends_in_quiet) utterances in frames: cut in the
    middle of every pause of UTTERANCE_QUIET_FRAMES, and at the quietest frame
    of speech that runs on longer than UTTERANCE_MAX_FRAMES without one."""
    pieces, at = [], start
    for cut in _quiet_cuts(levels, floor, start, end, UTTERANCE_QUIET_FRAMES) + [end]:
        while cut - at > UTTERANCE_MAX_FRAMES:
            window = range(at + UTTERANCE_MAX_FRAMES // 2, at + UTTERANCE_MAX_FRAMES)
            forced = min(window, key=lambda index: levels[index])
            pieces.append((at, forced, False))
            at = forced
        pieces.append((at, cut, True))
        at = cut
    return pieces


def plan_segments(levels):
    """The speech of a leg as segments, each a list of (start, end) frame
    utterances in time order that tile the speech regions. A segment ends at
    a region's end or at a pause inside a region, once it holds SEGMENT_FRAMES."""
    floor, regions = _speech_regions(levels)
    segments, current, length = [], [], 0
    for start, end in regions:
        for first, last, in_quiet in _region_utterances(levels, floor, start, end):
            current.append((first, last))
            length += last - first
            if in_quiet and length >= SEGMENT_FRAMES:
                segments.append(current)
                current, length = [], 0
    if current:
        segments.append(current)
    return segments


def plan_legs(wav_paths):
    """The speech segments of each leg, as recognition plans them."""
    return [plan_segments(frame_levels(path)) for path in wav_paths]


def _frames(segment):
    return sum(end - start for start, end in segment)


class ChunkAudio:
    """Segments written as one WAV, copied from the leg in blocks, without
    the silence between speech regions. Times the recogniser gives from the
    start of a segment, or of an utterance, map back to the leg."""

    def __init__(self, wav_path, segments, target):
        self.path = target
        self.offsets = []  # sample offset of each segment in the copy
        self.spans = []  # per segment: (copy start, original start, length) in seconds from the segment start
        self.pieces = []  # per segment: sample offsets of its utterances from the segment start
        at = 0
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with _open_leg(wav_path) as source, os.fdopen(fd, "wb") as out, wave.open(out, "wb") as audio:
            audio.setnchannels(1)
            audio.setsampwidth(2)
            audio.setframerate(16000)
            total = source.getnframes()
            for segment in segments:
                self.offsets.append(at)
                spans, pieces, inside = [], [], 0
                for start, end in segment:
                    pieces.append(inside)
                    first, last = start * FRAME_SAMPLES, min(end * FRAME_SAMPLES, total)
                    source.setpos(first)
                    left = last - first
                    while left > 0:
                        block = source.readframes(min(left, FRAME_SAMPLES * READ_FRAMES))
                        if not block:
                            raise EngineError("audio changed while it was read")
                        audio.writeframes(block)
                        left -= len(block) // 2
                    spans.append((inside / 16000.0, first / 16000.0, (last - first) / 16000.0))
                    inside += last - first
                self.spans.append(spans)
                self.pieces.append(pieces)
                at += inside

    @staticmethod
    def _original_time(spans, seconds):
        for copy_start, original_start, length in spans:
            if seconds <= copy_start + length:
                return round(original_start + max(0.0, seconds - copy_start), 2)
        if not spans:
            return 0.0
        copy_start, original_start, length = spans[-1]
        return round(original_start + length, 2)

    def map_pieces(self, found):
        """The recogniser's per-utterance answers (one list each, times from
        the utterance's start) of a one-segment copy as one list in leg times."""
        if len(self.spans) != 1 or not isinstance(found, list) or len(found) != len(self.spans[0]):
            raise EngineError("recogniser answer is malformed")
        out = []
        for (_, original_start, length), utterances in zip(self.spans[0], found):
            for u in _utterances(utterances):
                start = round(original_start + min(u["start"], length), 2)
                end = round(original_start + min(u["end"], length), 2)
                out.append({"start": start, "end": max(end, start), "text": u["text"]})
        return out

    def map(self, found):
        """The recogniser's per-segment utterances as one list in leg times."""
        if len(found) != len(self.spans):
            raise EngineError("recogniser answer is malformed")
        out = []
        for spans, utterances in zip(self.spans, found):
            for u in utterances:
                start = self._original_time(spans, u["start"])
                out.append({"start": start, "end": max(self._original_time(spans, u["end"]), start), "text": u["text"]})
        return out


def pool_size():
    """Recognisers that may run at once: the cores this process may use."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, cores)


ANSWER_MAX_BYTES = 16 * 1024 * 1024


def recognize_legs(recognizer, wav_paths, workers, plans=None):
    """Decodes the speech of every leg, segment by segment, through
    `recognizer` (ServedRecognizer, ServedVoxlet or ThreadedRecognizer) with up to `workers`
    segments at once; both legs share the pool, their segments interleaved.
    Each segment is copied into a scratch file just before it is handed over
    and removed once answered, so scratch space and memory stay bounded.
    Answers each leg's utterances in leg times, in time order. `plans`, when
    given, are the legs' segments as plan_segments made them earlier."""
    if plans is None:
        plans = plan_legs(wav_paths)
    results = [[None] * len(plan) for plan in plans]
    jobs = []
    for index in range(max((len(plan) for plan in plans), default=0)):
        for leg, plan in enumerate(plans):
            if index < len(plan):
                jobs.append((leg, index))
    if not jobs:
        return [[] for _ in wav_paths]
    scratch_dir = _scratch_directory("legs-")
    outstanding = {}
    try:
        workers = recognizer.start(workers)
        next_job = 0
        while next_job < len(jobs) or outstanding:
            # One segment ready beyond the pool, so no decoder waits for a copy.
            while next_job < len(jobs) and len(outstanding) <= workers:
                leg, index = jobs[next_job]
                name = os.path.join(scratch_dir, "%d-%d" % (leg, index))
                try:
                    chunk = ChunkAudio(wav_paths[leg], [plans[leg][index]], name + ".wav")
                except (wave.Error, EOFError) as error:  # the leg changed since its levels were read
                    raise EngineError("audio changed while it was read") from error
                recognizer.submit(chunk.path, chunk.pieces[0], name + ".json")
                outstanding[name + ".json"] = (leg, index, chunk)
                next_job += 1
            out, ok = recognizer.next_done()
            if out not in outstanding:
                raise EngineError("recogniser answer is malformed")
            leg, index, chunk = outstanding.pop(out)
            os.unlink(chunk.path)
            if not ok:
                raise EngineError("recogniser failed")
            answer = _read_json(out, ANSWER_MAX_BYTES)
            os.unlink(out)
            if isinstance(answer, dict) and "pieces" in answer:
                results[leg][index] = chunk.map_pieces(answer["pieces"])
            elif isinstance(answer, dict) and "schema" in answer:
                # The speech helper's own record of the segment (ServedVoxlet).
                results[leg][index] = chunk.map_pieces(record_pieces(answer, chunk.pieces[0]))
            else:
                found = answer.get("utterances") if isinstance(answer, dict) else None
                results[leg][index] = chunk.map([_utterances(found)])
    finally:
        recognizer.close()
        shutil.rmtree(scratch_dir, ignore_errors=True)
    return [[u for segment in leg for u in segment] for leg in results]


class _ServedProcess:
    """A recogniser process serving the whole request: one JSON request a line
    on its standard input, one {"out", "ok"} line on its standard output once
    that segment's answer is in "out"."""

    def __init__(self, progress):
        self._progress = progress
        self._process = None
        self._pending = b""

    def _spawn(self, argv, cwd=None):
        with open(os.devnull, "wb") as null:
            self._process = subprocess.Popen(
                argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=null, cwd=cwd, close_fds=True,
                pass_fds=scratch.inherited_fds(),
            )
        lifecycle.track(self._process)

    def _request(self, request):
        try:
            self._process.stdin.write((json.dumps(request) + "\n").encode("utf-8"))
            self._process.stdin.flush()
        except OSError as error:
            raise EngineError("recogniser failed") from error

    def next_done(self):
        fd = self._process.stdout.fileno()
        while b"\n" not in self._pending:
            ready, _, _ = select.select([fd], [], [], PROGRESS_INTERVAL)
            if not ready:
                self._progress()
                continue
            data = os.read(fd, 65536)
            if not data:
                raise EngineError("recogniser failed")
            self._pending += data
            if len(self._pending) > OUTPUT_MAX_BYTES:
                raise EngineError("recogniser output is too large")
        line, self._pending = self._pending.split(b"\n", 1)
        answer = _json(line)
        if not isinstance(answer, dict) or not isinstance(answer.get("out"), str) or not isinstance(answer.get("ok"), bool):
            raise EngineError("recogniser answer is malformed")
        self._progress()
        return answer["out"], answer["ok"]

    def close(self):
        process, self._process = self._process, None
        if process is None:
            return
        try:
            process.stdin.close()
        except OSError:
            pass
        try:
            process.wait(timeout=PROGRESS_INTERVAL)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            lifecycle.untrack(process)


class ServedRecognizer(_ServedProcess):
    """One pocketsphinx process for the request (worker.operations.recognize
    --serve): the model is loaded once and every segment is decoded in a child
    forked from it, so the model's memory is shared by the whole pool."""

    def __init__(self, model, progress, decoder_settings=()):
        super().__init__(progress)
        self._model = model
        self._decoder_settings = list(decoder_settings)

    def start(self, workers):
        package_parent = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        argv = [sys.executable, "-E", "-s", "-B", "-m", "worker.operations.recognize",
                "--hmm", self._model.hmm, "--lm", self._model.lm, "--dict", self._model.dictionary,
                "--serve", "--workers", str(workers)] + self._decoder_settings
        self._spawn(argv, package_parent)
        return workers

    def submit(self, audio, pieces, out):
        self._request({"audio": audio, "pieces": pieces, "out": out})


# The speech helper serves at most this many transcriptions at once.
HELPER_WORKERS_MAX = 64


class ServedVoxlet(_ServedProcess):
    """One speech helper for the request (`voxlet --serve`): it builds its
    model once and transcribes every segment in a process forked from it, so
    the pool shares one model, as with the other engine, and no segment pays
    for building it. Each segment's answer is the helper's own
    "speech-engine-result/1" record, which recognize_legs reads."""

    def __init__(self, helper, locale, progress):
        super().__init__(progress)
        self._helper, self._locale = helper, locale

    def start(self, workers):
        workers = max(1, min(workers, HELPER_WORKERS_MAX))
        self._spawn([self._helper, "--serve", "--locale", self._locale, "--workers", str(workers)])
        return workers

    def submit(self, audio, pieces, out):
        # The helper decodes each utterance of the segment on its own.
        self._request({"audio": audio, "out": out, "utterance_offsets": list(pieces)})


# Runs of the speech helper at once, whatever the pool, when it is run once a
# segment: each run loads its own copy of the recogniser's model (about
# 110 MB, nearly all of it built in memory from the model files, so runs
# cannot share it). Four runs took the road to about 500 MB. ServedVoxlet's
# forked transcriptions share one model and need no such bound.
HELPER_RUNS_MAX = 3


class ThreadedRecognizer:
    """A recogniser program run once a segment (`recognize(path, pieces)`
    answers one list of utterances for each piece, the pieces starting at the
    given sample offsets, times from each piece's start), up to the pool's
    size at once but never more than `max_runs`, each from its own thread."""

    def __init__(self, recognize, progress, max_runs=HELPER_RUNS_MAX):
        self._recognize, self._progress = recognize, progress
        self._max_runs = max(1, max_runs)
        self._slots = threading.Semaphore(self._max_runs)
        self._done = queue.Queue()

    def start(self, workers):
        """The number of segments decoded at once."""
        runs = min(workers, self._max_runs)
        # A segment is handed over before a run is free for it (one waits
        # ready beyond the pool), so runs are counted here, not by the caller.
        self._slots = threading.Semaphore(runs)
        return runs

    def submit(self, audio, pieces, out):
        # The program decodes each utterance of the segment on its own, as the
        # other engine does: {"pieces": one list of utterances a piece, times
        # from the piece's start}.
        def run():
            ok = False
            try:
                with self._slots:
                    found = self._recognize(audio, pieces)
                data = json.dumps({"pieces": found}, ensure_ascii=False).encode("utf-8")
                fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
                with os.fdopen(fd, "wb") as stream:
                    stream.write(data)
                ok = True
            except Exception:  # reported as a failed segment
                ok = False
            finally:
                self._done.put((out, ok))

        threading.Thread(target=run, name="recognise-segment", daemon=True).start()

    def next_done(self):
        while True:
            try:
                out, ok = self._done.get(timeout=PROGRESS_INTERVAL)
            except queue.Empty:
                self._progress()
                continue
            self._progress()
            return out, ok

    def close(self):
        # Threads still running end with their child, which the worker's
        # shutdown ends; their answers are no longer read.
        pass


# --- Running children ---------------------------------------------------------


def run_child(argv, progress, cwd=None):
    """Runs `argv` to its end, calling `progress()` about once a second, and
    returns its standard output. A non-zero exit is an EngineError."""
    with open(os.devnull, "wb") as null:
        process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=null, cwd=cwd, close_fds=True,
            pass_fds=scratch.inherited_fds(),
        )
    lifecycle.track(process)
    try:
        while True:
            try:
                output, _ = process.communicate(timeout=PROGRESS_INTERVAL)
                break
            except subprocess.TimeoutExpired:
                progress()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        lifecycle.untrack(process)
    if process.returncode != 0:
        raise EngineError("recogniser failed")
    if len(output) > OUTPUT_MAX_BYTES:
        raise EngineError("recogniser output is too large")
    return output


def _utterances(value):
    if not isinstance(value, list):
        raise EngineError("recogniser answer is malformed")
    result = []
    for item in value:
        if not isinstance(item, dict):
            raise EngineError("recogniser answer is malformed")
        start, end, text = item.get("start"), item.get("end"), item.get("text")
        if isinstance(start, bool) or isinstance(end, bool) or not isinstance(start, (int, float)):
            raise EngineError("recogniser answer is malformed")
        if not isinstance(end, (int, float)) or not isinstance(text, str):
            raise EngineError("recogniser answer is malformed")
        start = max(0.0, float(start))
        end = max(start, float(end))
        if text.strip():
            result.append({"start": start, "end": end, "text": text.strip()})
    return result


# --- "whisper": pocketsphinx with the installed model ---------------------------


class PocketsphinxModel:
    """Paths of a verified acoustic model, language model and dictionary, in a
    private directory of their own when they came out of the weights archive."""

    def __init__(self, hmm, lm, dictionary, unpacked=None):
        self.hmm, self.lm, self.dictionary, self._unpacked = hmm, lm, dictionary, unpacked

    def close(self):
        if self._unpacked is not None:
            shutil.rmtree(self._unpacked, ignore_errors=True)
            self._unpacked = None


def _receipt_files(receipt_path):
    receipt = _read_json(receipt_path, RECEIPT_MAX_BYTES)
    if not isinstance(receipt, dict) or receipt.get("schema") != INSTALL_RECEIPT_SCHEMA:
        raise EngineError("model receipt is invalid")
    files = {}
    for entry in receipt.get("files") or []:
        if not isinstance(entry, dict):
            raise EngineError("model receipt is invalid")
        role, name, size, sha = entry.get("role"), entry.get("name"), entry.get("bytes"), entry.get("sha256")
        if role not in ("config", "weights") or role in files or "/" in str(name) or not plain_relative(name):
            raise EngineError("model receipt is invalid")
        if isinstance(size, bool) or not isinstance(size, int) or not isinstance(sha, str):
            raise EngineError("model receipt is invalid")
        files[role] = (os.path.join(os.path.dirname(receipt_path), name), size, sha)
    if set(files) != {"config", "weights"}:
        raise EngineError("model receipt is invalid")
    return files


def _bundled_model(manifest_path, names):
    """The bundled files the config names, each checked against its manifest digest."""
    document, directory = _manifest_document(manifest_path)
    entries = document.get("models")
    if not isinstance(entries, list) or not entries:
        raise EngineError("runtime manifest bundles no speech model")
    by_path = {}
    for raw in entries:
        if not isinstance(raw, dict) or not plain_relative(raw.get("path")) or not isinstance(raw.get("sha256"), str):
            raise EngineError("runtime manifest models are malformed")
        by_path[raw["path"]] = raw["sha256"]
    base = os.path.commonpath([os.path.dirname(p) for p in by_path]) if len(by_path) > 1 else os.path.dirname(next(iter(by_path)))
    hmm, lm, dictionary = names
    needed = [p for p in by_path if p.startswith(base + "/" + hmm + "/")]
    needed += [base + "/" + lm, base + "/" + dictionary]
    for relative in needed:
        if relative not in by_path:
            raise EngineError("bundled speech model lacks a file")
        os.close(_checked_file(os.path.join(directory, relative), by_path[relative]))
    root = os.path.join(directory, base)
    return PocketsphinxModel(os.path.join(root, hmm), os.path.join(root, lm), os.path.join(root, dictionary))


def _model_names(config):
    if not isinstance(config, dict) or config.get("engine") != "pocketsphinx":
        raise EngineError("model config is not a pocketsphinx config")
    names = (config.get("acoustic_model"), config.get("language_model"), config.get("dictionary"))
    if not all(plain_relative(name) for name in names):
        raise EngineError("model config names an unsafe file")
    return names


def _from_archive(weights_fd, names):
    """Extracts the named model files from the weights archive, or None when
    the archive does not carry them."""
    hmm, lm, dictionary = names
    with os.fdopen(os.dup(weights_fd), "rb") as stream:
        try:
            archive = zipfile.ZipFile(stream)
        except zipfile.BadZipFile as error:
            raise EngineError("model weights are not an archive") from error
        with archive:
            members = {info.filename: info for info in archive.infolist() if not info.is_dir()}
            hmm_members = [name for name in members if name.startswith(hmm + "/")]
            if not hmm_members or lm not in members or dictionary not in members:
                return None
            unpacked = _scratch_directory("speech-model-")
            try:
                for name in hmm_members + [lm, dictionary]:
                    if not plain_relative(name):
                        raise EngineError("model archive names an unsafe file")
                    target = os.path.join(unpacked, name)
                    os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
                    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
                    with os.fdopen(fd, "wb") as out, archive.open(members[name]) as source:
                        shutil.copyfileobj(source, out, CHUNK)
            except BaseException:
                shutil.rmtree(unpacked, ignore_errors=True)
                raise
    return PocketsphinxModel(
        os.path.join(unpacked, hmm), os.path.join(unpacked, lm), os.path.join(unpacked, dictionary), unpacked
    )


def whisper_model(receipt_path, manifest_path):
    """The verified pocketsphinx model of this worker (close() it after use)."""
    if receipt_path is None:
        return _bundled_model(manifest_path, ("en-us", "en-us.lm.bin", "cmudict-en-us.dict"))
    files = _receipt_files(receipt_path)
    config_path, config_size, config_sha = files["config"]
    fd = _checked_file(config_path, config_sha, config_size)
    try:
        names = _model_names(_json(_read_fd(fd, CONFIG_MAX_BYTES)))
    finally:
        os.close(fd)
    weights_path, weights_size, weights_sha = files["weights"]
    fd = _checked_file(weights_path, weights_sha, weights_size)
    try:
        model = _from_archive(fd, names)
    finally:
        os.close(fd)
    return model if model is not None else _bundled_model(manifest_path, names)


# --- "apple-native": the speech helper ------------------------------------------


def verified_voxlet(manifest_path):
    document, directory = _manifest_document(manifest_path)
    path, sha = _manifest_entry(document, directory, "voxlet")
    os.close(_checked_file(path, sha))
    return path


def _by_piece(utterances, pieces):
    """Utterances timed from the start of the file as one list a piece (the
    pieces start at the given sample offsets), times from the piece's start.
    An utterance belongs to the piece it starts in."""
    starts = [offset / 16000.0 for offset in pieces]
    found = [[] for _ in pieces]
    for u in utterances:
        index = 0
        while index + 1 < len(starts) and u["start"] >= starts[index + 1]:
            index += 1
        found[index].append({"start": u["start"] - starts[index], "end": u["end"] - starts[index], "text": u["text"]})
    return found


def recognize_voxlet(helper, wav_path, locale, progress, pieces=(0,)):
    """The utterances `voxlet --transcribe` hears in each piece of the file,
    one list a piece, times from the piece's start. voxlet is told where the
    pieces start and decodes each one alone, so a piece's words and times
    depend on its own audio only, as with the other engine."""
    pieces = list(pieces)
    record_dir = _scratch_directory("voxlet-")
    try:
        out = os.path.join(record_dir, "record.json")
        run_child([helper, "--transcribe", "--audio", wav_path, "--locale", locale, "--out", out,
                   "--utterance-offsets", ",".join(str(offset) for offset in pieces)], progress)
        record = _read_json(out, RECORD_MAX_BYTES)
    finally:
        shutil.rmtree(record_dir, ignore_errors=True)
    return record_pieces(record, pieces)


def record_pieces(record, pieces):
    """The utterances of a speech helper's record of a file whose pieces
    start at the given sample offsets: one list a piece, times from the
    piece's start."""
    if not isinstance(record, dict) or record.get("schema") != "speech-engine-result/1" or record.get("status") != "ok":
        raise EngineError("speech helper did not transcribe")
    runs = record.get("runs")
    if not isinstance(runs, list) or not runs or not isinstance(runs[0], dict):
        raise EngineError("speech helper answer is malformed")
    return _by_piece(_utterances(runs[0].get("utterances")), list(pieces))


class Progress:
    """Calls `send()` at once and then at most once a second, from any of the
    threads that wait for recognisers."""

    def __init__(self, send):
        self._send = send
        self._last = None
        self._lock = threading.Lock()

    def __call__(self):
        with self._lock:
            now = time.monotonic()
            if self._last is None or now - self._last >= PROGRESS_INTERVAL:
                self._last = now
                self._send()


def recognize_meeting(arguments, wav_paths, plans, progress, decoder_settings=()):
    """The utterances of both legs, heard by the engine this worker was
    started for (`arguments` are the worker's own); `decoder_settings` go to
    the pocketsphinx recogniser only."""
    if arguments.transcription_engine == "apple-native":
        helper = verified_voxlet(arguments.runtime_manifest)
        locale = arguments.speech_locale
        recognizer = ServedVoxlet(helper, locale, progress)
        return recognize_legs(recognizer, wav_paths, pool_size(), plans)
    model = whisper_model(arguments.transcript_model_receipt, arguments.runtime_manifest)
    try:
        recognizer = ServedRecognizer(model, progress, decoder_settings)
        return recognize_legs(recognizer, wav_paths, pool_size(), plans)
    finally:
        model.close()
