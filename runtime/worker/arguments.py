"""The worker's start arguments.

The main worker gets, in this order: --app-data-root, --runtime-manifest,
optionally --transcript-model-receipt, --transcription-engine and
--speech-locale. The dedicated transcription worker gets --app-data-root and
--runtime-manifest, then the engine options only for "apple-native", and the
receipt last. A temporary speaker-analysis worker gets --speaker-only with
--diarizer-executable and --diarizer-model instead of any engine option.
Options may therefore come in any order; each at most once.
"""

import argparse
from dataclasses import dataclass
from typing import Optional

ENGINES = ("whisper", "apple-native")


@dataclass(frozen=True)
class StartArguments:
    app_data_root: str
    runtime_manifest: str
    transcript_model_receipt: Optional[str]
    transcription_engine: str
    speech_locale: str
    speaker_only: bool = False
    diarizer_executable: Optional[str] = None
    diarizer_model: Optional[str] = None


class ArgumentError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    # argparse would print its usage and exit; the caller decides instead.
    def error(self, message):
        raise ArgumentError(message)


def parse(argv):
    parser = _Parser(prog="worker.main", add_help=False, allow_abbrev=False)
    parser.add_argument("--app-data-root", required=True)
    parser.add_argument("--runtime-manifest", required=True)
    parser.add_argument("--transcript-model-receipt")
    parser.add_argument("--transcription-engine", choices=ENGINES, default="whisper")
    parser.add_argument("--speech-locale", default="en-US")
    parser.add_argument("--speaker-only", action="store_true")
    parser.add_argument("--diarizer-executable")
    parser.add_argument("--diarizer-model")
    seen = set()
    for item in argv:
        if item.startswith("--"):
            name = item.split("=", 1)[0]
            if name in seen:
                raise ArgumentError("option given twice: " + name)
            seen.add(name)
    ns = parser.parse_args(argv)
    for value in (ns.app_data_root, ns.runtime_manifest, ns.transcript_model_receipt, ns.diarizer_executable,
                  ns.diarizer_model):
        if value is not None and (value == "" or "\0" in value):
            raise ArgumentError("empty or invalid path argument")
    diarizer = (ns.diarizer_executable, ns.diarizer_model)
    if ns.speaker_only != (None not in diarizer) or (not ns.speaker_only and diarizer != (None, None)):
        raise ArgumentError("--speaker-only needs both diarizer paths, and only it takes them")
    return StartArguments(
        app_data_root=ns.app_data_root,
        runtime_manifest=ns.runtime_manifest,
        transcript_model_receipt=ns.transcript_model_receipt,
        transcription_engine=ns.transcription_engine,
        speech_locale=ns.speech_locale,
        speaker_only=ns.speaker_only,
        diarizer_executable=ns.diarizer_executable,
        diarizer_model=ns.diarizer_model,
    )
