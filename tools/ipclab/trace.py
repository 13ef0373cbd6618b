#!/usr/bin/python3
"""tools/trace: a picture of one real run, drawn from what the kernel saw.

    tools/trace [--calls] [--mermaid FILE] [--timeline FILE] [--page FILE] [--save-strace FILE] PROGRAM [ARGS...]
    tools/trace --all DIR [NAME...]
    tools/trace [--calls [--width N]] [--mermaid FILE] [--timeline FILE] --from-strace LOG [LOG...]
    tools/trace --strace-options

Runs PROGRAM (one of ours by name from the build directory, $IPCLAB_BUILD_DIR
or build/, or any path) under `strace -f -ttt -T -y` and turns the record into

  * a Mermaid sequenceDiagram: one participant per process (parent, child,
    grandchild..., with the programs it ran), the shared objects the run
    touched (System V segments with their keys, files mapped shared) and
    standard input, output and error; one arrow per call that carries a
    mechanism, in the order the kernel saw them; a long run of the same calls
    folded into one note with its count and duration;
  * a trace-event JSON timeline (Perfetto UI, chrome://tracing): a track per
    process, a slice per system call, flow arrows for fork and signals.

Without a file option the Mermaid text goes to standard output. The program's
own output goes to standard error. Every run is made inside a private System V
IPC namespace (unshare --ipc, with a user namespace when not root), so the
segments it makes never meet another run's. parleyhand is driven as the tour
drives it: its first party peers/parleylead on a pseudo-terminal of its own,
the lines typed in turn; pagewatch runs on a pseudo-terminal, and 3 s in
peers/pagepoke changes byte 0 to 'z'. Both parties are traced, in one box
(RunBox), where they reach each other as two programs of one user do.

--page FILE writes the diagram as an HTML page that a browser draws offline,
with Mermaid's own library as installed here inside it (tools/ipclab/page.py
says where it is looked for); nothing is fetched when the page is viewed.
--all DIR writes DIR/NAME.mmd and DIR/NAME.json for every program the tour
shows (or the NAMEs given), DIR/NAME.html too where the library is
installed, and one line per program saying where.
--from-strace converts a record made with the options above (the tests use it);
several records, one per party, are merged as a run's are. --strace-options
prints those options, one a line (the tour records its runs with them).
--calls prints, instead of the Mermaid text, the calls that carry a mechanism,
one a line, each labelled with the process that made it (tools/ipclab/calls.py);
with --width N, a call that does not fit N columns is broken onto lines beneath.

Whatever a program writes or is called, the diagram shows it as text: Mermaid's
special characters are written as its entity codes. A diagram draws at most
DRAW_LIMIT arrows and notes, a timeline SLICE_LIMIT slices per process. Once
the program has ended, what it left running gets LEFT_GRACE seconds; then it
is ended, and the diagram and standard error say so. INT, TERM and HUP end
strace, the program and everything it started, remove the scratch directory,
and this tool ends with 128 + the signal's number.
"""

import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

from . import box, calls, catalogue, paths, processes, strace
from . import page as pages
from .strace import LINE, fd_of, failed, join_calls, number, read_lines, signal_name, split_args
from .errors import Refused, Stop
from .text import path_text as shown

TOP = paths.TOP
PROGRAMS = catalogue.NAMES
STRACE = ["strace"] + strace.OPTIONS
RUN_TIMEOUT = 120       # seconds any one traced run may take (pagewatch: about 52)
# seconds a party of a run of several gets for one step (its prompt, an answer,
# its end): a bound only a hang reaches, since a sound step under strace on a
# loaded machine can take seconds
STEP_TIMEOUT = 60
FOLD_AT = 3             # repetitions of the same calls that make a note
TEXT_LIMIT = 60         # characters of a written text shown in an arrow
POKE_AFTER = int(catalogue.BY_NAME["pagewatch"].settings["poke_after"])  # seconds into pagewatch's run when pagepoke changes byte 0
DRAW_LIMIT = 400        # arrows and notes a diagram draws at most: the first ones and
DRAW_TAIL = 40          # the last DRAW_TAIL, with a note of how many are left out between
SLICE_LIMIT = 5000      # slices of one process a timeline holds at most (first and last halves)
# The box of each traced run (tools/ipclab/box.py): strace and the program, of every party.
RUN_LIMITS = box.Limits(memory=512 << 20, per_process=1 << 30, processes=200, cpu=RUN_TIMEOUT, disk=64 << 20,
                        inodes=4096, fsize=64 << 20)
LEFT_GRACE = 5          # seconds what a program left running gets to end after the program


# ------------------------------------------------------------------ the run's model


class Proc:
    def __init__(self, pid, parent, depth, program, party):
        self.pid, self.parent, self.depth, self.party = pid, parent, depth, party
        self.programs = [program] if program else []
        self.children = 0
        self.thread = False
        self.status = None        # "exited with 0", "killed by SIGKILL"
        self.first = None         # first record
        self.handlers = set()     # signals with a handler installed
        self.std = {0: True, 1: True, 2: True}   # fd still the one the run started with
        self.fds = {}             # fd -> path, for files
        self.pidfds = {}          # fd -> pid


class Event:
    """One arrow or note of the diagram."""

    def __init__(self, record, source, target, text, fold_key=None, arrow="->>"):
        self.record, self.source, self.target, self.text = record, source, target, text
        self.fold_key, self.arrow = fold_key, arrow


def base(path):
    return path.rstrip("/").rsplit("/", 1)[-1]


def quoted_string(arg):
    """The text of a strace string argument, shortened for an arrow."""
    m = re.match(r'^"(.*)"(\.\.\.)?$', arg, re.S)
    if not m:
        return arg
    text, more = m.group(1), m.group(2)
    if len(text) > TEXT_LIMIT:
        cut = text[:TEXT_LIMIT]
        cut = re.sub(r"\\[0-7]{0,2}$|\\$", "", cut)   # never cut an escape in half
        text, more = cut, "..."
    return '"' + text + '"' + (more or "")


