"""The ready event: who this worker is, as the runtime manifest can check it.

- ``build``: the digest of this worker's module listing (build_identity);
- ``runtime``: the digest of the running interpreter, read through
  /proc/self/exe, the very file the kernel runs;
- ``tap``: the digest of the capture helper the manifest names, available
  when it is an executable regular file;
- ``models``: every manifest model, and with a transcript model receipt its
  config and weights as "whisper-transcript-config" and
  "whisper-transcript-weights", each available when the file on disk hashes
  to the digest it is known by.
"""

import json
import os

from . import build_identity
from .protocol import PROTOCOL_VERSION, RESIDENT_OPERATIONS

INSTALL_RECEIPT_SCHEMA = "murlo-model-install/1"
RECEIPT_MAX_BYTES = 32768
RUNTIME_MODEL_IDS = {"config": "whisper-transcript-config", "weights": "whisper-transcript-weights"}


def _digest_or_empty(path):
    try:
        return build_identity.file_sha256(path)
    except OSError:
        return ""


def _regular_file(path):
    return os.path.isfile(path) and not os.path.islink(path)


def tap_status(entry):
    available = _regular_file(entry.path) and os.access(entry.path, os.X_OK)
    return {"build": _digest_or_empty(entry.path) if available else "", "available": available}


def manifest_models(manifest):
    statuses = []
    for model in manifest.models:
        digest = _digest_or_empty(model.path) if _regular_file(model.path) else ""
        available = digest != "" and digest == model.sha256.lower()
        statuses.append({"id": model.id, "digest": digest, "available": available})
    return statuses


def receipt_models(receipt_path):
    """The installed transcript model's files as the receipt names them."""
    try:
        if os.path.islink(receipt_path) or os.path.getsize(receipt_path) > RECEIPT_MAX_BYTES:
            return []
        with open(receipt_path, "rb") as f:
            receipt = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return []
    if not isinstance(receipt, dict) or receipt.get("schema") != INSTALL_RECEIPT_SCHEMA:
        return []
    files = receipt.get("files")
    if not isinstance(files, list):
        return []
    directory = os.path.dirname(receipt_path)
    statuses = []
    for entry in files:
        if not isinstance(entry, dict):
            return []
        role, name, size, sha = entry.get("role"), entry.get("name"), entry.get("bytes"), entry.get("sha256")
        if role not in RUNTIME_MODEL_IDS or not isinstance(name, str) or not isinstance(sha, str):
            return []
        if "/" in name or name in ("", ".", ".."):
            return []
        path = os.path.join(directory, name)
        available = (
            _regular_file(path)
            and isinstance(size, int)
            and os.path.getsize(path) == size
            and _digest_or_empty(path) == sha.lower()
        )
        statuses.append({"id": RUNTIME_MODEL_IDS[role], "digest": sha, "available": available})
    return statuses


# A temporary speaker-analysis worker offers this one operation.
SPEAKER_ONLY_OPERATIONS = ("speaker.suggest",)


def ready_event(manifest, transcript_model_receipt, speaker_only=False):
    models = manifest_models(manifest)
    if transcript_model_receipt is not None:
        models += receipt_models(transcript_model_receipt)
    return {
        "schema": "worker-event/2",
        "event": "worker.ready",
        "protocol": PROTOCOL_VERSION,
        "admission": manifest.admission,
        "build": build_identity.build_digest(),
        "runtime": {"kind": "bundled", "digest": _digest_or_empty("/proc/self/exe")},
        "tap": tap_status(manifest.tap),
        "models": models,
        "operations": list(SPEAKER_ONLY_OPERATIONS) if speaker_only else sorted(RESIDENT_OPERATIONS),
    }
