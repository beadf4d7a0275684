"""Runs the packaged worker with one of its durable writes killed by SIGKILL.

Usage (working directory: the resource directory, as the worker's own):
    python3 -E -s -B worker_write_kill.py SUFFIX MODE [VALUE] -- WORKER-ARGUMENTS...

The first durable write whose file name ends with SUFFIX is the one killed:
- "step N": the worker kills itself right before the N-th system call the
  write makes (0 is before its first; a number past its last lets it end);
- "after MICROSECONDS": a forked watcher sends SIGKILL that long after the
  write began (it may end first);
- "measure PATH": nothing is killed; the write's length in microseconds is
  appended to PATH.
Every other write, and everything else the worker does, is left as it is.
"""

import os
import signal
import sys
import threading
import time

# The calls a durable write makes; each is a moment a kill may fall before.
CALLS = ("open", "fchmod", "write", "fsync", "close", "link", "unlink")


def _kill_self():
    os.kill(os.getpid(), signal.SIGKILL)


def _watcher(microseconds):
    """Forks a process that kills this one `microseconds` from now."""
    target = os.getpid()
    if os.fork() == 0:
        # Counted from here: the worker goes on into its write as the fork returns.
        until = time.perf_counter_ns() + microseconds * 1000
        # A spin, not a sleep: the offsets are shorter than a timer's slack.
        while time.perf_counter_ns() < until:
            pass
        os.kill(target, signal.SIGKILL)
        os._exit(0)


def _stepped(write, limit):
    count = [0]
    saved = {name: getattr(os, name) for name in CALLS}
    writer = threading.get_ident()

    def counting(name):
        real = saved[name]

        def call(*args, **kwargs):
            # Only the write's own calls count, not another thread's meanwhile.
            if threading.get_ident() == writer:
                if count[0] == limit:
                    _kill_self()
                count[0] += 1
            return real(*args, **kwargs)

        return call

    def run(*args):
        for name in CALLS:
            setattr(os, name, counting(name))
        try:
            return write(*args)
        finally:
            for name, real in saved.items():
                setattr(os, name, real)

    return run


def main():
    split = sys.argv.index("--")
    suffix, mode, *value = sys.argv[1:split]
    worker_arguments = sys.argv[split + 1:]
    sys.path.insert(0, os.getcwd())
    from worker import main as worker_main
    from worker import nofollow

    real_write = nofollow.write_new_private
    armed = [True]

    def write(dir_fd, name, data):
        if not armed[0] or not name.endswith(suffix):
            return real_write(dir_fd, name, data)
        armed[0] = False
        if mode == "step":
            return _stepped(real_write, int(value[0]))(dir_fd, name, data)
        if mode == "after":
            _watcher(int(value[0]))
            return real_write(dir_fd, name, data)
        began = time.perf_counter_ns()
        try:
            return real_write(dir_fd, name, data)
        finally:
            with open(value[0], "a", encoding="ascii") as out:
                out.write("%d\n" % ((time.perf_counter_ns() - began) // 1000))

    nofollow.write_new_private = write
    worker_main.lifecycle.shutdown(worker_main.main(worker_arguments))


if __name__ == "__main__":
    main()