class Model:
    def __init__(self, records, parties=None, left=()):
        self.records = records
        self.parties = parties or {}      # root pid -> label (several roots)
        self.left = set(left)             # pids the program left running, ended by this tool
        self.procs = {}
        self.order = []                   # pids in order of appearance
        self.segments = {}                # shmid -> key text
        self.segment_order = []
        self.removed = set()              # shmids marked for removal
        self.files = {}                   # path -> participant id
        self.attached = {}                # (pid, address) -> shmid
        self.mapped = {}                  # (pid, address) -> path
        self.uses = {}                    # standard streams in use: id -> label
        self.events = []
        self.t0 = records[0].start if records else 0.0
        self.build()

    # who is who -------------------------------------------------------------

    def proc(self, pid):
        if pid not in self.procs:
            self.procs[pid] = Proc(pid, None, 0, "", self.parties.get(pid))
            self.order.append(pid)
        return self.procs[pid]

    def role(self, proc):
        if proc.thread:
            return "thread"
        if proc.depth == 0:
            if proc.party:
                return proc.party
            return "parent" if proc.children else "process"
        return {1: "child", 2: "grandchild", 3: "great-grandchild"}.get(proc.depth, "descendant")

    def label(self, pid):
        proc = self.procs[pid]
        words = [self.role(proc), str(pid)]
        if proc.programs:
            words.append(" then ".join(proc.programs))
        return " ".join(words)

    # the pass over the record ----------------------------------------------

    def build(self):
        mapped_paths = set()
        for r in self.records:
            if r.name == "mmap" and "MAP_SHARED" in r.args and "PROT_WRITE" in r.args and not failed(r.ret):
                path = fd_of(split_args(r.args)[4])[1] if len(split_args(r.args)) > 4 else ""
                if path.startswith("/") and not path.startswith("/dev/"):
                    mapped_paths.add(path)
        self.mapped_paths = mapped_paths
        first_exec = set()
        # A child's first lines may come before its parent's fork returns (the
        # parent was held, the child ran on and even exec'd): the fork is taken
        # where it began, so the child is known as a child before its first call.
        forks = ("clone", "clone3", "fork", "vfork")
        for r in sorted(self.records, key=lambda r: r.first_seq if r.name in forks else r.seq):
            proc = self.proc(r.pid)
            if proc.first is None:
                proc.first = r
            r.program = proc.programs[-1] if proc.programs else ""   # what it ran when it made the call
            handler = getattr(self, "on_" + r.name, None) if r.kind == "call" else None
            if r.kind == "call" and r.name == "execve" and r.pid not in first_exec and proc.depth == 0 \
                    and proc.parent is None and not proc.programs:
                # how strace started the program: not part of the lesson
                first_exec.add(r.pid)
                if not failed(r.ret):
                    proc.programs.append(base(self.exec_path(r)))
                    continue
            if handler:
                handler(r, proc)
            elif r.kind == "signal":
                self.on_signal(r, proc)
            elif r.kind == "end":
                self.on_end(r, proc)
            elif r.kind == "call" and r.name in ("write", "writev", "pwrite64"):
                self.on_write(r, proc)

    def add(self, record, source, target, text, fold_key=None, arrow="->>"):
        self.events.append(Event(record, source, target, text, fold_key, arrow))

    def me(self, proc):
        return "p%d" % proc.pid

    def exec_path(self, r):
        m = re.match(r'^"([^"]*)"', r.args)
        return m.group(1) if m else "?"

    def on_clone(self, r, proc):
        kid = number(r.ret)
        if kid is None or kid <= 0:
            self.add(r, self.me(proc), self.me(proc), "%s() = %s: no new process" % (r.name, r.ret))
            return
        child = self.proc(kid)
        child.parent, child.depth = proc.pid, proc.depth + 1
        child.thread = "CLONE_THREAD" in r.args
        child.programs = proc.programs[-1:]
        child.std = dict(proc.std)
        child.fds = dict(proc.fds)
        child.handlers = set(proc.handlers)
        child.party = proc.party
        if not child.thread:
            proc.children += 1
        what = "thread" if child.thread else ("fork" if r.name in ("clone", "clone3", "fork") else r.name)
        event_text = "%s() = %d (%s)" % (r.name, kid, what)
        self.events.append(Event(r, self.me(proc), "p%d" % kid, event_text))
        self.events[-1].order = r.first_seq   # the child exists from the call's start on

    on_clone3 = on_fork = on_vfork = on_clone

    def on_execve(self, r, proc):
        path = self.exec_path(r)
        argv = split_args(r.args)[1] if len(split_args(r.args)) > 1 else ""
        if failed(r.ret):
            # execvp tries each directory of PATH in turn: such a search folds
            error = r.ret.split(" (")[0]
            self.add(r, self.me(proc), self.me(proc), 'execve("%s", %s) = %s' % (path, argv, r.ret),
                     ("execve", base(path), error))
            self.events[-1].fold_text = 'execve(".../%s") = %s' % (base(path), error)
        else:
            proc.programs.append(base(path))
            self.add(r, self.me(proc), self.me(proc), 'execve("%s", %s) = 0: now runs %s' % (path, argv, base(path)))

    on_execveat = on_execve

    def stream(self, proc, fd):
        """Standard input, output or error as the run started with them; each
        party of a run with several has its own terminal."""
        if fd not in (0, 1, 2) or not proc.std.get(fd):
            return None
        name = ("stdin", "stdout", "stderr")[fd]
        label = ("standard input", "standard output", "standard error")[fd]
        if len(self.parties) > 1 and proc.party:
            name += "_" + re.sub(r"\W", "_", proc.party)
            label += " of " + proc.party
        self.uses[name] = label
        return name

    def on_write(self, r, proc):
        args = split_args(r.args)
        fd, path = fd_of(args[0]) if args else (None, "")
        target = self.stream(proc, fd)
        text = quoted_string(args[1]) if len(args) > 1 else ""
        if target is None and path in self.mapped_paths:
            target = self.files_id(path)
        if target is None:
            return
        self.add(r, self.me(proc), target, "%s(%d, %s) = %s" % (r.name, fd, text, r.ret), ("write", target, text, r.ret))

    def on_read(self, r, proc):
        args = split_args(r.args)
        fd, _ = fd_of(args[0]) if args else (None, "")
        source = self.stream(proc, fd) if fd == 0 else None
        if source is None:
            return
        if failed(r.ret) and "ERESTART" in r.ret:
            self.add(r, self.me(proc), self.me(proc), "read(0) interrupted: %s" % r.ret.split(" (")[0])
            return
        text = quoted_string(args[1]) if len(args) > 1 else ""
        self.add(r, source, self.me(proc), "read(0) = %s %s" % (r.ret, text if not failed(r.ret) else ""))

    def on_dup2(self, r, proc):
        args = split_args(r.args)
        new, _ = fd_of(args[1]) if len(args) > 1 else (None, "")
        if not failed(r.ret) and new in proc.std:
            proc.std[new] = False

    on_dup3 = on_dup2

    def on_close(self, r, proc):
        fd, path = fd_of(split_args(r.args)[0]) if r.args else (None, "")
        if fd in proc.std:
            proc.std[fd] = False
        if path in self.mapped_paths and not failed(r.ret):
            self.add(r, self.me(proc), self.files_id(path), "close(%d)" % fd)

    def on_kill(self, r, proc):
        args = split_args(r.args)
        target = number(args[0]) if args else None
        if r.name == "tgkill":
            target = number(args[1]) if len(args) > 1 else None
        if r.name == "pidfd_send_signal":
            fd, _ = fd_of(args[0])
            target = proc.pidfds.get(fd)
        sig = signal_name(r.args)
        text = "%s(%s, %s) = %s" % (r.name, target if target is not None else args[0], sig, r.ret)
        if target in self.procs and target != proc.pid and not failed(r.ret):
            self.add(r, self.me(proc), "p%d" % target, text)
            self.events[-1].signal = (target, sig)
        else:
            self.add(r, self.me(proc), self.me(proc), text)

    on_tgkill = on_tkill = on_pidfd_send_signal = on_kill

    def on_pidfd_open(self, r, proc):
        fd = number(r.ret)
        if fd is not None and fd >= 0:
            proc.pidfds[fd] = number(r.args)

    def on_signal(self, r, proc):
        sig = signal_name(r.text)
        if sig == "SIGCHLD" and sig not in proc.handlers:
            return
        sender = re.search(r"si_pid=(\d+)", r.text)
        frm = " from %s" % sender.group(1) if sender else ""
        what = "its handler runs" if sig in proc.handlers else "no handler"
        self.add(r, self.me(proc), self.me(proc), "%s arrives%s: %s" % (sig, frm, what))

    def on_rt_sigaction(self, r, proc):
        args = split_args(r.args)
        if len(args) < 2 or args[1] == "NULL":
            return
        sig = args[0]
        if "SIG_DFL" in args[1]:
            proc.handlers.discard(sig)
            what = "default action"
        elif "SIG_IGN" in args[1]:
            proc.handlers.discard(sig)
            what = "ignored"
        else:
            proc.handlers.add(sig)
            what = "handler installed"
        if sig in ("SIGUSR1", "SIGUSR2"):
            self.add(r, self.me(proc), self.me(proc), "sigaction(%s): %s" % (sig, what))

    def on_rt_sigprocmask(self, r, proc):
        args = split_args(r.args)
        if len(args) >= 2 and re.search(r"USR[12]", args[1]):
            self.add(r, self.me(proc), self.me(proc), "sigprocmask(%s, %s)" % (args[0], args[1]),
                     ("sigprocmask", args[0], args[1]))

    def on_rt_sigsuspend(self, r, proc):
        args = split_args(r.args)
        self.add(r, self.me(proc), self.me(proc), "%s(%s) = %s: waited for a signal" % (
            r.name, args[0] if args else "", r.ret.split(" (")[0]))

    on_pause = on_rt_sigtimedwait = on_rt_sigsuspend

    def on_wait4(self, r, proc):
        kid = number(r.ret)
        if kid is not None and kid > 0:
            status = self.procs[kid].status if kid in self.procs else None
            self.add(r, "p%d" % kid if kid in self.procs else self.me(proc), self.me(proc),
                     "%s returns %d: %s" % (r.name, kid, status or "ended"), arrow="-->>")
        elif r.ret.startswith("?"):
            return
        else:
            self.add(r, self.me(proc), self.me(proc), "%s() = %s" % (r.name, r.ret))

    def on_waitid(self, r, proc):
        m = re.search(r"si_pid=(\d+)", r.args)
        if m and not failed(r.ret):
            r.ret = m.group(1)
        self.on_wait4(r, proc)

    def on_end(self, r, proc):
        m = re.match(r"^\+\+\+ (.*?) \+\+\+$", r.text)
        proc.status = m.group(1) if m else r.text
        if proc.pid in self.left:
            self.add(r, self.me(proc), None, "%s: still running %d s after the program ended, ended by tools/trace"
                     % (proc.status, LEFT_GRACE))
            return
        self.add(r, self.me(proc), None, proc.status)

    # System V segments

    def segment(self, shmid):
        if shmid not in self.segments:
            self.segments[shmid] = None
            self.segment_order.append(shmid)
        return "s%d" % shmid

    def on_shmget(self, r, proc):
        args = split_args(r.args)
        key = args[0] if args else "?"
        key_text = key if key == "IPC_PRIVATE" else str(number(key))
        shmid = number(r.ret)
        text = "shmget(key %s, %s, %s) = %s" % (key_text, args[1] if len(args) > 1 else "", args[2] if len(args) > 2 else "", r.ret)
        if shmid is None or shmid < 0:
            self.add(r, self.me(proc), self.me(proc), text)
            return
        target = self.segment(shmid)
        self.segments[shmid] = self.segments[shmid] or key_text
        self.add(r, self.me(proc), target, text)

    def on_shmat(self, r, proc):
        shmid = number(r.args)
        if failed(r.ret) or shmid is None:
            self.add(r, self.me(proc), self.me(proc), "shmat(%s) = %s" % (shmid, r.ret))
            return
        self.attached[(proc.pid, r.ret)] = shmid
        self.add(r, self.me(proc), self.segment(shmid), "shmat = %s: attached" % r.ret)

    def on_shmdt(self, r, proc):
        address = r.args.strip()
        shmid = self.attached.get((proc.pid, address))
        if shmid is None:
            for (pid, addr), sid in self.attached.items():
                if addr == address and (pid == proc.parent or pid == self.procs[proc.pid].parent):
                    shmid = sid
        target = self.segment(shmid) if shmid is not None else self.me(proc)
        self.add(r, self.me(proc), target, "shmdt(%s) = %s" % (address, r.ret))

    def on_shmctl(self, r, proc):
        args = split_args(r.args)
        shmid = number(args[0]) if args else None
        command = args[1] if len(args) > 1 else "?"
        what = ""
        if command == "IPC_RMID" and not failed(r.ret):
            what = ": marked for removal"
            self.removed.add(shmid)
        target = self.segment(shmid) if shmid is not None and shmid >= 0 else self.me(proc)
        self.add(r, self.me(proc), target, "shmctl(%s) = %s%s" % (command, r.ret, what))

    # files mapped shared

    def files_id(self, path):
        if path not in self.files:
            self.files[path] = "f%d" % (len(self.files) + 1)
        return self.files[path]

    def on_openat(self, r, proc):
        m = re.search(r'"([^"]*)"', r.args)
        fd, path = fd_of(r.ret)
        if m is None or fd is None or fd < 0:
            return
        proc.fds[fd] = path
        if path in self.mapped_paths:
            flags = split_args(r.args)[2:]
            self.add(r, self.me(proc), self.files_id(path), "openat(\"%s\", %s) = %d" % (m.group(1), ", ".join(flags), fd))

    def on_mmap(self, r, proc):
        args = split_args(r.args)
        if len(args) < 5 or "MAP_SHARED" not in args[3] or "PROT_WRITE" not in args[2]:
            return
        path = fd_of(args[4])[1]
        if path not in self.mapped_paths:
            return
        self.mapped[(proc.pid, r.ret)] = path
        self.add(r, self.me(proc), self.files_id(path), "mmap(%s bytes, %s, %s) = %s" % (args[1], args[2], args[3], r.ret))

    def on_munmap(self, r, proc):
        address = split_args(r.args)[0] if r.args else ""
        path = self.mapped.get((proc.pid, address))
        if path:
            self.add(r, self.me(proc), self.files_id(path), "munmap(%s) = %s" % (address, r.ret))

    def on_ftruncate(self, r, proc):
        args = split_args(r.args)
        fd, path = fd_of(args[0]) if args else (None, "")
        if path in self.mapped_paths:
            self.add(r, self.me(proc), self.files_id(path), "%s(%d, %s) = %s" % (r.name, fd, ", ".join(args[1:]), r.ret))

    on_fallocate = on_ftruncate

    # sleeps and the busy-wait's polls

    def on_nanosleep(self, r, proc):
        m = re.search(r"tv_sec=(\d+), tv_nsec=(\d+)", r.args)
        length = "%g s" % round(int(m.group(1)) + int(m.group(2)) / 1e9, 3) if m else "?"
        if r.name == "ppoll":
            if not r.args.startswith("NULL"):
                return
            args = split_args(r.args)
            length += ", signal mask %s" % args[3] if len(args) > 3 else ""
        ret = r.ret.split(" (")[0]
        self.add(r, self.me(proc), self.me(proc), "%s(%s) = %s" % (r.name, length, ret), (r.name, length, ret))

    on_clock_nanosleep = on_ppoll = on_nanosleep

    def on_poll(self, r, proc):
        if "pidfd" not in r.args:
            return
        timeout = split_args(r.args)[-1]
        ret = r.ret.split(" (")[0]
        self.add(r, self.me(proc), self.me(proc), "poll(pidfd, timeout %s) = %s: has it ended?" % (timeout, ret),
                 ("poll", timeout, ret))

    def on_sched_yield(self, r, proc):
        self.add(r, self.me(proc), self.me(proc), "sched_yield()", ("sched_yield",))


