"""Packages the speaker-analysis runtime into an assembled resource directory:

    <resources>/nemotron-diarization/bin/drumlin
    <resources>/nemotron-diarization/licenses/...
    <resources>/nemotron-diarization/runtime.json   ("nemotron-diarization-runtime/2")

The receipt names this platform, drumlin's command line, the shared libraries
shipped beside it (none: it links only system libraries), the license files
and every file's SHA-256; its source pins are the ones the build gives the
application.
"""

import argparse
import hashlib
import json
import os
import platform
import shutil

ARGV = ["diarize", "INPUT", "--model", "MODEL", "--device", "cpu", "--preset", "v3-offline", "--format", "json"]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def place(source, target, mode):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, mode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resources", required=True)
    parser.add_argument("--drumlin", required=True)
    parser.add_argument("--license", action="append", default=[], help="NAME=PATH")
    parser.add_argument("--commit", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--patch-sha256", required=True)
    parser.add_argument("--stamp", required=True)
    args = parser.parse_args()

    out = os.path.join(args.resources, "nemotron-diarization")
    shutil.rmtree(out, ignore_errors=True)
    place(args.drumlin, os.path.join(out, "bin", "drumlin"), 0o755)
    licenses = []
    for item in args.license:
        name, path = item.split("=", 1)
        if not os.path.isfile(path):
            continue
        relative = "licenses/" + name
        place(path, os.path.join(out, relative), 0o644)
        licenses.append({"path": relative, "sha256": sha256(os.path.join(out, relative))})
    receipt = {
        "schema": "nemotron-diarization-runtime/2",
        "source": {"commit": args.commit, "tree": args.tree, "patch_sha256": args.patch_sha256},
        "platform": {"os": "linux", "arch": platform.machine(), "backend": "cpu"},
        "command": {"path": "bin/drumlin", "argv": ARGV, "sha256": sha256(os.path.join(out, "bin", "drumlin"))},
        "dylibs": [],
        "assets": [],
        "licenses": licenses,
    }
    with open(os.path.join(out, "runtime.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(receipt, indent=2) + "\n")
    os.chmod(os.path.join(out, "runtime.json"), 0o644)
    with open(args.stamp, "w", encoding="utf-8") as f:
        f.write(receipt["command"]["sha256"] + "\n")


if __name__ == "__main__":
    main()
