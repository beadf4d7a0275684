"""The speech regions kept beside a transcript.

transcript.create keeps the speech segments it planned for each leg in a
private cache file beside the transcript, transcript/<sha256>.speech-regions,
so a later retry decodes only speech without reading the recordings again,
and the file goes wherever the transcript directory goes (transcript
deletion takes it along). The cache only saves time: failing to write it, or
a cache that is missing or malformed, is never an error.
"""

import json
import os

from .. import nofollow
from .transcript_document import CreateError

REGIONS_SCHEMA = "speech-regions/1"
REGIONS_SUFFIX = ".speech-regions"
REGIONS_MAX_BYTES = 4 * 1024 * 1024

_files = nofollow.Reader(CreateError)


def keep_regions(meeting_fd, transcript_sha, plans):
    """Writes transcript/<sha>.speech-regions (0600, created new); an existing
    cache of the same transcript stays. Failing to keep it costs only speed."""
    data = json.dumps({"schema": REGIONS_SCHEMA, "legs": plans}, separators=(",", ":")).encode("utf-8")
    try:
        dir_fd = _files.open_dir(meeting_fd, "transcript")
    except (CreateError, OSError):
        return
    try:
        nofollow.write_new_private(dir_fd, transcript_sha + REGIONS_SUFFIX, data)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


def _valid_plans(value):
    if not isinstance(value, list) or len(value) != 2:
        return False
    for leg in value:
        if not isinstance(leg, list):
            return False
        for segment in leg:
            if not isinstance(segment, list) or not segment:
                return False
            for piece in segment:
                if (not isinstance(piece, list) or len(piece) != 2 or not all(isinstance(v, int) for v in piece)
                        or not 0 <= piece[0] < piece[1]):
                    return False
    return True


def kept_regions(meeting_fd, transcript_sha):
    """The segment plans kept for the transcript, or None."""
    try:
        dir_fd = _files.open_dir(meeting_fd, "transcript")
    except (CreateError, OSError):
        return None
    try:
        data = _files.read_capped(dir_fd, transcript_sha + REGIONS_SUFFIX, REGIONS_MAX_BYTES)
        document = json.loads(data.decode("utf-8"))
    except (CreateError, OSError, UnicodeDecodeError, ValueError):
        return None
    finally:
        os.close(dir_fd)
    if not isinstance(document, dict) or document.get("schema") != REGIONS_SCHEMA:
        return None
    plans = document.get("legs")
    if not _valid_plans(plans):
        return None
    return [[[tuple(piece) for piece in segment] for segment in leg] for leg in plans]
