"""The processes of a traced run: the box each runs in (strace and the
program), started in a new session and ended, with whatever they left, on
the way out; and a run of several parties (parleyhand's hand and its peers,
pagewatch and pagepoke), started in step, with the terminal a party that
reads one is given."""

import json
import re
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

from . import box, copying, places, processes, slots, strace
from .errors import Refused, Stop
from .text import path_text as shown

# seconds a party of a run of several gets for one step (its prompt, an answer,
# its end): a bound only a hang reaches, since a sound step under strace on a
# loaded machine can take seconds
STEP_TIMEOUT = 60

STRACE = ["strace"] + strace.OPTIONS
STRACE_AT = "/run/ipclab-strace/strace"   # where the box shows its copy of strace
RUN_TIMEOUT = 120       # seconds any one traced run may take (pagewatch: about 52)
# The box of each traced run (tools/ipclab/box.py): strace and the program, of every party.
RUN_LIMITS = places.Limits(memory=512 << 20, per_process=1 << 30, processes=200, cpu=RUN_TIMEOUT, disk=64 << 20,
                           inodes=4096, fsize=64 << 20)
RECORD_BOUND = RUN_LIMITS.fsize   # bytes of a party's record read
SAID_KEPT = 4096                  # bytes of what a box says kept, for an error
EXECVE = re.compile(rb"[0-9]+ +[0-9.]+ execve\(")  # a record's line of the program's start


# The first process of a run's box: starts each party's program in a session
# of its own, on the descriptors given as its standard input, output and
# error, stopped before it starts, and strace beside it, which attaches to it
# and writes its record to the descriptor given; the first party at once and
# each next one when the tool writes a byte on `go` (none more once `go` is
# closed); writes "PARTY STATUS" on `ended` as each party's program ends, the
# moment it ends; and ends once every program and strace has ended.
PARTIES = r"""
import ctypes, json, os, select, signal, sys, time
go, ended, parties = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
prctl = ctypes.CDLL(None, use_errno=True).prctl
# Not dumpable (PR_SET_DUMPABLE, 0): the programs run under this uid, and
# could otherwise trace this process or open its descriptors through /proc:
# the records, the channels to the tool.
prctl(4, 0, 0, 0, 0)
null = os.open("/dev/null", os.O_RDONLY)
running = {}   # pidfd -> (pid, party, whether it is the program)
def state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return "X"
def child(fds, argv, gate=None, ready=None):
    pid = os.fork()
    if pid:
        return pid
    for std, fd in enumerate(fds):
        os.dup2(fd, std)
    keep = sorted(fd for fd in (gate, ready) if fd is not None) + [1 << 16]
    os.closerange(3, keep[0])
    for low, high in zip(keep, keep[1:]):
        os.closerange(low + 1, high)
    for sig in (signal.SIGINT, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    if gate is not None:
        # The program: in a session of its own, holding nothing of ours but
        # the gate (closed as it starts), it waits until its strace holds it.
        os.setsid()
        prctl(4, 1, 0, 0, 0)
        os.close(ready)   # strace may attach now
        if os.read(gate, 1) != b"g":
            os._exit(125)
    try:
        os.execvp(argv[0], argv)
    except OSError as e:
        os.write(2, ("%s: %s\n" % (argv[0], e.strerror)).encode())
    os._exit(127)
def start(number):
    fds, record, strace, argv = parties[number]
    gate, opened = os.pipe()
    waiting, ready = os.pipe()
    pid = child(fds, argv, gate, ready)
    os.close(gate)
    os.close(ready)
    os.read(waiting, 1)   # until it may be traced (dumpable), or gone
    os.close(waiting)
    # strace attaches from beside the program, not as its parent; its record
    # goes to a file without a name that only the tool and strace hold.
    tracer = child((null, record, 2), strace + ["-o", "/dev/stdout", "-p", str(pid)])
    # Attached, strace writes the call the program waits in at once: from
    # then on it stops at every call, the program's start (execve) included.
    while os.fstat(record).st_size == 0 and state(tracer) not in "ZX":
        time.sleep(0.001)
    if state(tracer) not in "ZX":
        os.write(opened, b"g")
    os.close(opened)   # unopened: strace could not attach, and the program does not start
    running[os.pidfd_open(pid)] = (pid, number, True)
    running[os.pidfd_open(tracer)] = (tracer, number, False)
start(0)
following = 1
while running or following < len(parties):
    for fd in select.select(list(running) + ([go] if following < len(parties) else []), [], [])[0]:
        if fd == go and os.read(go, 1) == b"g":
            start(following)
            following += 1
        elif fd == go:
            following = len(parties)
        else:
            pid, number, program = running.pop(fd)
            os.close(fd)
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            if program:
                os.write(ended, b"%d %d\n" % (number, status))
"""


