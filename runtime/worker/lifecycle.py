"""How the worker ends: when the parent-liveness descriptor reaches end of
file (the application is gone or has stopped us), when standard input ends,
or on SIGTERM. Child processes an operation started are ended first; they
stay in our process group, so a group stop reaches them as well. The worker
never signals its own group: the capture helper may have joined it. Then
the worker's scratch folder goes, with the speech and text it may hold.
"""

import os
import signal
import subprocess
import threading
import time

from . import scratch

LIVENESS_VARIABLE = "TSY_PARENT_LIVENESS_FD"

_children_lock = threading.Lock()
_children = set()


def track(process: subprocess.Popen):
    """Registers a child process so that shutdown ends it."""
    with _children_lock:
        _children.add(process)


def untrack(process: subprocess.Popen):
    with _children_lock:
        _children.discard(process)


# How long the way out waits for killed children to be gone, so that none
# writes into the scratch folder as it is removed.
_CHILD_WAIT_SECONDS = 0.5


def shutdown(status=0):
    with _children_lock:
        children = list(_children)
    for child in children:
        try:
            child.kill()
        except OSError:
            pass
    until = time.monotonic() + _CHILD_WAIT_SECONDS
    for child in children:
        try:
            child.wait(timeout=max(0.0, until - time.monotonic()))
        except Exception:  # still going, or already reaped by its owner: the sweep of a later worker covers it
            pass
    scratch.remove_own()
    # Every line is flushed as it is written; flushing here could re-enter a
    # write that the signal interrupted.
    os._exit(status)


def liveness_descriptor():
    """The inherited read end named by the environment, or None."""
    text = os.environ.get(LIVENESS_VARIABLE, "")
    if not text.isdigit():
        return None
    fd = int(text)
    try:
        os.fstat(fd)
    except OSError:
        return None
    return fd


def watch_liveness(fd):
    """Ends the worker once the descriptor reaches end of file."""

    def run():
        while True:
            try:
                data = os.read(fd, 4096)
            except InterruptedError:
                continue
            except OSError:
                data = b""
            if not data:
                shutdown(0)

    thread = threading.Thread(target=run, name="liveness", daemon=True)
    thread.start()
    return thread


def end_on_sigterm():
    signal.signal(signal.SIGTERM, lambda _signum, _frame: shutdown(0))
