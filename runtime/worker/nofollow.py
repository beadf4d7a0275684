"""Reads and writes below the data root without following symbolic links.

Each operation has its own error type (its callers catch that one), so a
`Reader` is made for that type; the messages are the same for all.
"""

import hashlib
import contextlib
import os
import stat
import uuid

_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC
_CHUNK = 1024 * 1024


def plain_relative(path):
    """Whether `path` is a relative path of plain names: no empty, "." or ".."
    piece, no leading slash, no NUL."""
    if not isinstance(path, str) or path in ("", ".", "..") or path.startswith("/") or "\0" in path:
        return False
    return all(piece not in ("", ".", "..") for piece in path.split("/"))


def sha256_rest(fd):
    """The SHA-256 (lower-case hex) of the bytes from `fd`'s offset to its end."""
    digest = hashlib.sha256()
    while True:
        block = os.read(fd, _CHUNK)
        if not block:
            return digest.hexdigest()
        digest.update(block)


def sha256_rest_of_path(path):
    """The SHA-256 of a whole file named by an absolute path (its last
    component not followed)."""
    fd = os.open(path, _FILE_FLAGS)
    try:
        return sha256_rest(fd)
    finally:
        os.close(fd)


def temporary_name(name):
    """The private temporary a durable write of `name` goes through: named as
    the core's own (".<name>.<uuid4>.tmp" beside the target), so that start-up
    clears one a kill left behind."""
    return ".%s.%s.tmp" % (name, uuid.uuid4())


def write_new_private(dir_fd, name, data):
    """Creates `name` below `dir_fd` as a new private (0600) file holding `data`,
    durably: whole or not at all, even when the process is killed meanwhile.
    The bytes go to a private temporary in the same directory, are synced, and
    the temporary is linked to `name` (an existing name is never replaced),
    then the directory is synced. An existing name raises FileExistsError;
    any other failure raises the OSError. Only a failure after the link leaves
    `name` behind (whole); the temporary never outlives the call."""
    temporary = temporary_name(name)
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                 dir_fd=dir_fd)
    try:
        try:
            os.fchmod(fd, 0o600)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.link(temporary, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd, follow_symlinks=False)
        os.fsync(dir_fd)
    finally:
        try:
            os.unlink(temporary, dir_fd=dir_fd)
        except OSError:
            pass
    os.fsync(dir_fd)


class Reader:
    """Opens and reads below a directory descriptor; every failure raises `error`."""

    def __init__(self, error):
        self._error = error

    def open_dir(self, parent_fd, name):
        """A descriptor of directory `name` below `parent_fd`."""
        try:
            return os.open(name, _DIR_FLAGS, dir_fd=parent_fd)
        except OSError as failure:
            raise self._error("directory is unavailable") from failure

    def open_regular(self, dir_fd, relative):
        """A descriptor of the regular file `relative` ("a/b" allowed) below `dir_fd`."""
        pieces = relative.split("/")
        fds = []
        try:
            current = dir_fd
            for piece in pieces[:-1]:
                current = self.open_dir(current, piece)
                fds.append(current)
            try:
                fd = os.open(pieces[-1], _FILE_FLAGS, dir_fd=current)
            except OSError as failure:
                raise self._error("file is unavailable") from failure
        finally:
            for opened in fds:
                os.close(opened)
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise self._error("file is not regular")
        return fd

    def read_fd(self, fd, limit):
        """The rest of an open file, at most `limit` bytes of it."""
        data = b""
        while len(data) <= limit:
            block = os.read(fd, _CHUNK)
            if not block:
                return data
            data += block
        raise self._error("file is too large")

    def read_capped(self, dir_fd, relative, limit):
        """The bytes of a regular file below `dir_fd`, at most `limit` of them."""
        fd = self.open_regular(dir_fd, relative)
        try:
            return self.read_fd(fd, limit)
        finally:
            os.close(fd)

    def sha256(self, dir_fd, relative):
        """The SHA-256 of a regular file below `dir_fd`."""
        fd = self.open_regular(dir_fd, relative)
        try:
            return sha256_rest(fd)
        finally:
            os.close(fd)

    @contextlib.contextmanager
    def meeting_dir(self, root, meeting_id):
        """A descriptor of `meetings/<meeting_id>` below the data root `root`,
        closed with every descriptor opened on the way when the block ends."""
        try:
            root_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as failure:
            raise self._error("data root is unavailable") from failure
        try:
            meetings_fd = self.open_dir(root_fd, "meetings")
            try:
                meeting_fd = self.open_dir(meetings_fd, meeting_id)
            finally:
                os.close(meetings_fd)
            try:
                yield meeting_fd
            finally:
                os.close(meeting_fd)
        finally:
            os.close(root_fd)
