"""The two speech engines behind "transcript.create".

Both answer a list of utterances, {"start", "end", "text"} with times in
seconds from the start of the file, for one 16 kHz mono WAV.

- "whisper": the pocketsphinx recogniser (worker.operations.recognize, run as
  its own process) with the installed speech model. The model's install
  receipt names its two files; both must still hash to the receipt's digests.
  The config file names the acoustic model directory, the language model and
  the dictionary. When the weights archive carries those files, they are
  taken from it; otherwise (the bundled catalog, whose weights hold decoder
  settings only) from the speech model the runtime manifest bundles, each
  file checked against its manifest digest. Without a receipt the bundled
  model is used as it stands.
- "apple-native": the speech helper, `voxlet --transcribe`, checked against
  the digest the runtime manifest pins for it.

Every child process runs with standard error on the null device and is
tracked, so the worker's shutdown ends it.
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import warnings
import wave
import zipfile

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import audioop  # C-speed level measurement; deprecated, still in Debian's Python 3.11

from .. import lifecycle, nofollow, strict_json

CHUNK = 1024 * 1024
RECEIPT_MAX_BYTES = 32768
CONFIG_MAX_BYTES = 65536
RECORD_MAX_BYTES = 16 * 1024 * 1024
OUTPUT_MAX_BYTES = 64 * 1024 * 1024
INSTALL_RECEIPT_SCHEMA = "murlo-model-install/1"
PROGRESS_INTERVAL = 1.0


class EngineError(Exception):
    pass


def _plain_relative(path):
    if not isinstance(path, str) or path in ("", ".", "..") or path.startswith("/") or "\0" in path:
        return False
    return all(piece not in ("", ".", "..") for piece in path.split("/"))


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


def _manifest_document(manifest_path):
    fd = _open_regular(manifest_path)
    try:
        document = _json(_read_fd(fd, CONFIG_MAX_BYTES * 4))
    finally:
        os.close(fd)
    if not isinstance(document, dict):
        raise EngineError("runtime manifest is malformed")
    return document, os.path.dirname(os.path.realpath(manifest_path))


def _manifest_entry(document, directory, name):
    entry = document.get(name)
    if not isinstance(entry, dict) or not _plain_relative(entry.get("path")) or not isinstance(entry.get("sha256"), str):
        raise EngineError("runtime manifest names no " + name)
    return os.path.join(directory, entry["path"]), entry["sha256"]


# --- Speech regions -------------------------------------------------------------

FRAME_SAMPLES = 160  # 10 ms at 16 kHz
REGION_PAD_FRAMES = 30
REGION_GAP_FRAMES = 60
MIN_LEVEL = 32


def _speech_regions(data):
    """(start, end) sample ranges that hold sound: frames whose level is above
    a floor relative to the loudest frame, padded and merged."""
    frame_bytes = FRAME_SAMPLES * 2
    levels = [audioop.rms(data[i : i + frame_bytes], 2) for i in range(0, len(data), frame_bytes)]
    if not levels:
        return []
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
    return [(a * FRAME_SAMPLES, b * FRAME_SAMPLES) for a, b in regions]


class CompactAudio:
    """A copy of a 16 kHz mono WAV that keeps only its speech regions, back to
    back, and maps times in the copy back to the original. Long stretches of
    digital silence (a quiet capture leg) throw the recogniser's running
    normalisation off; leaving them out keeps each leg's speech recognisable."""

    def __init__(self, wav_path, scratch):
        with wave.open(wav_path, "rb") as audio:
            if audio.getnchannels() != 1 or audio.getsampwidth() != 2 or audio.getframerate() != 16000:
                raise EngineError("audio is not 16 kHz mono 16-bit PCM")
            data = audio.readframes(audio.getnframes())
        self.spans = []  # (copy start, original start, length), in seconds
        pieces, at = [], 0
        for start, end in _speech_regions(data):
            pieces.append(data[start * 2 : end * 2])
            self.spans.append((at / 16000.0, start / 16000.0, (end - start) / 16000.0))
            at += end - start
        self.path = os.path.join(scratch, "speech.wav")
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "wb") as out, wave.open(out, "wb") as audio:
            audio.setnchannels(1)
            audio.setsampwidth(2)
            audio.setframerate(16000)
            audio.writeframes(b"".join(pieces))
        self.empty = not pieces

    def original_time(self, seconds):
        for copy_start, original_start, length in self.spans:
            if seconds <= copy_start + length:
                return round(original_start + max(0.0, seconds - copy_start), 2)
        if not self.spans:
            return 0.0
        copy_start, original_start, length = self.spans[-1]
        return round(original_start + length, 2)

    def map(self, utterances):
        return [
            {"start": self.original_time(u["start"]), "end": max(self.original_time(u["end"]), self.original_time(u["start"])), "text": u["text"]}
            for u in utterances
        ]


