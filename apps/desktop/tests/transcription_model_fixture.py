"""Writes the test speech-model catalog used by the transcription tests.

    transcription_model_fixture.py --model-dir /usr/share/pocketsphinx/model/en-us --out DIR

DIR receives `model-catalog.json` ("murlo-model-catalog/1") with one speech
model, and `files/<id>/<revision>/config.json` and `weights.npz`: the config
names the acoustic model, language model and dictionary, and the weights
archive (a stored zip) holds copies of those Debian en-us model files.
"""

import argparse
import hashlib
import json
import os
import zipfile

MODEL_ID = "pocketsphinx-en-us-full"
REVISION = "0123456789abcdef0123456789abcdef01234567"
BASE_URL = "https://127.0.0.1/speech"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model-dir", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    files_dir = os.path.join(args.out, "files", MODEL_ID, REVISION)
    os.makedirs(files_dir, exist_ok=True)
    config = json.dumps(
        {
            "engine": "pocketsphinx",
            "acoustic_model": "en-us",
            "language_model": "en-us.lm.bin",
            "dictionary": "cmudict-en-us.dict",
            "sample_rate": 16000,
        },
        indent=2,
    ).encode("utf-8")
    weights_path = os.path.join(files_dir, "weights.npz")
    with zipfile.ZipFile(weights_path + ".tmp", "w", compression=zipfile.ZIP_STORED) as archive:
        hmm = os.path.join(args.model_dir, "en-us")
        for name in sorted(os.listdir(hmm)):
            path = os.path.join(hmm, name)
            if os.path.isfile(path):
                info = zipfile.ZipInfo("en-us/" + name, date_time=(2020, 1, 1, 0, 0, 0))
                with open(path, "rb") as f:
                    archive.writestr(info, f.read())
        for name in ("en-us.lm.bin", "cmudict-en-us.dict"):
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            with open(os.path.join(args.model_dir, name), "rb") as f:
                archive.writestr(info, f.read())
    os.replace(weights_path + ".tmp", weights_path)
    with open(os.path.join(files_dir, "config.json"), "wb") as f:
        f.write(config)
    with open(weights_path, "rb") as f:
        weights = f.read()

    files = []
    for role, name, data in (("config", "config.json", config), ("weights", "weights.npz", weights)):
        files.append(
            {
                "role": role,
                "name": name,
                "url": "%s/%s/%s/%s" % (BASE_URL, MODEL_ID, REVISION, name),
                "bytes": len(data),
                "sha256": sha256(data),
            }
        )
    total = len(config) + len(weights)
    catalog = {
        "schema": "murlo-model-catalog/1",
        "models": [
            {
                "id": MODEL_ID,
                "revision": REVISION,
                "title": "English (US), full model",
                "detail": "A complete copy of the English (US) speech model.",
                "downloadBytes": total,
                "installedBytes": total,
                "files": files,
            }
        ],
    }
    with open(os.path.join(args.out, "model-catalog.json"), "wb") as f:
        f.write(json.dumps(catalog, indent=2, ensure_ascii=False).encode("utf-8"))


if __name__ == "__main__":
    main()