class Parties:
    """The parties of one run, each strace and a program, in one box
    (RunBox). `parties`: (log, argv, (stdin, stdout, stderr)) each, the
    descriptors this tool's, handed to the party. The first starts at once,
    each next one at next(); wait_ended(N) waits for party N's end."""

    def __init__(self, scratch, parties, work=None, env=None, network=False, show=(), copied=False):
        self.names = [shown(argv[0]) for _, argv, _ in parties]
        self.logs = [log for log, _, _ in parties]
        run = RunBox(scratch, [argv[0] for _, argv, _ in parties], work, show, copied)
        go, self.go = os.pipe()
        self.ended_pipe, ended = os.pipe()
        # Each party's record: a file without a name, in this tool's folder,
        # which only strace (given it as its output) and this tool hold.
        self.records = [tempfile.TemporaryFile(dir=scratch) for _ in parties]
        spec = [[list(fds), record.fileno(), run.strace(), [run.paths[argv[0]]] + list(argv[1:])]
                for (_, argv, fds), record in zip(parties, self.records)]
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        command = run.command([python, "-I", "-S", "-c", PARTIES, str(go), str(ended), json.dumps(spec)], env, network)
        # What the box itself says (a box that cannot start, say), for an
        # error: its last SAID_KEPT bytes, from a pipe (a file there would be
        # the programs' to write, through /proc, without bound).
        self.said_pipe, said = os.pipe()
        os.set_blocking(self.said_pipe, False)
        self.said = b""
        self.proc = start(command, stdin=subprocess.DEVNULL, stdout=said, stderr=said,
                          pass_fds=sorted({fd for _, _, fds in parties for fd in fds} | {go, ended} |
                                          {record.fileno() for record in self.records}))
        for fd in (go, ended, said):
            os.close(fd)
        self.status = {}     # party -> its exit status
        self.gone = False    # the box ended

    def next(self):
        """Starts the next party."""
        try:
            os.write(self.go, b"g")
        except BrokenPipeError:
            pass   # the box has ended: the wait for the party says so

    def hear(self):
        """Reads what the box said so far, keeping the last SAID_KEPT bytes."""
        while self.said_pipe is not None:
            try:
                data = os.read(self.said_pipe, 65536)
            except BlockingIOError:
                return
            if not data:
                os.close(self.said_pipe)
                self.said_pipe = None
            self.said = (self.said + data)[-SAID_KEPT:]

    def poll(self, seconds):
        """Reads the ends the box told of, waiting up to `seconds` for one."""
        self.hear()
        if self.gone or not select.select([self.ended_pipe], [], [], seconds)[0]:
            return
        data = os.read(self.ended_pipe, 4096)
        self.gone = not data
        for line in data.decode().splitlines():
            party, status = line.split()
            self.status[int(party)] = int(status)

    def ended(self, party):
        return party in self.status or self.gone

    def how(self, party):
        """How party `party` ended, in words."""
        status = self.status.get(party)
        if status is None:
            return "was still running when its box ended" + self.box_said()
        if status >= 0:
            return "ended with status %d" % status
        try:
            return "was killed by %s" % signal.Signals(-status).name
        except ValueError:
            return "was killed by signal %d" % -status

    def box_said(self):
        self.hear()
        lines = self.said.decode(errors="replace").strip().splitlines()
        return ": %s" % lines[-1] if lines else ""

    def wait_ended(self, party, seconds=STEP_TIMEOUT):
        until = time.monotonic() + seconds
        while not self.ended(party):
            if time.monotonic() > until:
                raise Stop("%s did not end within %d s" % (self.names[party], seconds))
            self.poll(0.1)
        if party not in self.status:
            raise Stop("%s %s" % (self.names[party], self.how(party)))

    def finish(self, seconds=STEP_TIMEOUT):
        """Waits for the box to end once every party has ended, then keeps
        each party's record at its log's path."""
        os.close(self.go)
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            raise Stop("the box of %s did not end within %d s" % (" and ".join(self.names), seconds)) from None
        finally:
            os.close(self.ended_pipe)
            self.hear()
            if self.said_pipe is not None:
                os.close(self.said_pipe)
        for log, record in zip(self.logs, self.records):
            keep_record(record, log)


