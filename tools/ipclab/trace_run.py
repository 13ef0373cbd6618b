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
import signal
import subprocess
import sys
import termios
import time

from . import box, places, processes, slots, strace
from .errors import Refused, Stop
from .text import path_text as shown

# seconds a party of a run of several gets for one step (its prompt, an answer,
# its end): a bound only a hang reaches, since a sound step under strace on a
# loaded machine can take seconds
STEP_TIMEOUT = 60

STRACE = ["strace"] + strace.OPTIONS
RUN_TIMEOUT = 120       # seconds any one traced run may take (pagewatch: about 52)
# The box of each traced run (tools/ipclab/box.py): strace and the program, of every party.
RUN_LIMITS = places.Limits(memory=512 << 20, per_process=1 << 30, processes=200, cpu=RUN_TIMEOUT, disk=64 << 20,
                           inodes=4096, fsize=64 << 20)


PARTIES = r"""
import json, os, select, signal, sys
go, ended, parties = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
running = {}
def start(number):
    fds, argv = parties[number]
    pid = os.fork()
    if pid == 0:
        os.setsid()
        for std, fd in enumerate(fds):
            os.dup2(fd, std)
        os.closerange(3, 1 << 16)
        for sig in (signal.SIGINT, signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(sig, signal.SIG_DFL)
        try:
            os.execvp(argv[0], argv)
        except OSError as e:
            os.write(2, ("%s: %s\n" % (argv[0], e.strerror)).encode())
        os._exit(127)
    running[os.pidfd_open(pid)] = (pid, number)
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
            pid, number = running.pop(fd)
            os.close(fd)
            os.write(ended, b"%d %d\n" % (number, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])))
"""


class Parties:
    """The parties of one run, each strace and a program, in one box
    (RunBox). `parties`: (log, argv, (stdin, stdout, stderr)) each, the
    descriptors this tool's, handed to the party. The first starts at once,
    each next one at next(); wait_ended(N) waits for party N's end."""

    def __init__(self, scratch, parties, work=None):
        self.names = [shown(argv[0]) for _, argv, _ in parties]
        run = RunBox(scratch, [argv[0] for _, argv, _ in parties], work)
        go, self.go = os.pipe()
        self.ended_pipe, ended = os.pipe()
        spec = [[list(fds), run.strace(log, argv)] for log, argv, fds in parties]
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        command = run.command([python, "-I", "-S", "-c", PARTIES, str(go), str(ended), json.dumps(spec)])
        # what the box itself says (a box that cannot start, say) is kept for an error
        self.said = os.path.join(scratch, "box.said")
        with open(self.said, "wb") as said:
            self.proc = start(command, stdin=subprocess.DEVNULL, stdout=said, stderr=said,
                              pass_fds=sorted({fd for _, _, fds in parties for fd in fds} | {go, ended}))
        os.close(go)
        os.close(ended)
        self.status = {}     # party -> its exit status
        self.gone = False    # the box ended

    def next(self):
        """Starts the next party."""
        try:
            os.write(self.go, b"g")
        except BrokenPipeError:
            pass   # the box has ended: the wait for the party says so

    def poll(self, seconds):
        """Reads the ends the box told of, waiting up to `seconds` for one."""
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
        try:
            with open(self.said, encoding="utf-8", errors="replace") as f:
                lines = f.read().strip().splitlines()
        except OSError:
            lines = []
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
        """Waits for the box to end once every party has ended."""
        os.close(self.go)
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            raise Stop("the box of %s did not end within %d s" % (" and ".join(self.names), seconds)) from None
        finally:
            os.close(self.ended_pipe)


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
    working directory (else an empty folder of the box's), and a folder of
    its own where strace writes each party's record. Every process of the
    run, of every party, is in this one box, with a PID namespace of its own:
    parties meet as two programs of one user do (one reads the other's
    /proc files, signals it), which two boxes, two user namespaces, forbid."""

    def __init__(self, scratch, programs, work=None, show=()):
        widest = next((p for p in programs if places.sanitized(p)), programs[0])
        self.box = box.Box(place(), places.limits_for(RUN_LIMITS, widest), scratch, slot=slots.take_slot(), own_uid=False)
        self.records = os.path.join(self.box.dir, "record")
        os.mkdir(self.records)
        if self.box.own_uid:
            os.chown(self.records, self.box.uid, self.box.gid)
        self.work = work
        self.rw = [(self.records, "/run/record")] + ([(work, work)] if work else [])
        self.ro = [(p, p) for p in show]
        self.paths = {}
        for program in programs:
            copy = self.box.copy_in(program)
            self.ro.append((copy, program))
            self.paths[program] = self.box.at(copy, program)

    def strace(self, log, argv):
        """strace's command for argv (argv[0] one of the programs): its
        record in the box's folder, which `log` links to."""
        os.symlink(os.path.join(self.records, os.path.basename(log)), log)
        inside = self.box.at(self.records, "/run/record")
        return STRACE + ["-o", inside + "/" + os.path.basename(log), "--", self.paths[argv[0]]] + list(argv[1:])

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


def strace_command(log, argv, work=None, env=None, network=False, show=()):
    """strace and the program (argv) in a box of its own (RunBox), strace's
    record linked to from `log`."""
    run = RunBox(os.path.dirname(log), [argv[0]], work, show)
    return run.command(run.strace(log, argv), env, network)


# The first process of a run of several parties, in their box: starts each
# party's command (strace and its program) in a session of its own, on the
# descriptors given as its standard input, output and error, the first at
# once and each next one when the tool writes a byte on `go` (none more once
# `go` is closed); writes "PARTY STATUS" on `ended` as each ends, the moment
# it ends; and ends after the last.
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
    box's own first processes."""
    if getattr(proc, "box", None) is None:
        return proc.pid
    if getattr(proc, "strace", None) is None:
        for pid in processes.descendants(proc.pid):
            try:
                with open("/proc/%d/comm" % pid, encoding="utf-8") as f:
                    if f.read().strip() == "strace":
                        proc.strace = pid
                        break
            except OSError:
                continue
    return getattr(proc, "strace", None) or proc.pid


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