# ------------------------------------------------------------------ folding


def fold(events):
    """Folds a long run of the same calls by one process (a busy-wait, the
    sleeps, fifty writes of the same text) into one note: its count, what the
    calls were and how long the run took. A run never spans another
    process's event, so the order stays the kernel's."""
    events.sort(key=lambda e: (getattr(e, "order", e.record.seq), e.record.seq))
    stretches = []    # consecutive events of one process
    for event in events:
        if stretches and stretches[-1][0].record.pid == event.record.pid:
            stretches[-1].append(event)
        else:
            stretches.append([event])
    replaced = {}     # id(first event) -> note; ids of folded events
    dropped = set()
    for own in stretches:
        i = 0
        while i < len(own):
            best = None
            for period in (1, 2, 3):
                keys = [e.fold_key for e in own[i:i + period]]
                if len(keys) < period or None in keys:
                    break
                count = 1
                while [e.fold_key for e in own[i + count * period:i + (count + 1) * period]] == keys:
                    count += 1
                if count >= FOLD_AT and (best is None or count * period > best[0] * best[1]):
                    best = (count, period)
            if best is None:
                i += 1
                continue
            count, period = best
            run = own[i:i + count * period]
            first, last = run[0].record, run[-1].record
            seconds = last.finish - first.start
            what = ", then ".join(getattr(e, "fold_text", e.text) for e in run[:period])
            if period > 1:
                what = "[" + what + "]"
            took = "%.3f s" % seconds if seconds >= 1 else "%.3f ms" % (seconds * 1e3)
            text = "%d × %s, in %s" % (count, what, took)
            note = Event(first, run[0].source, None, text)
            note.order = getattr(run[0], "order", first.seq)
            note.fold = True
            replaced[id(run[0])] = note
            dropped.update(id(e) for e in run[1:])
            i += count * period
    result = []
    for event in events:
        if id(event) in dropped:
            continue
        result.append(replaced.get(id(event), event))
    return result