def keep_record(record, log):
    """Copies a record (an open file) to `log`, a new file of this tool's,
    up to RECORD_BOUND bytes (strace's file size limit bounds it already),
    from the program's start on: what strace saw before, as it attached to
    the waiting program, is its start-up, not the program's."""
    record.seek(0)
    started = False
    with open(log, "xb") as f:
        left = RECORD_BOUND
        for line in record:
            left -= len(line)
            if left < 0:
                break
            started = started or EXECVE.match(line) is not None
            if started:
                f.write(line)
    record.close()


class Terminal:
    """A pseudo-terminal, as a terminal window gives a program: its side
    (ends(), the party's standard input, output and error) goes to a party
    of `run` (Parties), what the program writes is collected here and lines
    are typed into it."""

    def __init__(self, name):
        self.master, self.slave = pty.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[3] &= ~termios.ECHO        # no echo: the output is the program's own
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.name = shown(name)
        self.run, self.party = None, None
        self.out = b""
        self.closed = False

    def ends(self):
        return (self.slave,) * 3

    def handed(self, run, party):
        """The terminal's side is party `party` of `run` now, and no longer here."""
        self.run, self.party = run, party
        os.close(self.slave)

    def pump(self, seconds):
        """Reads what came, waiting up to `seconds`; whether anything did."""
        ready, _, _ = select.select([self.master], [], [], seconds)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError:
            data = b""
        if not data:
            self.closed = True
        self.out += data
        return bool(data)

    def wait_for(self, text, count=1, seconds=STEP_TIMEOUT):
        until = time.monotonic() + seconds
        while self.out.count(text.encode()) < count:
            if self.closed or time.monotonic() > until:
                raise Stop("no %r from %s within %d s" % (text, self.name, seconds))
            self.run.poll(0)
            # what it wrote before it ended is read before it counts as ended
            if self.run.ended(self.party) and not self.pump(0.5):
                last = self.out.decode(errors="replace").strip().splitlines()[-1:]
                raise Stop("%s %s, before it wrote %r%s" % (
                    self.name, self.run.how(self.party), text, "; its last line: %r" % last[0] if last else ""))
            self.pump(0.1)

    def type(self, line):
        os.write(self.master, (line + "\n").encode())

    def finish(self, seconds=STEP_TIMEOUT):
        """What the program wrote, once its box has ended (the terminal closed)."""
        until = time.monotonic() + seconds
        while not self.closed and time.monotonic() < until:
            self.pump(0.1)
        os.close(self.master)
        if not self.closed:
            raise Stop("the terminal of %s was still open %d s after its box ended" % (self.name, seconds))
        return self.out.decode(errors="replace")


class Boxed(list):
    """A command to run in a box: start() starts it there."""
    box = None


PLACE = []  # where boxes are made, found once


def place():
    if not PLACE:
        try:
            PLACE.append(box.detect())
        except Refused as e:
            raise Stop(str(e)) from None
    return PLACE[0]


def work_folder(scratch):
    """A folder of the run's own, which the boxes' uids can write in."""
    work = os.path.join(scratch, "work")
    os.mkdir(work)
    if place().root:
        os.chmod(scratch, 0o711)
        os.chmod(work, 0o777)
    return work


