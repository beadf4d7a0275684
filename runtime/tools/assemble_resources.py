"""Assembles the packaged resource directory and its runtime manifest.

Run by the build with Debian's /usr/bin/python3 (-B -E -s). The directory is
built beside the target and then put in place whole, so a reader never sees
half of it:

  app-runtime.json      the manifest ("app-runtime/3"), naming every entry
  runtime/python3       a copy of the interpreter (a real file, not a link)
  worker/...            the transcription worker package
  worker-build.json     the worker's build identity (its module listing)
  bin/tapwell, bin/voxlet, bin/pryline   the helper programs
  encoder/<name>.identity                the encoder identity file
  model-catalog.json    the model catalog ("murlo-model-catalog/1")
  models/...            the speech model files the worker loads
  note/...              the stand-in note bridge and validator, and the
                        generator placeholder (generation is retired)
  note-runtime-project.json, note-runtime-generate.json
                        the note runtime manifests ("note-runtime/1")

The catalog's downloadable model files are written to --model-files-out as
<id>/<revision>/<name>, ready to be served from the catalog's base URL.
"""

import argparse
import hashlib
import io
import json
import os
import shutil
import struct
import sys
import zipfile

# The bundled speech model: (identifier, path below the model directory).
# The language model comes first: the first model names the bundled engine.
BUNDLED_MODEL_FILES = [
    ("pocketsphinx-en-us-lm", "en-us.lm.bin"),
    ("pocketsphinx-en-us-dict", "cmudict-en-us.dict"),
    ("pocketsphinx-en-us-hmm-feat-params", "en-us/feat.params"),
    ("pocketsphinx-en-us-hmm-mdef", "en-us/mdef"),
    ("pocketsphinx-en-us-hmm-means", "en-us/means"),
    ("pocketsphinx-en-us-hmm-noisedict", "en-us/noisedict"),
    ("pocketsphinx-en-us-hmm-sendump", "en-us/sendump"),
    ("pocketsphinx-en-us-hmm-transition-matrices", "en-us/transition_matrices"),
    ("pocketsphinx-en-us-hmm-variances", "en-us/variances"),
]
BUNDLED_MODEL_DIR = "models/pocketsphinx-en-us"


def copy(source, target, mode):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(os.path.realpath(source), target)
    os.chmod(target, mode)


def write_bytes(target, data, mode=0o644):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(data)
    os.chmod(target, mode)


def canonical_json(document):
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def note_manifest_bytes(document):
    """The one accepted text of a note runtime manifest: indentation 2,
    non-ASCII kept, no final line feed (the application and the bootstrap
    loader compare the bytes exactly)."""
    return json.dumps(document, indent=2, ensure_ascii=False).encode("utf-8")


NOTE_MODEL_IDS = {
    "config": "note-generator-config",
    "weights-index": "note-generator-weights-index",
    "tokenizer": "note-generator-tokenizer",
    "tokenizer-config": "note-generator-tokenizer-config",
}


def note_runtime_model_id(role, name):
    if role == "weights":
        prefix, suffix = "model-", ".safetensors"
        if name.startswith(prefix) and name.endswith(suffix) and len(name) > len(prefix) + len(suffix):
            return "note-generator-weights-" + name[len(prefix):-len(suffix)].replace(".", "-")
        return "note-generator-weights"
    return NOTE_MODEL_IDS[role]


def assemble_note_runtime(args, staging, catalog_bytes):
    """The note bridge's two manifests over the interpreter copy. The generate
    manifest lists the runtime files of the catalog's note model when there
    is exactly one; otherwise its list stays empty, and the application
    admits no note projector."""
    def resource(relative):
        with open(os.path.join(staging, relative), "rb") as f:
            return {"relative_path": relative, "sha256": hashlib.sha256(f.read()).hexdigest()}

    for name in ("note_bridge.py", "note_validator.py"):
        copy(os.path.join(args.note_src, name), os.path.join(staging, "note", name), 0o644)
    write_bytes(os.path.join(staging, "note/generator.placeholder"), b"note generation is retired\n")
    common = {
        "runtime": resource("runtime/python3"),
        "bridge": resource("note/note_bridge.py"),
        "validator": resource("note/note_validator.py"),
    }
    project = {"schema": "note-runtime/1", "role": "project", **common, "generator": None, "models": []}
    note_models = json.loads(catalog_bytes.decode("utf-8")).get("note_models") or []
    models = []
    if len(note_models) == 1:
        models = sorted(
            ({"id": note_runtime_model_id(f["role"], f["name"]), "sha256": f["sha256"]} for f in note_models[0]["files"]),
            key=lambda m: m["id"].encode("utf-8"),
        )
    generate = {
        "schema": "note-runtime/1",
        "role": "generate",
        **common,
        "generator": resource("note/generator.placeholder"),
        "models": models,
    }
    write_bytes(os.path.join(staging, "note-runtime-project.json"), note_manifest_bytes(project))
    write_bytes(os.path.join(staging, "note-runtime-generate.json"), note_manifest_bytes(generate))


def npy_scalar(value):
    """A little-endian float64 scalar in the NPY 1.0 format."""
    header = "{'descr': '<f8', 'fortran_order': False, 'shape': (), }"
    padding = 64 - (10 + len(header) + 1) % 64
    header = header + " " * padding + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode("ascii") + struct.pack("<d", value)