# ------------------------------------------------------------------ Mermaid


MERMAID_CODES = {"#": "#35;", ";": "#59;", "<": "#lt;", ">": "#gt;", "%": "#37;", "&": "#38;"}


def mermaid_text(text):
    """A text Mermaid shows as it is, whatever a program wrote: ';' and a line
    end end a statement, '#' starts an entity, '<' and '>' would be taken for
    HTML and '&' for an HTML entity, and '%%' anywhere starts a directive
    ("%%{init: ...}%%" restyles the whole diagram) or a comment. Each is
    written as Mermaid's entity code; other control characters as a space."""
    return "".join(MERMAID_CODES.get(ch, " " if ch < " " or ch == "\x7f" else ch) for ch in text)


def to_mermaid(model, title):
    events = fold(list(model.events))
    lines = ["sequenceDiagram", "    %% " + mermaid_text(title)]
    for pid in model.order:
        lines.append("    participant p%d as %s" % (pid, mermaid_text(model.label(pid))))
    for shmid in model.segment_order:
        lines.append("    participant s%d as segment key %s (id %d)" % (shmid, model.segments[shmid], shmid))
    for path, ident in model.files.items():
        lines.append("    participant %s as file %s" % (ident, mermaid_text(base(path))))
    for name, label in sorted(model.uses.items(), key=lambda item: (item[0][:6], item[0])):
        lines.append("    participant %s as %s" % (name, mermaid_text(label)))
    for shmid in model.segment_order:
        if shmid not in model.removed:
            events.append(Event(model.records[-1], "s%d" % shmid, None, "not marked for removal: outlives the run"))
    if len(events) > DRAW_LIMIT:
        # A diagram of a hundred thousand arrows shows nothing: the start and
        # the end of the run are drawn, and how much is left out between.
        left_out = events[DRAW_LIMIT - DRAW_TAIL:len(events) - DRAW_TAIL]
        note = Event(left_out[0].record, left_out[0].source, None,
                     "… %d more calls not drawn: a diagram draws the first %d and the last %d, the timeline more"
                     % (len(left_out), DRAW_LIMIT - DRAW_TAIL, DRAW_TAIL))
        events = events[:DRAW_LIMIT - DRAW_TAIL] + [note] + events[len(events) - DRAW_TAIL:]
    for event in events:
        text = mermaid_text(event.text)
        if event.target is None:
            lines.append("    Note over %s: %s" % (event.source, text))
        else:
            lines.append("    %s%s%s: %s" % (event.source, event.arrow, event.target, text))
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------ trace-event JSON


