"""The pocketsphinx recogniser, run as its own process:

    python3 -E -s -B -m worker.operations.recognize --hmm DIR --lm FILE --dict FILE --audio WAV

It prints one JSON object on standard output, {"utterances": [{"start",
"end", "text"}, ...]} with times in seconds from the start of the file, and
exits 0; anything else means failure. The transcription operation runs it
with standard error on the null device: the recogniser and its binding log
freely there, and a worker's own standard error is strictly budgeted.

Utterances end where the recogniser's voice-activity detection hears
silence; one stream keeps frame numbers counting from the start of the file.
"""

import argparse
import json
import sys
import wave

FRAME_RATE = 100.0  # pocketsphinx's default -frate
CHUNK_BYTES = 8192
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


def recognize(hmm, lm, dictionary, audio_path):
    from pocketsphinx import Decoder  # Debian's python3-pocketsphinx

    with wave.open(audio_path, "rb") as audio:
        if audio.getnchannels() != 1 or audio.getsampwidth() != 2 or audio.getframerate() != 16000:
            raise ValueError("audio is not 16 kHz mono 16-bit PCM")
        data = audio.readframes(audio.getnframes())
    duration = len(data) / 2 / 16000.0

    config = Decoder.default_config()
    config.set_string("-hmm", hmm)
    config.set_string("-lm", lm)
    config.set_string("-dict", dictionary)
    config.set_string("-logfn", "/dev/null")
    decoder = Decoder(config)

    utterances = []
    decoder.start_stream()
    decoder.start_utt()
    in_utterance = False
    for offset in range(0, len(data), CHUNK_BYTES):
        decoder.process_raw(data[offset : offset + CHUNK_BYTES], False, False)
        in_speech = decoder.get_in_speech()
        if in_speech:
            in_utterance = True
        elif in_utterance:
            decoder.end_utt()
            found = _utterance(decoder, duration)
            if found:
                utterances.append(found)
            decoder.start_utt()
            in_utterance = False
    decoder.end_utt()
    if in_utterance:
        found = _utterance(decoder, duration)
        if found:
            utterances.append(found)
    return utterances


def main(argv):
    parser = argparse.ArgumentParser(prog="recognize", add_help=False)
    parser.add_argument("--hmm", required=True)
    parser.add_argument("--lm", required=True)
    parser.add_argument("--dict", required=True)
    parser.add_argument("--audio", required=True)
    args = parser.parse_args(argv)
    utterances = recognize(args.hmm, args.lm, args.dict, args.audio)
    sys.stdout.write(json.dumps({"utterances": utterances}, ensure_ascii=False))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
