"""The pocketsphinx recogniser, run as its own process:

    python3 -E -s -B -m worker.operations.recognize --hmm DIR --lm FILE --dict FILE --audio WAV
        [--pieces 0,OFFSET,...]
    python3 -E -s -B -m worker.operations.recognize --hmm DIR --lm FILE --dict FILE --serve --workers N

The file is decoded as pieces starting at the given sample offsets (one
piece, the whole file, by default), each as one whole utterance of its own.
It prints one JSON object on standard output, {"pieces": [[{"start", "end",
"text"}, ...], ...]}, one list per piece with times in seconds from the start
of that piece, and exits 0; anything else means failure. With --serve it
decodes many files in forked children (see serve()). The transcription
operation runs it with standard error on the null device: the recogniser and
its binding log freely there, and a worker's own standard error is strictly
budgeted.

A piece is one utterance: the transcription operation cuts a leg's speech into
pieces at short pauses (speech_engines.plan_segments), so the recogniser's own
end-of-speech detection is not used. What a piece gives depends on that piece
alone, so any split of a file's pieces among processes gives exactly what one
decoder gives going through them all.
"""

import argparse
import json
import os
import select
import sys
import wave

FRAME_RATE = 100.0  # pocketsphinx's default -frate
REAP_INTERVAL = 0.02  # seconds between checks for ended children
# Fillers and sentence marks carry no words.
_NOT_WORDS = ("<s>", "</s>", "<sil>")


def _word(text):
    if text in _NOT_WORDS or text.startswith("[") or text.startswith("++"):
        return None
    # Alternate pronunciations are spelled "word(2)".
    if text.endswith(")") and "(" in text:
        text = text[: text.index("(")]
    return text or None


def _utterance(decoder, duration):
    words, start, end = [], None, None
    for seg in decoder.seg():
        word = _word(seg.word)
        if word is None:
            continue
        seg_start = min(seg.start_frame / FRAME_RATE, duration)
        seg_end = min((seg.end_frame + 1) / FRAME_RATE, duration)
        start = seg_start if start is None else min(start, seg_start)
        end = seg_end if end is None else max(end, seg_end)
        words.append(word)
    if not words:
        return None
    return {"start": round(start, 2), "end": round(max(end, start), 2), "text": " ".join(words)}


def _decode_piece(decoder, data):
    """One piece as one whole utterance, in seconds from its start. The
    cepstral mean is the piece's own (batch), no frame is dropped and the
    stream starts anew (the front end's noise estimate with it), so nothing
    of an earlier piece reaches this one: a decoder that has decoded other
    pieces answers exactly what a fresh one does."""
    # A new stream: the front end's noise estimate starts afresh instead of
    # from what the pieces before it heard. (It also makes the 0.2 s of quiet
    # once decoded ahead of every piece for that purpose needless: the same
    # words and frames without it, for a sixth less CPU.)
    decoder.start_stream()
    decoder.start_utt()
    decoder.process_raw(data, False, True)
    decoder.end_utt()
    found = _utterance(decoder, len(data) / 2 / 16000.0)
    return [found] if found else []


def _decode_pieces(decoder, audio, offsets):
    """Utterances of each piece of the file (pieces start at the given sample
    offsets, the first at 0), one list a piece."""
    bounds = list(offsets) + [audio.getnframes()]
    if bounds[0] != 0 or any(a >= b for a, b in zip(bounds, bounds[1:])):
        raise ValueError("pieces are not increasing offsets inside the file")
    result = []
    for start, end in zip(bounds, bounds[1:]):
        audio.setpos(start)
        result.append(_decode_piece(decoder, audio.readframes(end - start)))
    return result


def _config(hmm, lm, dictionary, language_weight=None, beam=None):
    from pocketsphinx import Decoder  # Debian's python3-pocketsphinx

    config = Decoder.default_config()
    config.set_string("-hmm", hmm)
    config.set_string("-lm", lm)
    config.set_string("-dict", dictionary)
    config.set_string("-logfn", "/dev/null")
    # Every piece is normalised by its own cepstral mean and decoded frame by
    # frame, without the recogniser's own silence removal: its running mean and
    # its noise estimate would carry what one piece heard into the next, so a
    # piece's words would depend on where decoding started. This also keeps
    # frame numbers equal to time.
    config.set_string("-cmn", "batch")
    config.set_boolean("-remove_silence", False)
    # The search keeps the recogniser's own limits (beams, active HMMs), as
    # pocketsphinx_continuous does: a cap of 3000 active HMMs a frame saved a
    # quarter of the CPU but lost one word in a hundred on varied speech of
    # two voices (118 errors against 108 in 1,081 words).
    # A transcript retry decodes again with other weights, so it can hear
    # what the first pass missed.
    if language_weight is not None:
        config.set_float("-lw", language_weight)
    if beam is not None:
        config.set_float("-beam", beam)
    return Decoder, config


