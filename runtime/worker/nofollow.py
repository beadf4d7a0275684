"""Reads below the data root without following symbolic links.

Each operation has its own error type (its callers catch that one), so the
helpers take the exception class to raise; the messages are the same for all.
"""

import os
import stat

_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC


def open_dir(parent_fd, name, error):
    """A descriptor of directory `name` below `parent_fd`."""
    try:
        return os.open(name, _DIR_FLAGS, dir_fd=parent_fd)
    except OSError as failure:
        raise error("directory is unavailable") from failure


def open_regular(dir_fd, relative, error):
    """A descriptor of the regular file `relative` ("a/b" allowed) below `dir_fd`."""
    pieces = relative.split("/")
    fds = []
    try:
        current = dir_fd
        for piece in pieces[:-1]:
            current = open_dir(current, piece, error)
            fds.append(current)
        try:
            fd = os.open(pieces[-1], _FILE_FLAGS, dir_fd=current)
        except OSError as failure:
            raise error("file is unavailable") from failure
    finally:
        for opened in fds:
            os.close(opened)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise error("file is not regular")
    return fd


def read_capped(dir_fd, relative, limit, error):
    """The bytes of a regular file below `dir_fd`, at most `limit` of them."""
    fd = open_regular(dir_fd, relative, error)
    try:
        data = b""
        while len(data) <= limit:
            block = os.read(fd, 1024 * 1024)
            if not block:
                return data
            data += block
        raise error("file is too large")
    finally:
        os.close(fd)