def npz_bytes(arrays):
    """An NPZ archive of named scalars with fixed timestamps, so its bytes never vary."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED) as archive:
        for name in sorted(arrays):
            info = zipfile.ZipInfo(name + ".npy", date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            archive.writestr(info, npy_scalar(float(arrays[name])))
    return buffer.getvalue()


def catalog_file_bytes(source):
    if "json" in source:
        return canonical_json(source["json"])
    if "npz" in source:
        return npz_bytes(source["npz"])
    raise SystemExit("catalog source file has no content: " + source.get("name", "?"))


def build_catalog(source_path, base_url, files_out):
    with open(source_path, "rb") as f:
        source = json.loads(f.read().decode("utf-8"))
    models = []
    for model in source["models"]:
        contents = [(file, catalog_file_bytes(file)) for file in model["files"]]
        revision = hashlib.sha256(b"".join(hashlib.sha256(data).digest() for _, data in contents)).hexdigest()[:40]
        files = []
        for file, data in contents:
            write_bytes(os.path.join(files_out, model["id"], revision, file["name"]), data)
            files.append(
                {
                    "role": file["role"],
                    "name": file["name"],
                    "url": "%s/%s/%s/%s" % (base_url.rstrip("/"), model["id"], revision, file["name"]),
                    "bytes": len(data),
                    "sha256": hashlib.sha256(data).hexdigest(),
                }
            )
        total = sum(f["bytes"] for f in files)
        models.append(
            {
                "id": model["id"],
                "revision": revision,
                "title": model["title"],
                "detail": model["detail"],
                "downloadBytes": total,
                "installedBytes": total,
                "files": files,
            }
        )
    return canonical_json({"schema": "murlo-model-catalog/1", "models": models})


def copy_worker(source, target):
    for current, dirs, files in os.walk(source):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                path = os.path.join(current, name)
                copy(path, os.path.join(target, os.path.relpath(path, source)), 0o644)


def staged_build_identity(resources):
    """The worker's build_identity module, loaded from the copy just made: the
    listing and the entry digests are computed with the very code the worker
    runs."""
    sys.dont_write_bytecode = True
    sys.path.insert(0, resources)
    try:
        from worker import build_identity
    finally:
        sys.path.pop(0)
    return build_identity


def assemble(args, staging):
    copy(args.python, os.path.join(staging, "runtime/python3"), 0o755)
    copy_worker(args.worker_src, os.path.join(staging, "worker"))
    build_identity = staged_build_identity(staging)
    write_bytes(
        os.path.join(staging, "worker-build.json"), build_identity.listing_bytes(os.path.join(staging, "worker"))
    )

    def entry(resources, relative):
        return {"path": relative, "sha256": build_identity.file_sha256(os.path.join(resources, relative))}

    for name, source in (("tapwell", args.tap), ("voxlet", args.voxlet), ("pryline", args.pryline)):
        copy(source, os.path.join(staging, "bin", name), 0o755)
    encoder = "encoder/" + os.path.basename(args.encoder_identity)
    copy(args.encoder_identity, os.path.join(staging, encoder), 0o644)
    catalog_bytes = build_catalog(args.catalog_source, args.model_base_url, args.model_files_out)
    write_bytes(os.path.join(staging, "model-catalog.json"), catalog_bytes)
    assemble_note_runtime(args, staging, catalog_bytes)
    models = []
    if args.speech_model_dir:
        for model_id, relative in BUNDLED_MODEL_FILES:
            target = BUNDLED_MODEL_DIR + "/" + relative
            copy(os.path.join(args.speech_model_dir, relative), os.path.join(staging, target), 0o644)
            models.append({"id": model_id, **entry(staging, target)})
    manifest = {
        "schema": "app-runtime/3",
        "admission": args.admission,
        "runtime": entry(staging, "runtime/python3"),
        "worker": entry(staging, "worker-build.json"),
        "tap": entry(staging, "bin/tapwell"),
        "encoder": entry(staging, encoder),
        "pryline": entry(staging, "bin/pryline"),
        "model_catalog": entry(staging, "model-catalog.json"),
        "voxlet": entry(staging, "bin/voxlet"),
        "models": models,
    }
    write_bytes(os.path.join(staging, "app-runtime.json"), canonical_json(manifest))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--worker-src", required=True)
    parser.add_argument("--note-src", required=True)
    parser.add_argument("--tap", required=True)
    parser.add_argument("--voxlet", required=True)
    parser.add_argument("--pryline", required=True)
    parser.add_argument("--encoder-identity", required=True)
    parser.add_argument("--catalog-source", required=True)
    parser.add_argument("--model-base-url", required=True)
    parser.add_argument("--model-files-out", required=True)
    parser.add_argument("--speech-model-dir", default="")
    parser.add_argument("--admission", default="internal-alpha")
    args = parser.parse_args()

    out = os.path.abspath(args.out)
    staging, previous = out + ".staging", out + ".previous"
    for leftover in (staging, previous):
        shutil.rmtree(leftover, ignore_errors=True)
    os.makedirs(staging)
    assemble(args, staging)
    if os.path.exists(out):
        os.rename(out, previous)
    os.rename(staging, out)
    shutil.rmtree(previous, ignore_errors=True)


if __name__ == "__main__":
    main()
