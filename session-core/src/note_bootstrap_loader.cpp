// The first code that runs in the note bridge child, handed to the pinned
// interpreter with "-c". From inside the sandbox it checks again what the
// parent checked from outside: the inherited manifest is a safe, canonical
// "note-runtime/1" document for the role, and the inherited bridge and
// validator (and generator) have the digests it names. Only then is the
// bridge's source compiled as a fresh module and its main_from_fds called.
//
// Reads are by position (os.pread): the parent re-hashes the same open files
// at the same time, and a shared offset must not be moved under either.
#include "note_projector_process.hpp"

namespace session_core::note_projector_process {

namespace {

constexpr std::string_view kLoader = R"PY(import hashlib, json, os, stat, sys, types

def _tsy_load():
    argv = sys.argv
    role = argv[3] if len(argv) == 4 else None
    if role not in ("project", "generate"):
        raise RuntimeError("bad role")
    parent_pid, storage_root = argv[1], argv[2]
    euid = os.geteuid()

    def identity(st):
        return (st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_size, st.st_nlink)

    def read_fd(fd):
        try:
            first = os.fstat(fd)
        except OSError:
            raise RuntimeError("unsafe inherited resource")
        if not stat.S_ISREG(first.st_mode) or first.st_uid not in (euid, 0) or first.st_mode & 0o022:
            raise RuntimeError("unsafe inherited resource")
        chunks, have = [], 0
        while have < first.st_size:
            chunk = os.pread(fd, min(1048576, first.st_size - have), have)
            if not chunk:
                raise RuntimeError("short inherited resource")
            chunks.append(chunk)
            have += len(chunk)
        if identity(os.fstat(fd)) != identity(first):
            raise RuntimeError("changed inherited resource")
        return b"".join(chunks)

    def unique_pairs(pairs):
        keys = [key for key, _ in pairs]
        if len(set(keys)) != len(keys):
            raise RuntimeError("duplicate manifest field")
        return dict(pairs)

    path_chars = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/")
    hex_chars = set("0123456789abcdef")

    def check_resource(value):
        if not isinstance(value, dict) or list(value) != ["relative_path", "sha256"]:
            raise RuntimeError("bad manifest resource")
        path = value["relative_path"]
        if (not isinstance(path, str) or not path or any(c not in path_chars for c in path)
                or any(part in ("", ".", "..") for part in path.split("/"))):
            raise RuntimeError("bad resource path")
        digest = value["sha256"]
        if not isinstance(digest, str) or len(digest) != 64 or any(c not in hex_chars for c in digest):
            raise RuntimeError("bad resource digest")

    manifest = read_fd(100)
    if b"\\" in manifest:
        raise RuntimeError("manifest escape")
    doc = json.loads(manifest.decode("utf-8"), object_pairs_hook=unique_pairs)
    keys = ["schema", "role", "runtime", "bridge", "validator", "generator", "models"]
    if (not isinstance(doc, dict) or list(doc) != keys or doc["schema"] != "note-runtime/1"
            or doc["role"] != role):
        raise RuntimeError("bad manifest")
    if role == "project":
        if doc["generator"] is not None or not isinstance(doc["models"], list) or doc["models"]:
            raise RuntimeError("bad project manifest")
    else:
        if not isinstance(doc["models"], list) or not doc["models"]:
            raise RuntimeError("bad generate manifest")
        check_resource(doc["generator"])
    for key in ("runtime", "bridge", "validator"):
        check_resource(doc[key])
    if json.dumps(doc, indent=2, ensure_ascii=False).encode("utf-8") != manifest:
        raise RuntimeError("noncanonical manifest")

    bridge = read_fd(101)
    validator = read_fd(102)
    if (hashlib.sha256(bridge).hexdigest() != doc["bridge"]["sha256"]
            or hashlib.sha256(validator).hexdigest() != doc["validator"]["sha256"]):
        raise RuntimeError("inherited digest mismatch")
    generator_fd = None
    if role == "generate":
        if hashlib.sha256(read_fd(103)).hexdigest() != doc["generator"]["sha256"]:
            raise RuntimeError("inherited digest mismatch")
        generator_fd = 103

    module = types.ModuleType("_tsy_note_bridge_fd")
    module.__file__ = "<verified-bridge-fd>"
    sys.modules["_tsy_note_bridge_fd"] = module
    exec(compile(bridge, "<verified-bridge-fd>", "exec"), module.__dict__)
    return module.main_from_fds(100, 101, 102, storage_root, int(parent_pid), generator_fd=generator_fd)

sys.exit(_tsy_load())
)PY";

}  // namespace

std::string_view bootstrap_loader_text() { return kLoader; }

}  // namespace session_core::note_projector_process