def _open_audio(audio_path):
    audio = wave.open(audio_path, "rb")
    if audio.getnchannels() != 1 or audio.getsampwidth() != 2 or audio.getframerate() != 16000:
        audio.close()
        raise ValueError("audio is not 16 kHz mono 16-bit PCM")
    return audio


def recognize(hmm, lm, dictionary, audio_path, pieces=(0,)):
    """Utterances of each piece of the file (pieces start at the given sample
    offsets, the first at 0), decoded one after the other by one decoder in
    one process: the one-pass result that any split of the pieces among
    decoders gives again."""
    Decoder, config = _config(hmm, lm, dictionary)
    decoder = Decoder(config)
    with _open_audio(audio_path) as audio:
        return _decode_pieces(decoder, audio, pieces)


def _kill_with_parent():
    """A forked decoder ends with the server that forked it."""
    try:
        import ctypes
        import signal

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _decode_to(decoder, audio_path, offsets, out_path):
    with _open_audio(audio_path) as audio:
        pieces = _decode_pieces(decoder, audio, offsets)
    data = json.dumps({"pieces": pieces}, ensure_ascii=False).encode("utf-8")
    fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(data)


def serve(hmm, lm, dictionary, workers, language_weight=None, beam=None):
    """Loads the model once, then decodes every file named on standard input
    ({"audio", "pieces", "out"} a line; "pieces" are the sample offsets where
    the file's pieces start, [0] by default) in a child forked from the
    untouched decoder, so the model's memory is shared. At most `workers`
    children run at once. For each file a line {"out", "ok"} follows on
    standard output once its answer ({"pieces": one list of utterances a
    piece}) is in "out". Ends when standard input ends and every child has
    ended."""
    Decoder, config = _config(hmm, lm, dictionary, language_weight, beam)
    decoder = Decoder(config)
    running = {}

    def reap(block):
        while running:
            pid, status = os.waitpid(-1, 0 if block else os.WNOHANG)
            if pid == 0:
                return
            out = running.pop(pid, None)
            if out is not None:
                ok = os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
                sys.stdout.write(json.dumps({"out": out, "ok": ok}) + "\n")
                sys.stdout.flush()
            if block:
                return

    # Standard input is polled while children run, so that a child's end is
    # reported even while no further request comes.
    stdin_fd = sys.stdin.fileno()
    pending = b""
    while True:
        reap(block=False)
        ready, _, _ = select.select([stdin_fd], [], [], REAP_INTERVAL if running else None)
        if not ready:
            continue
        data = os.read(stdin_fd, 65536)
        if not data:
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            request = json.loads(line)
            audio_path, out_path = request["audio"], request["out"]
            offsets = request.get("pieces", [0])
            while len(running) >= workers:
                reap(block=True)
            sys.stdout.flush()
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    _kill_with_parent()
                    _decode_to(decoder, audio_path, offsets, out_path)
                    code = 0
                finally:
                    os._exit(code)
            running[pid] = out_path
    while running:
        reap(block=True)


def main(argv):
    parser = argparse.ArgumentParser(prog="recognize", add_help=False)
    parser.add_argument("--hmm", required=True)
    parser.add_argument("--lm", required=True)
    parser.add_argument("--dict", required=True)
    parser.add_argument("--audio")
    parser.add_argument("--pieces", default="0")
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--language-weight", type=float)
    parser.add_argument("--beam", type=float)
    args = parser.parse_args(argv)
    if args.serve:
        serve(args.hmm, args.lm, args.dict, max(1, args.workers), args.language_weight, args.beam)
        return 0
    if args.audio is None:
        parser.error("--audio is required")
    pieces = [int(offset) for offset in args.pieces.split(",")]
    found = recognize(args.hmm, args.lm, args.dict, args.audio, pieces)
    sys.stdout.write(json.dumps({"pieces": found}, ensure_ascii=False))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
