"""The worker's build identity.

The build is the SHA-256 of a listing of every module of this package: its
path below the resource directory and the SHA-256 of its bytes, sorted by
path. The packaging step writes the same listing as ``worker-build.json``,
which the runtime manifest's ``worker`` entry names, so the digest the worker
reports equals that entry's digest exactly when no module has changed.
"""

import hashlib
import json
import os

SCHEMA = "murlo-worker-build/1"
CHUNK = 1024 * 1024


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(CHUNK)
            if not block:
                break
            digest.update(block)
    return digest.hexdigest()


def package_directory():
    return os.path.dirname(os.path.abspath(__file__))


def listing_bytes(package_dir=None):
    """The canonical listing of the package's modules, as bytes."""
    package_dir = package_dir or package_directory()
    base = os.path.dirname(package_dir)
    entries = []
    for current, dirs, files in os.walk(package_dir, followlinks=False):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(current, name)
            relative = os.path.relpath(path, base).replace(os.sep, "/")
            entries.append({"path": relative, "sha256": file_sha256(path)})
    entries.sort(key=lambda e: e["path"].encode("utf-8"))
    document = {"schema": SCHEMA, "files": entries}
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def build_digest(package_dir=None):
    return hashlib.sha256(listing_bytes(package_dir)).hexdigest()