def recognize_leg(recognize, wav_path):
    """Runs `recognize(path)` on the speech of one leg, in original times."""
    scratch = tempfile.mkdtemp(prefix="murlo-leg-")
    try:
        compact = CompactAudio(wav_path, scratch)
        if compact.empty:
            return []
        return compact.map(recognize(compact.path))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# --- Running children ---------------------------------------------------------


def run_child(argv, progress, cwd=None):
    """Runs `argv` to its end, calling `progress()` about once a second, and
    returns its standard output. A non-zero exit is an EngineError."""
    with open(os.devnull, "wb") as null:
        process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=null, cwd=cwd, close_fds=True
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

    def __init__(self, hmm, lm, dictionary, scratch=None):
        self.hmm, self.lm, self.dictionary, self._scratch = hmm, lm, dictionary, scratch

    def close(self):
        if self._scratch is not None:
            shutil.rmtree(self._scratch, ignore_errors=True)
            self._scratch = None


def _receipt_files(receipt_path):
    fd = _open_regular(receipt_path)
    try:
        receipt = _json(_read_fd(fd, RECEIPT_MAX_BYTES))
    finally:
        os.close(fd)
    if not isinstance(receipt, dict) or receipt.get("schema") != INSTALL_RECEIPT_SCHEMA:
        raise EngineError("model receipt is invalid")
    files = {}
    for entry in receipt.get("files") or []:
        if not isinstance(entry, dict):
            raise EngineError("model receipt is invalid")
        role, name, size, sha = entry.get("role"), entry.get("name"), entry.get("bytes"), entry.get("sha256")
        if role not in ("config", "weights") or role in files or "/" in str(name) or not _plain_relative(name):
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
        if not isinstance(raw, dict) or not _plain_relative(raw.get("path")) or not isinstance(raw.get("sha256"), str):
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
    if not all(_plain_relative(name) for name in names):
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
            scratch = tempfile.mkdtemp(prefix="murlo-speech-model-")
            try:
                for name in hmm_members + [lm, dictionary]:
                    if not _plain_relative(name):
                        raise EngineError("model archive names an unsafe file")
                    target = os.path.join(scratch, name)
                    os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
                    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
                    with os.fdopen(fd, "wb") as out, archive.open(members[name]) as source:
                        shutil.copyfileobj(source, out, CHUNK)
            except BaseException:
                shutil.rmtree(scratch, ignore_errors=True)
                raise
    return PocketsphinxModel(
        os.path.join(scratch, hmm), os.path.join(scratch, lm), os.path.join(scratch, dictionary), scratch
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


def recognize_whisper(model, wav_path, progress):
    package_parent = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    argv = [sys.executable, "-E", "-s", "-B", "-m", "worker.operations.recognize",
            "--hmm", model.hmm, "--lm", model.lm, "--dict", model.dictionary, "--audio", wav_path]
    output = run_child(argv, progress, cwd=package_parent)
    answer = _json(output)
    if not isinstance(answer, dict):
        raise EngineError("recogniser answer is malformed")
    return _utterances(answer.get("utterances"))


# --- "apple-native": the speech helper ------------------------------------------


def verified_voxlet(manifest_path):
    document, directory = _manifest_document(manifest_path)
    path, sha = _manifest_entry(document, directory, "voxlet")
    os.close(_checked_file(path, sha))
    return path


def recognize_voxlet(helper, wav_path, locale, progress):
    scratch = tempfile.mkdtemp(prefix="murlo-voxlet-")
    try:
        out = os.path.join(scratch, "record.json")
        run_child([helper, "--transcribe", "--audio", wav_path, "--locale", locale, "--out", out], progress)
        fd = _open_regular(out)
        try:
            record = _json(_read_fd(fd, RECORD_MAX_BYTES))
        finally:
            os.close(fd)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if not isinstance(record, dict) or record.get("schema") != "speech-engine-result/1" or record.get("status") != "ok":
        raise EngineError("speech helper did not transcribe")
    runs = record.get("runs")
    if not isinstance(runs, list) or not runs or not isinstance(runs[0], dict):
        raise EngineError("speech helper answer is malformed")
    return _utterances(runs[0].get("utterances"))


class Progress:
    """Calls `send()` at once and then at most once a second."""

    def __init__(self, send):
        self._send = send
        self._last = None

    def __call__(self):
        now = time.monotonic()
        if self._last is None or now - self._last >= PROGRESS_INTERVAL:
            self._last = now
            self._send()
