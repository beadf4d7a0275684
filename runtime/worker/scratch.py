"""The worker's scratch space, inside the data root.

Speech copied out of a meeting for a recogniser, the recogniser's answers
(transcript text) and model files unpacked from an archive are private
data. They are written below <data root>/scratch/, never to the system's
temporary directory: nothing would ever remove what a killed worker left
there, and it would outlive the meeting's audio and the meeting itself.

Every worker process owns one folder, scratch/<uuid>/, and holds an
exclusive flock on it for its whole life. The programs it starts inherit
the lock's descriptor (and find the folder as TMPDIR), so a folder stays in
use while any of them still runs. A folder whose lock is free belongs to
nobody alive: every worker removes such folders when it starts and before
each request, and removes its own on the ways it ends by itself (end of
input, end of the parent-liveness descriptor, SIGTERM). What a SIGKILL
leaves is removed by the next worker to start.
"""

import errno
import fcntl
import os
import shutil
import stat
import tempfile
import threading
import time
import uuid

DIRECTORY = "scratch"
# What a folder is renamed to while its owner removes it on the way out, so
# that nothing more can be created in it by name.
ENDING_PREFIX = ".ending-"
_CLAIM_ATTEMPTS = 8

_lock = threading.Lock()
_own = None  # the _Folder of this process, once claimed


class ScratchError(Exception):
    pass


class _Folder:
    def __init__(self, parent_fd, parent_path, name, fd):
        self.parent_fd, self.parent_path, self.name, self.fd = parent_fd, parent_path, name, fd

    @property
    def path(self):
        return os.path.join(self.parent_path, self.name)


def _open_directory(name, dir_fd=None):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)


def _private_parent(root):
    """The descriptor of <root>/scratch, made 0700 when missing."""
    root_fd = _open_directory(root)
    try:
        try:
            os.mkdir(DIRECTORY, 0o700, dir_fd=root_fd)
        except FileExistsError:
            pass
        fd = _open_directory(DIRECTORY, dir_fd=root_fd)
    finally:
        os.close(root_fd)
    status = os.fstat(fd)
    if status.st_uid != os.geteuid():
        os.close(fd)
        raise ScratchError("the scratch folder belongs to another user")
    if stat.S_IMODE(status.st_mode) != 0o700:
        os.fchmod(fd, 0o700)
    return fd


def _remove_entry(parent_fd, name):
    """Removes one entry below `parent_fd` (a folder with all it holds); true
    once it is gone."""
    try:
        status = os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
    except FileNotFoundError:
        return True
    try:
        if stat.S_ISDIR(status.st_mode):
            # Errors are ignored here and judged by what is left: another
            # thread of the same worker may be removing the same folder.
            shutil.rmtree(name, ignore_errors=True, dir_fd=parent_fd)
        else:
            os.unlink(name, dir_fd=parent_fd)
    except FileNotFoundError:
        pass
    try:
        os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
    except FileNotFoundError:
        return True
    return False


def _sweep(parent_fd, keep=None):
    """Removes every entry of the scratch folder whose owner is gone: a
    folder whose lock can be taken, and anything that is not a folder."""
    for name in os.listdir(parent_fd):
        if name == keep:
            continue
        try:
            fd = _open_directory(name, dir_fd=parent_fd)
        except FileNotFoundError:
            continue
        except OSError as error:
            if error.errno in (errno.ENOTDIR, errno.ELOOP):
                try:
                    os.unlink(name, dir_fd=parent_fd)
                except OSError:
                    pass
            continue
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue  # a running worker, or a program it started, still uses it
            try:
                _remove_entry(parent_fd, name)
            except OSError:
                pass
        finally:
            os.close(fd)


def _claim(parent_fd, parent_path):
    """Makes this process's own folder and takes its lock."""
    for _ in range(_CLAIM_ATTEMPTS):
        name = str(uuid.uuid4())
        os.mkdir(name, 0o700, dir_fd=parent_fd)
        # Until its lock is taken the folder is free to any sweep, which may
        # remove it before it is even opened.
        try:
            fd = _open_directory(name, dir_fd=parent_fd)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Another worker's sweep may have taken it between mkdir and
            # flock: the folder must still be the one under its name.
            here, linked = os.fstat(fd), os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
            if here.st_nlink > 0 and (here.st_dev, here.st_ino) == (linked.st_dev, linked.st_ino):
                return _Folder(parent_fd, parent_path, name, fd)
        except (BlockingIOError, FileNotFoundError):
            pass
        os.close(fd)
    raise ScratchError("no scratch folder could be claimed")


def start(app_data_root):
    """Clears what ended workers left and claims this process's folder;
    its programs get it as TMPDIR. Raises OSError or ScratchError."""
    global _own
    parent_path = os.path.join(app_data_root, DIRECTORY)
    parent_fd = _private_parent(app_data_root)
    try:
        _sweep(parent_fd)
        folder = _claim(parent_fd, parent_path)
    except BaseException:
        os.close(parent_fd)
        raise
    with _lock:
        _own = folder
    os.environ["TMPDIR"] = folder.path
    tempfile.tempdir = folder.path


def sweep():
    """Removes the folders of workers that have ended since this one started."""
    with _lock:
        folder = _own
    if folder is None:
        return
    try:
        _sweep(folder.parent_fd, keep=folder.name)
    except OSError:
        pass


def make_directory(prefix):
    """A new private folder inside this process's scratch folder."""
    with _lock:
        folder = _own
    if folder is None:
        raise ScratchError("the worker has no scratch folder")
    return tempfile.mkdtemp(prefix=prefix, dir=folder.path)


def inherited_fds():
    """Descriptors a program the worker starts must inherit: the lock, so
    that the folder is not swept while that program runs."""
    with _lock:
        return () if _own is None else (_own.fd,)


def remove_own():
    """Removes this process's folder on its way out. The folder is first
    renamed, so no thread still running can create anything in it by name.
    Every way out calls this and two may run at once (SIGTERM as the parent
    goes away), each before the process ends: each returns only once the
    folder is gone, or after a few tries; what still escapes keeps no lock
    once the process is gone, and the next worker's sweep removes it."""
    with _lock:
        folder = _own
    if folder is None:
        return
    ending = ENDING_PREFIX + folder.name
    try:
        os.rename(folder.name, ending, src_dir_fd=folder.parent_fd, dst_dir_fd=folder.parent_fd)
    except OSError:
        pass  # renamed already by the other way out
    for attempt in range(5):
        try:
            if _remove_entry(folder.parent_fd, ending) and _remove_entry(folder.parent_fd, folder.name):
                return
        except OSError:
            pass
        time.sleep(0.01 * (attempt + 1))
