"""The model of a traced run, built from strace's records (strace.py reads
them): its processes, and the events between them (forks, writes and reads
on pipes and sockets, signals, segments) in the order the kernel saw them."""

import re

from .strace import fd_of, failed, number, signal_name, split_args

TEXT_LIMIT = 60         # characters of a written text shown in an arrow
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
