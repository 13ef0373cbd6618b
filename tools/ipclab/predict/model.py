"""Every interleaving of a small program's processes.

A program is the code of its first process: a tuple of steps, each a tuple
whose first item names it. A step is one thing the kernel or the C library
does at once; between any two steps of one process, any other process may
take any number of its own. The model tries every order (depth first, a
state seen once is not gone through again) and gives every way the run can
end: its whole standard output, the first process's exit status (None: the
run never ends) and what is left behind.

The steps:

  print TEXT        printf: into the process's stdio buffer; on a terminal
                    (line buffered) everything up to the last newline is
                    written at once, through a pipe (fully buffered) nothing
  flush             fflush(stdout): the buffer is written, in one write
  fork CODE         the child runs CODE with a copy of the buffer, the
                    signal handler, the blocked signals and the mappings
  wait              waitpid for the last child: blocks until it has ended
  kill              SIGUSR1 to the last child
  handler           a handler for SIGUSR1 is installed
  block / unblock   SIGUSR1 blocked / unblocked (a pending one is delivered)
  pause             waits for a signal delivered from now on
  suspend           sigsuspend with SIGUSR1 unblocked: a pending one is
                    delivered at once, else it waits for one
  exit N            exit: the buffer is written, then the process ends
  quit N            _exit: ends without writing the buffer
  status ADD        returns the last child's exit status + ADD, or 1 when a
                    signal killed it (exit)
  report TEXT       printf("TEXT %d\\n", WTERMSIG(status)) when a signal
                    killed the last child
  exec TEXT         execl of echo TEXT: the buffer is gone, the handler
                    reset; the new program prints TEXT and a newline and
                    ends with status 0
  shm_write TEXT    strcpy into the shared segment / shm_append: strcat
  shm_poke AT BYTE  one byte of the segment changed
  shm_print         printf("%s\\n", text) of the segment
  shm_remove        shmctl IPC_RMID: no segment is left afterwards
  map_write CHAR    a byte 0 of the process's mapping changed: in the file
                    when shared, in a copy of its own when private
  file_write TEXT AT  pwrite of TEXT at offset AT of the file
  map_print         fwrite of the whole mapping to stdout

A signal's default action kills the process at once (its buffer is lost).
`mistakes` names beliefs learners hold; the model then gives the outcomes
such a belief predicts (the options that are wrong)."""

SIGUSR1 = 10
HANG = None  # the exit status of a run that never ends
# The steps of a process's code that Model.step_signal and
# Model.step_memory take; Model.step takes the others.
SIGNAL_STEPS = ("kill", "handler", "block", "unblock", "pause", "suspend")
MEMORY_STEPS = ("shm_write", "shm_append", "shm_poke", "shm_print", "shm_remove", "map_write", "file_write",
                "map_print")

# What a learner may wrongly believe, one name each.
MISTAKES = ("no_copy", "unbuffered", "exec_flushes", "private_blind", "no_loss", "child_first", "parent_first")


class Proc:
    __slots__ = ("code", "pc", "buf", "alive", "status", "kid", "handler", "blocked", "pending", "waiting",
                 "copy", "parent")

    def key(self):
        return (self.code, self.pc, self.buf, self.alive, self.status, self.kid, self.handler,
                self.blocked, self.pending, self.waiting, self.copy, self.parent)

    def clone(self):
        other = Proc()
        for name in Proc.__slots__:
            setattr(other, name, getattr(self, name))
        return other


class World:
    def __init__(self, procs, out, shm, segment, file):
        self.procs, self.out, self.shm, self.segment, self.file = procs, out, shm, segment, file

    def key(self):
        return (tuple(p.key() for p in self.procs), self.out, self.shm, self.segment, self.file)

    def clone(self):
        return World([p.clone() for p in self.procs], self.out, self.shm, self.segment, self.file)


def new_proc(code, parent):
    p = Proc()
    p.code, p.pc, p.buf, p.alive, p.status, p.kid = code, 0, "", True, None, None
    p.handler = p.blocked = p.pending = p.waiting = False
    p.copy, p.parent = None, parent
    return p


