"""The parts of the runtime manifest the worker reads: the admission, the
capture helper entry and the model entries. The desktop application has
verified the manifest before starting the worker; the worker still refuses
entry paths that are absolute or climb out of the manifest directory.
"""

import json
import os
from dataclasses import dataclass
from typing import List

from . import strict_json

ADMISSIONS = ("boundary-test", "internal-alpha", "product")


class ManifestError(Exception):
    pass


@dataclass(frozen=True)
class Entry:
    path: str  # the manifest directory joined with the entry's path
    sha256: str


@dataclass(frozen=True)
class ModelEntry:
    id: str
    path: str
    sha256: str


@dataclass(frozen=True)
class Manifest:
    admission: str
    tap: Entry
    models: List[ModelEntry]


_no_duplicates = strict_json.unique_keys(ManifestError)


def _plain_relative(path):
    if not isinstance(path, str) or path == "" or path.startswith("/") or "\0" in path:
        return False
    pieces = path.split("/")
    if pieces[0] == ".":
        return False
    return ".." not in pieces


def _entry(directory, value):
    if not isinstance(value, dict) or not _plain_relative(value.get("path")):
        raise ManifestError("manifest entry is malformed")
    sha = value.get("sha256")
    if not isinstance(sha, str):
        raise ManifestError("manifest entry is malformed")
    return Entry(os.path.join(directory, value["path"]), sha)


def load(path):
    try:
        with open(path, "rb") as f:
            document = json.loads(f.read().decode("utf-8"), object_pairs_hook=_no_duplicates)
    except (OSError, ValueError) as error:
        raise ManifestError("runtime manifest is unreadable") from error
    if not isinstance(document, dict):
        raise ManifestError("runtime manifest is malformed")
    directory = os.path.dirname(os.path.realpath(path))
    admission = document.get("admission")
    if admission not in ADMISSIONS:
        raise ManifestError("runtime manifest admission is unknown")
    tap = _entry(directory, document.get("tap"))
    models = []
    raw_models = document.get("models")
    if not isinstance(raw_models, list):
        raise ManifestError("runtime manifest models are malformed")
    for raw in raw_models:
        entry = _entry(directory, raw)
        model_id = raw.get("id")
        if not isinstance(model_id, str):
            raise ManifestError("runtime manifest models are malformed")
        models.append(ModelEntry(model_id, entry.path, entry.sha256))
    return Manifest(admission, tap, models)