class RunBox:
    """The box one traced run is made in (tools/ipclab/box.py): its programs
    (copies, that may only be read and run) and `show` read-only at their
    paths, `work` (a folder of this tool's) writable at its path and the
    working directory (else an empty folder of the box's), and strace, a
    copy that may only be executed: the kernel starts it not dumpable, so no
    program of the run can trace it or open its record through /proc. Every
    process of the run, of every party, is in this one box, with a PID
    namespace of its own: parties meet as two programs of one user do (one
    reads the other's /proc files, signals it), which two boxes, two user
    namespaces, forbid."""

    def __init__(self, scratch, programs, work=None, show=(), copied=False):
        widest = next((p for p in programs if places.sanitized(p)), programs[0])
        self.box = box.Box(place(), places.limits_for(RUN_LIMITS, widest), scratch, slot=slots.take_slot(), own_uid=False)
        self.work = work
        self.rw = [(work, work)] if work else []
        self.ro = [(p, p) for p in show]
        if work and copied and self.box.place.namespaces:
            # Someone's own folder: a copy in the run's filesystem, bounded
            # as the rest of what it writes (read-only, past that bound),
            # which goes with the run.
            try:
                self.box.seed(work, max_bytes=RUN_LIMITS.disk, max_files=RUN_LIMITS.inodes,
                              skip=list(programs) + [scratch])
                self.rw = [(os.path.join(self.box.dir, "mnt", "home"), work)]
            except (copying.TooBig, OSError):  # too large, or not all of it readable
                self.rw, self.ro = [], self.ro + [(work, work)]
        self.paths = {}
        for program in programs:
            copy = self.box.copy_in(program)
            self.ro.append((copy, program))
            self.paths[program] = self.box.at(copy, program)
        found = shutil.which("strace")
        if found is None:
            raise Stop("strace is not installed (Debian: apt-get install strace)")
        copy = self.box.copy_in(found)
        os.chmod(copy, 0o111)
        self.ro.append((copy, STRACE_AT))
        self.strace_path = self.box.at(copy, STRACE_AT)

    def strace(self):
        """strace's command, but for its output and the process it attaches to."""
        return [self.strace_path] + STRACE[1:]

    def command(self, argv, env=None, network=False):
        """argv in the box: only git's settings, the language and a
        sanitized build's options pass from `env` (this tool's by default)."""
        kept = {k: v for k, v in (env or os.environ).items()
                if k.startswith("GIT_") or k in ("LANG", "LC_ALL", "LC_CTYPE", "TERM", "TZ")
                or k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}  # a sanitized build, as its caller set it
        command = Boxed(self.box.command(argv, ro=self.ro, rw=self.rw, env=kept, cwd=self.work,
                                         ipc_namespace=False, network=network))
        command.box = self.box
        return command


started = []   # every process group this run started, ended on the way out


def start(argv, **options):
    if isinstance(argv, Boxed):
        options.pop("cwd", None)
        options.pop("env", None)
        proc = argv.box.popen(list(argv), **options)
        proc.box = argv.box
    else:
        proc = subprocess.Popen(argv, start_new_session=True, **options)
    started.append(proc)
    return proc


def tracer(proc):
    """strace's id, as this tool sees it: in a box, strace is below the
    box's own first processes, the one that traces a process of the run
    and is not traced itself (a program may trace, and be named, as it likes)."""
    if getattr(proc, "box", None) is None:
        return proc.pid
    if getattr(proc, "strace", None) is None:
        for pid in processes.descendants(proc.pid):
            found = traced_by(pid)
            if found and not traced_by(found):
                proc.strace = found
                break
    return getattr(proc, "strace", None) or proc.pid


def traced_by(pid):
    """The id of the process that traces `pid`, or 0."""
    try:
        with open("/proc/%d/status" % pid, "rb") as f:
            found = re.search(rb"^TracerPid:\s*([0-9]+)$", f.read(), re.M)
    except OSError:
        return 0
    return int(found.group(1)) if found else 0


def tracees(tracer):
    """The live processes `tracer` (a strace) traces: with -f every process
    the program started, a detached one (its own session, its parent gone) too."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/status" % entry, encoding="utf-8") as f:
                status = f.read()
        except (OSError, ValueError):
            continue
        if re.search(r"^TracerPid:\s*%d$" % tracer, status, re.M) and not re.search(r"^State:\s*[ZX]", status, re.M):
            found.append(int(entry))
    return found


def own_id(pid):
    """A process's id as strace in its box records it: the last of its ids
    in the nested PID namespaces (NSpid)."""
    try:
        with open("/proc/%d/status" % pid, encoding="utf-8") as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
    except (OSError, ValueError, IndexError):
        pass
    return pid


def end_tracees(tracer):
    """Ends every process `tracer` traces, again until none is left (one may
    fork while the others are ended); strace records each end. Their ids."""
    ended = []
    # A killed process is gone only once the kernel has run its exit, which
    # on a loaded machine can take a while: wait for that, within bounds.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        pids = tracees(tracer)
        if not pids:
            break
        inner = [own_id(pid) for pid in pids]
        processes.signal_each(pids, signal.SIGKILL)
        ended += [pid for pid in inner if pid not in ended]
        time.sleep(0.01)
    return ended


def stop(proc):
    """Ends strace, the program and everything the program started: a
    process in a session of its own is found as strace's tracee."""
    if proc.poll() is None:
        end_tracees(tracer(proc))
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
    if getattr(proc, "box", None) is not None:
        proc.box.end()


def stop_all():
    """Programs run in sessions of their own, so an interrupt of this tool does
    not reach them: end whatever is still there. A process strace had not yet
    seen, or no longer traced, was left to this tool (a subreaper): it is
    ended too, until none is left."""
    for proc in started:
        if proc.poll() is None or getattr(proc, "box", None) is not None:
            stop(proc)
    processes.end_descendants()
