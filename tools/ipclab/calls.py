"""The calls of a run that carry the demonstrations' mechanisms, one a line,
each labelled with the process that made it (tools/trace --calls; the tour's
--syscalls view): process creation, exec, wait, signals (sent, delivered,
waited for, and the USR1 and USR2 handlers and masks), System V segments,
the opening, shared mapping and unmapping of a file mapped shared, writes
to standard output, and each process's end. A call strace split around
another process's calls is one line, where it returned.

A label is the process's role in the run (parent, child, grandchild...,
"process" when it is alone, "thread", or its party's name), its id, and the
program it runs once an exec has made that another than the one its run
started with. The calls are shown as strace writes them without -T and -y;
with a width (tools/trace --width N, the tour gives 80), a call that does not
fit is broken after a comma, a | or a space (never inside a quoted text)
onto lines beneath, indented.
"""

import re

from .strace import fd_of, plain, split_args

MECHANISMS = frozenset((
    "clone", "clone3", "fork", "vfork", "execve", "wait4", "waitid", "kill", "tgkill", "tkill",
    "pidfd_send_signal", "rt_sigsuspend", "pause", "shmget", "shmat", "shmdt", "shmctl"))


def chosen(r, model):
    """Whether the record carries a mechanism."""
    if r.kind in ("signal", "end") or r.kind == "call" and r.name in MECHANISMS:
        return True
    args = split_args(r.args) if r.kind == "call" else []
    if r.name in ("rt_sigaction", "rt_sigprocmask"):
        return bool(re.search(r"USR[12]", r.args))
    if r.name == "write":
        return bool(args) and fd_of(args[0])[0] == 1
    if r.name == "openat":
        return fd_of(r.ret)[1] in model.mapped_paths
    if r.name == "mmap":
        return len(args) > 4 and "MAP_SHARED" in args[3] and fd_of(args[4])[1] in model.mapped_paths
    if r.name == "munmap":
        return bool(args) and args[0] in {address for _, address in model.mapped}
    return False


def label(r, model):
    proc = top = model.procs[r.pid]
    while top.parent in model.procs:
        top = model.procs[top.parent]
    words = [model.role(proc), str(r.pid)]
    if r.program and top.programs[:1] != [r.program]:
        words.append(r.program)
    return " ".join(words)


LABEL = 27  # columns before a call: two spaces, the label and a space
HANG = 2    # columns more that the rest of a broken call is indented by


WORD = re.compile(r'(?:"(?:[^"\\]|\\.)*"?|[^,| "])*(?:[,| ]|$)')  # up to a break outside quotes


def folded(text, room):
    """A call as lines of at most `room` characters where it can: broken
    after a comma, a | or a space outside a quoted text (a space at a break
    left out), each line after the first HANG further in."""
    lines = [""]
    for word in WORD.findall(text):
        if lines[-1].strip() and len(lines[-1]) + len(word.rstrip(" ")) > room:
            lines[-1] = lines[-1].rstrip(" ")
            lines.append(" " * HANG)
        lines[-1] += word.lstrip(" ") if not lines[-1].strip() else word
    return lines


def listing(model, width=None):
    """The lines, in the order the calls returned, each call within `width`
    columns where it can be broken to fit."""
    out = []
    for r in model.records:
        if chosen(r, model):
            text = plain(r)
            lines = folded(text, width - LABEL) if width and LABEL + len(text) > width else [text]
            out.append("  %-24s %s\n" % (label(r, model), lines[0]))
            out += [" " * LABEL + line + "\n" for line in lines[1:]]
    return "".join(out)
