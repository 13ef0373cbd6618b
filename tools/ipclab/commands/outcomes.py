"""outcomes: runs a program many times and shows how often each distinct
output came out.

  tools/outcomes [--tsv FILE] [--json FILE] [--shake | --seed SEED] [--timeout SECONDS] [--width N]
                 PROGRAM [RUNS]

PROGRAM is a built program's name (greetloose, segrace...) or a path to any
program. RUNS defaults to 200. Each run's standard output is a pipe; a run
is over when every process that holds the pipe has closed it, so a child
that outlives its parent is counted too. Each distinct output is shown on
one line, quoted, with its newlines made visible as \\n, with its count, its
share and a bar; with --width N (the tour gives 80) the table fits N
columns: the bar is narrower, an output that still does not fit is broken
after its \\n's onto lines of its own beneath, and so is the first line. Outputs are told apart byte for byte (a NUL, 0x01 and 0x7f
included) and every byte that does not print is shown escaped. The runs
inherit this process's CPU affinity, so
  taskset -c 0 tools/outcomes greetloose
shows the picture on one CPU.

--tsv FILE also writes the counts for programs to read (the tour does):
one line per distinct output, most frequent first, COUNT, a tab and the
output escaped as in the table without the quotes, so that it holds no tab
or newline. With FILE "-" these lines go to standard output instead of the
table. --json FILE writes the whole measurement as one JSON document: the
program, the runs, where they ran ("CPU 0 only"), the seed when shaken
(null otherwise), "outputs" (each distinct output, escaped as in --tsv,
with its count, most frequent first), "statuses" (each exit status other
than 0 with its count) and "stderr_runs" (how many wrote to standard error).

--shake shakes every fork from outside the program (build/tools/hold, its
tracer, started beside it in the box): the parent or the child is held for
a random 0 to 5 ms, so rare interleavings come often; nothing of ours is
loaded into the program or reaches its environment. The seed is printed;
--seed SEED repeats the same choices run by run. This tool's own
IPCLAB_SHAKE_MAX_MS (the longest hold), IPCLAB_SHAKE_HOLD (a side held in
every run, as the holder's --hold) and IPCLAB_SHAKE_LOG (a file each choice
is appended to) go to the tracer, not to the program.

The program is someone else's, so every run is bounded and contained. It
runs in a session of its own, and this tool adopts whatever it leaves
behind (it is a child subreaper). A run that has not ended, or whose
standard output is still held open, after --timeout SECONDS (10 by
default, or $IPCLAB_OUTCOMES_TIMEOUT: a test suite on a loaded machine
gives more) stops the tool: it names the run, ends with status 1 and shows no
table; so does a program the box could not start at all. When a run is over, whatever it started that is still there is
killed, so nothing outlives its run. Of each run's standard output and
standard error the first 64 KiB are kept: a longer output is shown cut
there, followed by "... N bytes more", and outputs that agree in their
first 64 KiB and in their length are counted as one. Interrupted (INT,
TERM, HUP), the tool kills the run in progress and everything it started,
removes its scratch directory and dies of the same signal.

Each run is in a box of its own (tools/ipclab/box.py), in an empty
folder of its own, with no network. Bare names are looked up in the
build directory: $IPCLAB_BUILD_DIR, or build/ in the repository.
"""

import argparse
import os
import re
import shutil
import signal
import sys
import tempfile

from .. import paths, places, processes
from ..errors import Interrupted, Stop
from ..outcomes import BOXES, end_everything, outcomes


USAGE = (
    "usage: tools/outcomes [--tsv FILE] [--json FILE] [--shake | --seed SEED] [--timeout SECONDS] [--width N] PROGRAM [RUNS]"
    "   (RUNS defaults to 200)\n"
)
FATAL = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

def on_signal(sig, _frame):
    raise Interrupted(sig)


class Parser(argparse.ArgumentParser):
    """argparse, with a bad command line said as the usage, status 2."""

    def error(self, message):
        raise Stop(paths.named(USAGE).rstrip("\n"), 2)


def timeout_value(text):
    if not re.fullmatch(r"[0-9]{1,5}(\.[0-9]{1,3})?", text) or float(text) <= 0:
        raise Stop(f"outcomes: --timeout takes a number of seconds above 0, not '{text}'", 2)
    return float(text)


def seed_value(text):
    if not re.fullmatch(r"[0-9]{1,18}", text):
        raise Stop(paths.named(USAGE).rstrip("\n"), 2)
    return text


def width_value(text):
    if not re.fullmatch(r"[0-9]{1,4}", text) or int(text) < 40:
        raise Stop(f"outcomes: --width takes a number of columns from 40, not '{text}'", 2)
    return int(text)


def runs_value(text):
    if not re.fullmatch(r"[1-9][0-9]{0,6}", text):
        raise Stop(f"outcomes: RUNS must be a whole number from 1 to 9999999, not '{text}'", 2)
    return int(text)


def parse(argv):
    """The options and arguments, as a dict; Stop(..., 2) on bad usage.
    --help shows the manual, this module's docstring."""
    p = Parser(prog=paths.command("outcomes"), usage=paths.named(USAGE[len("usage: "):]),
               description=paths.named(__doc__),
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("program", metavar="PROGRAM")
    p.add_argument("runs", nargs="?", type=runs_value, default=200, metavar="RUNS")
    p.add_argument("--tsv", default="", metavar="FILE")
    p.add_argument("--json", default="", metavar="FILE")
    p.add_argument("--shake", action="store_true")
    p.add_argument("--seed", type=seed_value)
    p.add_argument("--width", type=width_value, metavar="N")
    setting = os.environ.get("IPCLAB_OUTCOMES_TIMEOUT", "10")
    try:
        default = timeout_value(setting)
    except Stop:
        raise Stop(f"outcomes: IPCLAB_OUTCOMES_TIMEOUT takes a number of seconds above 0, not '{setting}'", 2) \
            from None
    p.add_argument("--timeout", type=timeout_value, default=default, metavar="SECONDS")
    options = vars(p.parse_args(argv))
    if options.pop("shake") and options["seed"] is None:
        options["seed"] = str(int.from_bytes(os.urandom(4), "little"))
    program = options["program"]
    if "/" not in program:
        program = os.path.join(paths.build_dir(), program)
    if not os.path.isfile(program) or not os.access(program, os.X_OK):
        raise Stop(f"outcomes: {program}: no such program (is it built? {paths.how_to_build()})")
    options["program"] = program
    return options



def main(argv):
    for sig in FATAL:
        signal.signal(sig, on_signal)
    current = [None]  # the process group of the run in progress
    scratch = None
    try:
        options = parse(argv)
        # Orphans of the runs become this process's children, so that
        # none escapes the end of its run.
        processes.become_subreaper()
        scratch = tempfile.mkdtemp(prefix="ipclab-outcomes.", dir=places.shared_tmp())
        outcomes(options, scratch, current)
        sys.stdout.flush()
        return 0
    except Stop as stop:
        sys.stdout.flush()
        sys.stderr.write(f"{stop}\n")
        return stop.status
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except Interrupted as interrupted:
        signal.pthread_sigmask(signal.SIG_BLOCK, FATAL)
        end_everything(current[0])
        for the_box in BOXES:
            the_box.remove()
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
        scratch = None
        signal.signal(interrupted.signum, signal.SIG_DFL)
        os.kill(os.getpid(), interrupted.signum)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, FATAL)
        return 128 + interrupted.signum
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