def to_timeline(model, title):
    def us(t):
        """Whole microseconds since the first call: strace's own resolution."""
        return round((t - model.t0) * 1e6)

    out = []
    for index, pid in enumerate(model.order):
        name = model.label(pid)
        out.append({"name": "process_name", "ph": "M", "pid": pid, "tid": pid, "args": {"name": name}})
        out.append({"name": "process_sort_index", "ph": "M", "pid": pid, "tid": pid, "args": {"sort_index": index}})
        out.append({"name": "thread_name", "ph": "M", "pid": pid, "tid": pid, "args": {"name": name}})
    first_slice = {}
    handler_slices = {}   # id(signal record) -> ts
    by_pid = {}
    kept = set()          # ids of the records that have a slice
    half = SLICE_LIMIT // 2
    for r in model.records:
        by_pid.setdefault(r.pid, []).append(r)
    for pid, own in by_pid.items():
        for i, r in enumerate(own):
            if half <= i < len(own) - half:
                # a process's first and last calls; one mark for those between
                if i == half:
                    out.append({"name": "%d calls not shown" % (len(own) - 2 * half), "cat": "syscall", "ph": "i",
                                "s": "t", "ts": us(r.start), "pid": pid, "tid": pid})
                continue
            kept.add(id(r))
            if r.kind == "call":
                slice_ = {"name": r.name, "cat": "syscall", "ph": "X", "ts": us(r.start), "dur": round(r.dur * 1e6),
                          "pid": pid, "tid": pid, "args": {"call": r.text[:400]}}
            elif r.kind == "signal":
                # the handler runs from the delivery to its rt_sigreturn
                end = us(r.end)
                for later in own[i + 1:]:
                    if later.kind == "call" and later.name == "rt_sigreturn":
                        end = us(later.start) + round(later.dur * 1e6)
                        break
                    if later.kind == "signal":
                        break
                slice_ = {"name": signal_name(r.text), "cat": "syscall", "ph": "X", "ts": us(r.start),
                          "dur": end - us(r.start), "pid": pid, "tid": pid, "args": {"signal": r.text}}
                handler_slices[id(r)] = slice_["ts"]
            else:
                slice_ = {"name": r.text.strip("+ "), "cat": "syscall", "ph": "i", "s": "t", "ts": us(r.start),
                          "pid": pid, "tid": pid}
            first_slice.setdefault(pid, slice_["ts"])
            out.append(slice_)
    flow = 0
    for event in model.events:
        r = event.record
        target = None
        name = None
        if r.kind == "call" and r.name in ("clone", "clone3", "fork", "vfork") and event.target != event.source:
            target = int(event.target[1:])
            name = "fork"
            end_ts = first_slice.get(target)
        elif getattr(event, "signal", None):
            target, name = event.signal
            end_ts = None
            for later in by_pid.get(target, []):
                if later.kind == "signal" and later.seq > r.seq and signal_name(later.text) == name:
                    end_ts = handler_slices.get(id(later))
                    break
        if target is None or end_ts is None or id(r) not in kept:
            continue
        flow += 1
        out.append({"name": name, "cat": "syscall", "ph": "s", "id": flow, "ts": us(r.start), "pid": r.pid, "tid": r.pid})
        out.append({"name": name, "cat": "syscall", "ph": "f", "bp": "e", "id": flow, "ts": end_ts, "pid": target, "tid": target})
    return {"traceEvents": out, "displayTimeUnit": "ms", "otherData": {"title": title}}


