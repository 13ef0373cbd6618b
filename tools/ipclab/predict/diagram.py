"""One run drawn as tools/trace draws it: the strace record of a traced
run of a variant, made into its Mermaid sequence diagram (a participant a
process, an arrow a fork, a write, a signal, a wait)."""
import os
import shutil
import tempfile

from .. import strace, trace_draw, trace_model

# strace as the traced run starts it inside the box, and where it writes
LOG = "/tmp/predict-trace.log"
LOG_CAP = 512 << 10  # bytes of the record read back at most


def command(program, held=None, hold_ms=1000):
    """The argv of a traced run: strace with tools/trace's options. A
    process has one tracer, so a side `held` ("child" or "parent") is held
    by strace's own delay, for `hold_ms`: each new process at its first
    call (strace counts calls per process), the parent as its fork
    returns. A fixed delay, not a hold until the other waits: a run drawn
    that gives another outcome is not drawn."""
    argv = [shutil.which("strace") or "/usr/bin/strace"] + strace.OPTIONS + ["-o", LOG]
    if held == "child":
        argv += ["-e", f"inject=all:delay_enter={hold_ms * 1000}:when=1"]
    elif held == "parent":
        argv += ["-e", f"inject=fork,vfork,clone,clone3:delay_exit={hold_ms * 1000}"]
    return argv + [program]


def mermaid(record_text, title):
    """The diagram of one strace record, or None when it holds no call."""
    fd, path = tempfile.mkstemp(prefix="predict-trace.", suffix=".log")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(record_text)
        records = strace.join_calls(strace.read_lines([path]))
    finally:
        os.unlink(path)
    if not records:
        return None
    return trace_draw.to_mermaid(trace_model.Model(records), title)