class Model:
    """The outcomes of one program: outcomes(mode) for mode "pipe" or
    "terminal", as a sorted list of (stdout, status, left)."""

    def __init__(self, code, shm=None, file=None, mistakes=()):
        self.code, self.shm0, self.file0 = code, shm, file
        self.mistakes = set(mistakes)
        unknown = self.mistakes - set(MISTAKES)
        if unknown:
            raise ValueError(f"no such mistake: {sorted(unknown)}")

    def outcomes(self, mode):
        if mode not in ("pipe", "terminal"):
            raise ValueError(mode)
        self.line = mode == "terminal"
        start = World([new_proc(self.code, None)], "", self.shm0, self.shm0 is not None, self.file0)
        seen, found, stack = set(), set(), [start]
        while stack:
            world = stack.pop()
            k = world.key()
            if k in seen:
                continue
            seen.add(k)
            movable = [i for i, p in enumerate(world.procs) if self.can_step(world, p)]
            if self.mistakes & {"child_first", "parent_first"} and len(movable) > 1:
                movable = [max(movable)] if "child_first" in self.mistakes else [min(movable)]
            if not movable:
                found.add(self.ending(world))
            for i in movable:
                after = world.clone()
                self.step(after, i)
                stack.append(after)
        return sorted(found, key=lambda o: (o[0], -1 if o[1] is None else o[1], o[2]))

    def ending(self, world):
        first = world.procs[0]
        hung = any(p.alive for p in world.procs)
        left = []
        if self.shm0 is not None:
            left.append("segments: %d" % (1 if world.segment else 0))
        if self.file0 is not None:
            left.append("file: " + world.file)
        return (world.out, HANG if hung else first.status, "; ".join(left))

    # ------------------------------------------------------------ a step

    def can_step(self, world, p):
        if not p.alive or p.waiting:
            return False
        op = p.code[p.pc]
        if op[0] == "wait":
            return p.kid is None or not world.procs[p.kid].alive
        return True

    def write(self, world, p, text):
        world.out += text

    def put(self, world, p, text):
        if "unbuffered" in self.mistakes:
            self.write(world, p, text)
            return
        p.buf += text
        if self.line and "\n" in p.buf:
            cut = p.buf.rindex("\n") + 1
            self.write(world, p, p.buf[:cut])
            p.buf = p.buf[cut:]

    def flush(self, world, p):
        if p.buf:
            self.write(world, p, p.buf)
            p.buf = ""

    def end(self, world, p, status, flush=True):
        if flush:
            self.flush(world, p)
        p.buf, p.alive, p.status = "", False, status

    def deliver(self, world, target):
        """SIGUSR1 reaches `target`, not blocked."""
        if target.handler:
            if target.waiting == "suspend":
                target.blocked = True  # sigsuspend returns with the mask it had
            target.waiting = False
        else:
            self.end(world, target, 128 + SIGUSR1, flush=False)

    def step(self, world, i):
        p = world.procs[i]
        op = p.code[p.pc]
        p.pc += 1
        name = op[0]
        if name in SIGNAL_STEPS:
            self.step_signal(world, p, op)
        elif name in MEMORY_STEPS:
            self.step_memory(world, p, op)
        elif name == "print":
            self.put(world, p, op[1])
        elif name == "flush":
            self.flush(world, p)
        elif name == "fork":
            if "no_copy" in self.mistakes:
                self.flush(world, p)
            child = new_proc(op[1], i)
            child.buf, child.handler, child.blocked, child.copy = p.buf, p.handler, p.blocked, p.copy
            world.procs.append(child)
            p.kid = len(world.procs) - 1
        elif name == "wait":
            pass  # can_step let it through: the child has ended
        elif name == "exit":
            self.end(world, p, op[1])
        elif name == "quit":
            self.end(world, p, op[1], flush=False)
        elif name == "status":
            kid = world.procs[p.kid]
            self.end(world, p, kid.status + op[1] if kid.status < 128 else 1)
        elif name == "report":
            kid = world.procs[p.kid]
            if kid.status >= 128:
                self.put(world, p, "%s %d\n" % (op[1], kid.status - 128))
        elif name == "exec":
            if "exec_flushes" in self.mistakes:
                self.flush(world, p)
            p.buf, p.handler = "", False
            p.code, p.pc = (("print", op[1] + "\n"), ("exit", 0)), 0
        else:
            raise ValueError(f"no such step: {name}")

    def step_signal(self, world, p, op):
        """A step of SIGNAL_STEPS: a signal sent, caught, blocked or waited for."""
        name = op[0]
        if name == "kill":
            target = world.procs[p.kid]
            if target.alive:
                if target.blocked or ("no_loss" in self.mistakes and not target.waiting):
                    target.pending = True
                else:
                    self.deliver(world, target)
        elif name == "handler":
            p.handler = True
        elif name == "block":
            p.blocked = True
        elif name == "unblock":
            p.blocked = False
            if p.pending and "no_loss" not in self.mistakes:
                p.pending = False
                self.deliver(world, p)
        elif name == "pause":
            if "no_loss" in self.mistakes and p.pending:
                p.pending = False
                if not p.handler:
                    self.end(world, p, 128 + SIGUSR1, flush=False)
            else:
                p.waiting = "pause"
        elif p.pending:  # suspend
            p.pending = False
            self.deliver(world, p)
        else:
            p.waiting, p.blocked = "suspend", False

    def step_memory(self, world, p, op):
        """A step of MEMORY_STEPS: the segment or the mapped file written or read."""
        name = op[0]
        if name == "shm_write":
            world.shm = op[1]
        elif name == "shm_append":
            world.shm += op[1]
        elif name == "shm_poke":
            world.shm = world.shm[:op[1]] + op[2] + world.shm[op[1] + 1:]
        elif name == "shm_print":
            self.put(world, p, world.shm + "\n")
        elif name == "shm_remove":
            world.segment = False
        elif name == "map_write":
            if p.copy is None and op[2] == "private":
                p.copy = world.file
            if op[2] == "private":
                p.copy = op[1] + p.copy[1:]
            else:
                world.file = op[1] + world.file[1:]
        elif name == "file_write":
            world.file = world.file[:op[2]] + op[1] + world.file[op[2] + len(op[1]):]
        else:  # map_print
            seen = p.copy if p.copy is not None else world.file
            if "private_blind" in self.mistakes and op[1] == "private" and p.copy is None:
                seen = self.file0
            self.put(world, p, seen)