def convert(logs, parties=None, title="", mermaid=None, timeline=None, left=(), show_calls=False, page=None):
    records = join_calls(read_lines(logs))
    if not records:
        raise Stop("no system calls in %s (was it written by strace -f -ttt -T -y?)" % ", ".join(map(shown, logs)))
    if parties is None:
        parties = {}
    model = Model(records, parties, left)
    # both drawn before either file is opened: a failure leaves no empty file
    text = to_mermaid(model, title)
    events = json.dumps(to_timeline(model, title), indent=0) + "\n" if timeline else ""
    if mermaid:
        with open(mermaid, "w", encoding="utf-8") as f:
            f.write(text)
    if timeline:
        with open(timeline, "w", encoding="utf-8") as f:
            f.write(events)
    if page:
        pages.write(page[0], title, text, page[1])
    if show_calls:
        sys.stdout.write(calls.listing(model, None if show_calls is True else show_calls))
    elif not mermaid and not timeline and not page:
        sys.stdout.write(text)


# ------------------------------------------------------------------ running


def resolve(program):
    """The path of PROGRAM, and our program's name when it is one of ours."""
    if "/" in program:
        if not os.path.isfile(program) or not os.access(program, os.X_OK):
            raise Stop("%s: no such executable file" % shown(program))
        return os.path.abspath(program), None
    built = os.path.join(paths.build_dir(), program)
    if os.path.isfile(built) and os.access(built, os.X_OK):
        return built, program if program in PROGRAMS else None
    if program in PROGRAMS:
        raise Stop("%s is not built in %s (%s)" % (program, paths.build_dir(), paths.how_to_build()))
    found = shutil.which(program)
    if not found:
        raise Stop("%s: not one of ours in %s, not a path and not on PATH" % (shown(program), paths.build_dir()))
    return found, None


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
        widest = next((p for p in programs if box.sanitized(p)), programs[0])
        self.box = box.Box(place(), box.limits_for(RUN_LIMITS, widest), scratch, slot=box.take_slot(), own_uid=False)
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


def run_piped(argv, cwd, env=None):
    """Runs strace (argv) with the program's output on a pipe; returns the
    output and the ids of the processes this tool ended. strace follows every
    process the program starts and ends only when the last has ended: once the
    program itself has ended (strace's child is gone, while strace still traces
    others), what it left running, a daemon holding the pipe say, gets
    LEFT_GRACE seconds to end on its own, and is then ended."""
    proc = start(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=cwd, env=env)
    pipe, chunks = proc.stdout.fileno(), []
    deadline = time.monotonic() + RUN_TIMEOUT
    seen = False      # the program, strace's child, was seen running
    since = None      # when the program was first seen ended with others running
    left = None       # what this tool ended
    while pipe is not None or proc.poll() is None:
        if time.monotonic() > deadline:
            stop(proc)
            raise Stop("%s did not end within %d s" % (shown(argv[-1]), RUN_TIMEOUT))
        if pipe is None:
            time.sleep(0.05)
        elif select.select([pipe], [], [], 0.1)[0]:
            data = os.read(pipe, 65536)
            chunks.append(data)
            pipe = pipe if data else None
        if left is not None or proc.poll() is not None:
            continue
        kids = processes.children(tracer(proc))
        seen = seen or bool(kids)
        if kids is None or kids or not (seen or tracees(tracer(proc))):
            continue
        since = since or time.monotonic()
        if time.monotonic() - since >= LEFT_GRACE:
            left = end_tracees(tracer(proc))
    proc.stdout.close()
    return b"".join(chunks).decode(errors="replace"), left or []


def run_parley(hand, scratch):
    """The exchange as the tour shows it: User1 (peers/parleylead) and User2
    (parleyhand) each on a terminal of its own, both in the run's one box;
    the lines typed in turn."""
    lead = os.path.join(paths.build_dir(), "peers", "parleylead")
    if not os.access(lead, os.X_OK):
        raise Stop("%s is not built (%s)" % (lead, paths.how_to_build()))
    logs = [os.path.join(scratch, "user1.strace"), os.path.join(scratch, "user2.strace")]
    user1, user2 = Terminal(lead), Terminal(hand)
    run = Parties(scratch, [(logs[0], [lead], user1.ends()), (logs[1], [hand], user2.ends())])
    user1.handed(run, 0)
    user2.handed(run, 1)
    try:
        user1.wait_for("User1: ")
        run.next()
        user2.wait_for("User2: ")
        user2.type("Hello from User2")
        user1.wait_for("Received From User2: Hello from User2")
        user1.type("Hello back from User1")
        user2.wait_for("User2: ", 2)
        user2.type("q")
        run.wait_ended(1)
        user1.wait_for("User1: ", 2)
        user1.type("q")
        run.wait_ended(0)
        run.finish()
        out1, out2 = user1.finish(), user2.finish()
    finally:
        stop_all()
    output = "".join("User1 | %s\n" % line for line in out1.splitlines())
    output += "".join("User2 | %s\n" % line for line in out2.splitlines())
    return logs, output, ["User1", "User2"], []


def run_pagewatch(watch, scratch):
    """pagewatch on a terminal in an empty directory; POKE_AFTER seconds in,
    peers/pagepoke changes byte 0 to 'z' (traced too, in the same box)."""
    poke = os.path.join(paths.build_dir(), "peers", "pagepoke")
    work = work_folder(scratch)
    watcher = Terminal(watch)
    parties = [(os.path.join(scratch, "watch.strace"), [watch], watcher.ends())]
    labels = ["process"]
    if os.access(poke, os.X_OK):
        quiet = os.open(os.devnull, os.O_RDWR)   # what pagepoke says is not part of the lesson
        parties.append((os.path.join(scratch, "poke.strace"), [poke, "0", "z"], (quiet,) * 3))
        labels.append("other process")
    run = Parties(scratch, parties, work)
    watcher.handed(run, 0)
    if len(parties) > 1:
        os.close(quiet)
        time.sleep(POKE_AFTER)
        run.next()
        run.wait_ended(1)
    run.wait_ended(0, RUN_TIMEOUT)
    run.finish()
    output = watcher.finish()
    return [log for log, _, _ in parties], output, labels, []


