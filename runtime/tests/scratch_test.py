"""The worker's scratch folder in the data root: a starting worker removes
what ended workers left, never what a live one (or a program it started)
still holds, and never follows a link out of the data root; a worker's way
out removes its own folder.

Each case runs worker processes of their own (the folder's lock belongs to
a process), through the scratch module as the worker's start-up calls it.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

RUNTIME = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A process that claims its scratch folder, leaves a file in it, says where,
# and then waits for a line on standard input; "exit" ends it through
# remove_own(), "kill" by SIGKILL, "child" first starts a program that
# inherits the lock and outlives it (ended by the test).
HOLDER = r"""
import os, signal, subprocess, sys
from worker import scratch
scratch.start(sys.argv[1])
folder = scratch.make_directory("legs-")
with open(os.path.join(folder, "0-0.wav"), "wb") as out:
    out.write(b"speech")
print(os.environ["TMPDIR"], flush=True)
how = sys.stdin.readline().strip()
if how == "child":
    child = subprocess.Popen(["sleep", "600"], pass_fds=scratch.inherited_fds())
    print(child.pid, flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
if how == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
scratch.remove_own()
"""


class Holder:
    def __init__(self, root):
        self.process = subprocess.Popen([sys.executable, "-B", "-E", "-s", "-c", HOLDER, root], cwd=RUNTIME,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.folder = self.process.stdout.readline().strip()

    def end(self, how):
        self.process.stdin.write(how + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        self.process.wait()
        return answer


def wait_gone(pid):
    """Until `pid` (not our child) has exited: its descriptors, and so its
    locks, are gone once it is a zombie or reaped."""
    while True:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return
        except FileNotFoundError:
            return
        os.sched_yield()


def start_worker(root):
    """A worker's start-up (its sweep and its own folder), then its way out."""
    code = "import sys; from worker import scratch; scratch.start(sys.argv[1]); scratch.remove_own()"
    subprocess.run([sys.executable, "-B", "-E", "-s", "-c", code, root], cwd=RUNTIME, check=True)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="murlo-scratch-test-")
        self.root = os.path.join(self.base, "data")
        os.mkdir(self.root, 0o700)
        self.scratch = os.path.join(self.root, "scratch")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def entries(self):
        return sorted(os.listdir(self.scratch))

    def test_what_a_starting_worker_keeps(self):
        cases = [
            # (how the holder ends, whether its folder survives the next start)
            ("running", True),
            ("exit", False),
            ("kill", False),
            ("child", True),  # killed, but a program it started still holds the lock
        ]
        for how, kept in cases:
            with self.subTest(how=how):
                holder = Holder(self.root)
                self.assertTrue(holder.folder.startswith(self.scratch + "/"), holder.folder)
                self.assertEqual(os.stat(holder.folder).st_mode & 0o777, 0o700)
                child = None
                if how != "running":
                    answer = holder.end(how)
                    child = int(answer) if how == "child" else None
                start_worker(self.root)
                self.assertEqual(os.path.isdir(holder.folder), kept, self.entries())
                if child is not None:
                    os.kill(child, 9)
                    wait_gone(child)
                if how == "running":
                    holder.end("exit")
                    self.assertFalse(os.path.exists(holder.folder))
                start_worker(self.root)
                if child is not None:
                    # The program that held the lock is gone: the next start removes the folder.
                    self.assertFalse(os.path.exists(holder.folder), self.entries())
                self.assertEqual(self.entries(), [])

    def test_strays_go_and_links_are_not_followed(self):
        outside = os.path.join(self.base, "outside")
        os.mkdir(outside)
        with open(os.path.join(outside, "keep.txt"), "w") as out:
            out.write("mine")
        os.mkdir(self.scratch, 0o755)
        os.symlink(outside, os.path.join(self.scratch, "link"))
        with open(os.path.join(self.scratch, "stray.wav"), "w") as out:
            out.write("speech")
        os.makedirs(os.path.join(self.scratch, "left", "legs-x"))
        start_worker(self.root)
        self.assertEqual(self.entries(), [])
        self.assertEqual(os.stat(self.scratch).st_mode & 0o777, 0o700)
        self.assertEqual(os.listdir(outside), ["keep.txt"])

    def test_a_sweep_between_making_the_folder_and_locking_it(self):
        # Another worker's sweep runs right after this one made its folder,
        # before it could open and lock it: the folder is free to the sweep,
        # which removes it, and the start must claim another.
        code = r"""
import os, sys
from worker import scratch
made = os.mkdir
raced = []
def mkdir(name, mode=0o777, *, dir_fd=None):
    made(name, mode, dir_fd=dir_fd)
    if dir_fd is not None and name != scratch.DIRECTORY and not raced:
        raced.append(name)
        scratch._sweep(dir_fd)
os.mkdir = mkdir
scratch.start(sys.argv[1])
assert raced and os.path.basename(os.environ["TMPDIR"]) != raced[0], raced
print(os.environ["TMPDIR"], flush=True)
scratch.remove_own()
"""
        done = subprocess.run([sys.executable, "-B", "-E", "-s", "-c", code, self.root], cwd=RUNTIME,
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.strip().startswith(self.scratch + "/"), done.stdout)
        self.assertEqual(self.entries(), [])


if __name__ == "__main__":
    unittest.main()
