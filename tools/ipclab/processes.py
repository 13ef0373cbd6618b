"""Processes a tool started, and everything they started in turn.

A tool that runs someone else's program becomes a child subreaper, so that
whatever the program detaches (a new session, a parent that ended) stays
below the tool, where these functions find it by the parents' ids in /proc
and end it."""
import contextlib
import ctypes
import os
import signal
import subprocess
import threading
import time

from .errors import Interrupted

PR_SET_CHILD_SUBREAPER = 36
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)  # HUP: the terminal was closed


def interrupted_once(signum, _frame):
    """The handler of INT, TERM and HUP for a tool that cleans up: it takes
    the first, and ignores the rest so that the clean-up is not cut short."""
    for sig in ENDING_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    raise Interrupted(signum)


def become_subreaper():
    """Orphans of this process's descendants become its children; the
    system's reason when it cannot be one, else None."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        return os.strerror(ctypes.get_errno())
    return None


def children(pid):
    """The ids of pid's children, None where the kernel does not tell."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            return [int(kid) for kid in f.read().split()]
    except OSError:
        return None


def descendants(root=None):
    """The live processes below `root` (this process by default), by their
    parents' ids in /proc; a process that has ended but is not yet reaped
    is not among them."""
    parent_of = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError, ValueError, IndexError):
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] not in ("Z", "X"):
                parent_of[int(entry)] = int(fields[1])
    found, frontier = set(), {os.getpid() if root is None else root}
    while frontier:
        frontier = {pid for pid, parent in parent_of.items() if parent in frontier and pid not in found}
        found |= frontier
    return sorted(found)


def runnable_below(root=None):
    """How many threads of the live processes below `root` (this process
    by default) are runnable now: running on a CPU, or waiting for one."""
    count = 0
    for pid in descendants(root):
        with contextlib.suppress(OSError):
            for tid in os.listdir(f"/proc/{pid}/task"):
                with contextlib.suppress(OSError, IndexError):
                    with open(f"/proc/{pid}/task/{tid}/stat", encoding="utf-8", errors="replace") as f:
                        count += f.read().rsplit(")", 1)[1].split()[0] == "R"
    return count


def reap():
    """Collects every child that has ended, without waiting."""
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass


class Adopted:
    """A subreaper's orphans, reaped as they end, in a thread of its own:
    a long run (a whole test suite) leaves thousands, and unreaped they
    count against their uid's process limit. The commands the tool itself
    waits for are started through popen(), under the same lock as the
    reaping, so none of them is ever reaped here in their waiter's place."""

    def __init__(self, period=0.5):
        self.lock, self.mine, self.period = threading.Lock(), set(), period
        threading.Thread(target=self._reap, daemon=True).start()

    def popen(self, *args, **kwargs):
        with self.lock:
            process = subprocess.Popen(*args, **kwargs)
            self.mine.add(process.pid)
        return process

    def done(self, process):
        with self.lock:
            self.mine.discard(process.pid)

    def _reap(self):
        while True:
            time.sleep(self.period)
            with self.lock:
                for pid in children(os.getpid()) or []:
                    if pid not in self.mine:
                        with contextlib.suppress(ChildProcessError):
                            os.waitpid(pid, os.WNOHANG)


def signal_each(pids, sig):
    """Sends `sig` to each of `pids`; one that has ended already, or that
    may not be signalled, is passed over."""
    for pid in pids:
        with contextlib.suppress(OSError):
            os.kill(pid, sig)


def end_descendants(within=20):
    """Kills every descendant and reaps it, again until none is left (one
    may fork while the others are ended) or `within` seconds have passed;
    the ids still there then."""
    deadline = time.monotonic() + within
    while True:
        left = descendants()
        if not left or time.monotonic() > deadline:
            reap()
            return left
        signal_each(left, signal.SIGKILL)
        reap()
        time.sleep(0.01)


def run_quietly(argv, **kw):
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=60, check=False, **kw)
    except (OSError, subprocess.SubprocessError) as e:
        return subprocess.CompletedProcess(argv, 127, b"", str(e).encode())