def fetchlist_env(scratch):
    """Where the real server does not answer, a local repository stands in,
    named through git's own configuration in the environment (as the tour does)."""
    env = dict(os.environ, GIT_TERMINAL_PROMPT="0")
    if shutil.which("git") is None:
        raise Stop("git is not installed (Debian: apt-get install git)")
    url = catalogue.BY_NAME["fetchlist"].settings["url"]
    try:
        subprocess.run(["git", "ls-remote", "--heads", url], env=env, timeout=5, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return env
    except (subprocess.SubprocessError, OSError):
        pass
    origin = url.rsplit("/", 2)[0] + "/"
    server = os.path.join(scratch, "server")
    repo = os.path.join(server, url.split("/", 3)[3])
    os.makedirs(repo)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True, "cwd": repo}
    subprocess.run(["git", "-c", "init.defaultBranch=main", "init", "-q"], **quiet)
    with open(os.path.join(repo, "README.md"), "w", encoding="utf-8") as f:
        f.write("TarnwickPanel\n\nA small repository made on the spot, for fetchlist to clone.\n")
    subprocess.run(["git", "add", "."], **quiet)
    subprocess.run(["git", "-c", "user.name=ipclab-trace", "-c", "user.email=trace@ipclab.invalid",
                    "-c", "commit.gpgsign=false", "commit", "-q", "-m", "TarnwickPanel"], **quiet)
    env.update(GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="url.%s/.insteadOf" % server, GIT_CONFIG_VALUE_0=origin)
    return env


def record_run(program, args, scratch):
    """Runs the program under strace; returns the records, its output, the
    labels of the parties' first processes and the ids of the processes it
    left running that this tool ended."""
    path, ours = resolve(program)
    log = os.path.join(scratch, "run.strace")
    if ours == "parleyhand" and not args:
        return run_parley(path, scratch)
    if ours == "pagewatch" and not args:
        return run_pagewatch(path, scratch)
    cwd, env, network, show = work_folder(scratch), None, False, []  # no "wc" here; the clone goes here
    if ours is None:  # someone's own program: in its own folder, which it may write, as when run from there
        cwd = os.path.dirname(path)
    if ours is not None and os.path.isfile(os.path.join(TOP, ours + ".cpp")):
        # launchcount names its source relative to where it runs
        shutil.copyfile(os.path.join(TOP, ours + ".cpp"), os.path.join(cwd, ours + ".cpp"))
    if ours == "fetchlist":
        env = fetchlist_env(scratch)
        network = "GIT_CONFIG_COUNT" not in env  # the real server answered
        if not network:
            show = [os.path.join(scratch, "server")]
    output, left = run_piped(strace_command(log, [path] + args, work=cwd, env=env, network=network, show=show),
                             cwd, env)
    return [log], output, [], left


def check_strace():
    if shutil.which("strace") is None:
        raise Stop("strace is not installed (Debian: apt-get install strace)")
    if subprocess.run(["strace", "-f", "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise Stop("strace cannot trace here (ptrace is not permitted)")


def trace_one(program, args, mermaid, timeline, save, quiet=False, show_calls=False, page=None):
    root = place().root   # where no box can be made, that is said before anything is made
    scratch = tempfile.mkdtemp(prefix="ipclab-trace.", dir=box.shared_tmp())
    if root:
        os.chmod(scratch, 0o711)
    try:
        logs, output, labels, left = record_run(program, args, scratch)
        if not quiet and output:
            sys.stderr.write(output)
            sys.stderr.flush()
        if left:
            print("trace: %s ended, but left %s running (%s): ended %d s later" % (
                shown(program), "a process" if len(left) == 1 else "%d processes" % len(left),
                " ".join(map(str, left)), LEFT_GRACE), file=sys.stderr)
        roots = {}
        for log, label in zip(logs, labels):
            m = None
            with open(log, encoding="utf-8", errors="replace") as f:
                m = LINE.match(f.readline())
            if m:
                roots[int(m.group(1))] = label
        if save:
            with open(save, "w", encoding="utf-8") as f:
                for pid, ts, text in read_lines(logs):
                    f.write("%d %.6f %s\n" % (pid, ts, text))
            if roots:
                with open(save + ".parties", "w", encoding="utf-8") as f:
                    json.dump({str(k): v for k, v in roots.items()}, f)
        title = paths.command("trace") + " " + " ".join(shown(word) for word in [program] + args)
        convert(logs, roots, title, mermaid, timeline, left, show_calls, page)
    finally:
        stop_all()
        shutil.rmtree(scratch, ignore_errors=True)


def in_private_ipc_namespace(argv):
    """Runs this tool again inside a private System V IPC namespace (with a
    user namespace when not root), so the segments of the run are its own."""
    if os.environ.get("IPCLAB_TRACE_NAMESPACE") == "1":
        return None
    if shutil.which("unshare") is None:
        raise Stop("unshare (util-linux) is not installed: no private IPC namespace for the run")
    command = ["unshare", "--ipc"]
    if os.geteuid() != 0:
        command += ["--user", "--map-root-user"]
    env = dict(os.environ, IPCLAB_TRACE_NAMESPACE="1")
    probe = subprocess.run(command + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        raise Stop("%s: cannot make a private IPC namespace: %s" % (
            " ".join(command), probe.stderr.decode(errors="replace").strip()))
    inner = subprocess.Popen(command + [sys.executable, paths.tool("trace")] + argv, env=env)
    # An interrupt is passed on and the inner run ends its programs itself.
    for sig in ENDING_SIGNALS:
        signal.signal(sig, lambda got, _: inner.send_signal(got))
    return inner.wait()


def read_parties(path):
    """The labels of a record's parties, {"first pid": "label", ...}, from
    PATH when there is one; where it is not such an object, which line is wrong."""
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    try:
        parties = json.loads(text)
    except json.JSONDecodeError as e:
        raise Stop("%s: line %d, column %d: not JSON: %s" % (shown(path), e.lineno, e.colno, e.msg))
    if not isinstance(parties, dict):
        raise Stop('%s: line 1: not an object of process ids and labels ({"1234": "User1", ...})' % shown(path))
    for pid, label in parties.items():
        line = text[:max(0, text.find(json.dumps(pid)))].count("\n") + 1
        if not re.fullmatch(r"[1-9][0-9]*", pid):
            raise Stop("%s: line %d: %s is not a process id" % (shown(path), line, json.dumps(pid)))
        if not isinstance(label, str) or not label.strip():
            raise Stop("%s: line %d: the label of %s is %s, not a text" % (shown(path), line, pid, json.dumps(label)))
    return {int(pid): label for pid, label in parties.items()}


USAGE = """usage: tools/trace [--calls] [--mermaid FILE] [--timeline FILE] [--page FILE] [--save-strace FILE] PROGRAM [ARGS...]
       tools/trace --all DIR [NAME...]
       tools/trace [--calls] [--mermaid FILE] [--timeline FILE] [--page FILE] --from-strace LOG [LOG...]
       tools/trace --strace-options

Runs PROGRAM (one of ours by name from $IPCLAB_BUILD_DIR or build/, or any
path) under strace -f and draws this run: a Mermaid sequenceDiagram (--mermaid
FILE; standard output without a file option) and a trace-event JSON timeline
for Perfetto's UI or chrome://tracing (--timeline FILE). The program's output
goes to standard error.

  --page FILE        the diagram as an HTML page that opens offline: Mermaid's
                     own library, as installed here, inside it (nothing is
                     fetched when it is viewed)
  --all DIR          DIR/NAME.mmd and DIR/NAME.json for each program the tour
                     shows (or each NAME given), and DIR/NAME.html where
                     Mermaid's library is installed; one line per program says where
  --from-strace LOG  draw from a record made by strace -f -ttt -T -y (and its
                     LOG.parties); records of several parties are merged
  --save-strace FILE keep the run's record (the parties' records merged, and
                     FILE.parties naming each party when there are several)
  --calls            instead of the Mermaid text, the calls that carry a
                     mechanism (process creation, exec, wait, signals,
                     segments, a file mapped shared, writes to standard
                     output), each labelled with the process that made it
  --strace-options   the options of strace a record for --from-strace needs
                     (one a line), and nothing else
"""


class Parser(argparse.ArgumentParser):
    """argparse, with a bad command line said as Stop."""

    def error(self, message):
        raise Stop("%s (see --help)" % message)


def parse(argv):
    """The options; the rest (PROGRAM and its ARGS, or more records) as it
    came, options after PROGRAM being the program's own."""
    p = Parser(prog=paths.command("trace"), add_help=False)
    p.add_argument("-h", "--help", action="store_true")
    p.add_argument("--strace-options", action="store_true")
    p.add_argument("--calls", action="store_true")
    p.add_argument("--width", type=int, metavar="N")
    for option in ("--mermaid", "--timeline", "--page", "--save-strace", "--from-strace", "--all"):
        p.add_argument(option)
    p.add_argument("rest", nargs=argparse.REMAINDER)
    options = p.parse_args(argv)
    if options.rest[:1] == ["--"]:
        options.rest = options.rest[1:]
    return options


def main(argv):
    options = parse(argv)
    if options.help:
        sys.stdout.write(paths.named(USAGE))
        return 0
    if options.strace_options:
        sys.stdout.write("".join(word + "\n" for word in strace.OPTIONS))
        return 0
    mermaid, timeline, page, save = options.mermaid, options.timeline, options.page, options.save_strace
    source, all_dir, show_calls, rest = options.from_strace, options.all, options.calls, options.rest
    if options.width is not None and (not show_calls or options.width < 40):
        raise Stop("--width N goes with --calls, and N is at least 40")
    show_calls = show_calls and (options.width or True)  # the width the calls fit, or True
    script = pages.library()
    if page is not None:
        if script is None:
            raise Stop(pages.not_found())
        page = (page, script)
    if source is not None:
        # more records (one per party, as a run of several parties makes
        # them) may follow: they are merged as such a run's are
        sources = [source] + rest
        parties = {}
        for log in sources:
            parties.update(read_parties(log + ".parties"))
        title = paths.command("trace") + " --from-strace " + " ".join(shown(base(log)) for log in sources)
        convert(sources, parties, title, mermaid, timeline, show_calls=show_calls, page=page)
        return 0
    if all_dir is None and not rest:
        raise Stop("no PROGRAM given (see --help)")
    if all_dir is not None and show_calls:
        raise Stop("--calls shows one run: not with --all (see --help)")
    for name in rest if all_dir is not None else []:
        if name not in PROGRAMS:
            raise Stop("no program '%s'; the programs are: %s" % (name, " ".join(PROGRAMS)))
    check_strace()
    status = in_private_ipc_namespace(argv)
    if status is not None:
        return status
    if all_dir is None:
        trace_one(rest[0], rest[1:], mermaid, timeline, save, show_calls=show_calls, page=page)
        return 0
    os.makedirs(all_dir, exist_ok=True)
    trouble = 0
    if script is None:
        print("trace: %s; so no pages, only the Mermaid texts and timelines" % pages.not_found(), file=sys.stderr)
    for name in rest or PROGRAMS:
        stem = os.path.join(all_dir, name)
        try:
            trace_one(name, [], stem + ".mmd", stem + ".json", None, quiet=True,
                      page=(stem + ".html", script) if script else None)
            print("%s: %s.mmd (Mermaid), %s.json (timeline)%s" % (
                name, stem, stem, ", %s.html (a page that draws it offline)" % stem if script else ""))
        except Stop as e:
            print("trace: %s: %s" % (name, e), file=sys.stderr)
            trouble = 1
    return trouble


ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)   # HUP: the terminal was closed


def interrupted(sig, _):
    """Ends the run at the first SIGINT, SIGTERM or SIGHUP, and only once, so
    that the cleanup (its programs ended, its scratch directory removed) runs
    whole; the status says which signal it was."""
    for each in ENDING_SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    sys.exit(128 + sig)


def run(argv):
    """The command: main, with the signals and the subreaper it needs, and
    its errors said in one line; the exit status."""
    for ending in ENDING_SIGNALS:
        signal.signal(ending, interrupted)
    # A subreaper: whatever the program detaches stays below this tool, where
    # the cleanup finds it.
    processes.become_subreaper()
    try:
        return main(argv)
    except Stop as e:
        print("trace: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("trace: %s: %s" % (e.filename or "", e.strerror), file=sys.stderr)
        return 1
