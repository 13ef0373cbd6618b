"""check: runs the test suite's checks against your own versions of the
programs and prints OK, FAIL or SKIP for each, with a score.

    tools/check [--programs DIR] [--json FILE] [--shake] [--seed SEED]
                [--checks PATTERN] [--jobs N] [--deadline S] [--verbose] [PROGRAM...]

PROGRAM is one of the programs (all by default). Its executable is taken from
DIR (default: our build directory). The checks are the suite's own tests,
run from the built test executables with IPCLAB_PROGRAMS_DIR pointing at a
copy of the program under check. Two kinds:
  trace       the output, exactly, on a pipe, a file and a terminal; the
              orders that must hold over many runs; segments left or not
  robustness  failures reported: a message on standard error that names
              the failing call, the right status, nothing on standard
              output (our own programs are held to their exact wording)

The program under check is treated as hostile. Every check runs in a box
of its own (tools/ipclab/box.py: bubblewrap where namespaces can be made,
else a uid of its own per slot), in a new session with standard input
/dev/null, with our build's test executables and peers, a stand-in for the
one source file a check reads, a sized writable filesystem of its own and
limits on memory, processes, CPU time and file size, and a deadline
enforced from here. When the box ends, everything in it ends. The report
says which box was used and what it cannot hold here. Verdicts come from
GoogleTest's own XML report, written to a pipe only the test process holds;
output a program wrote is capped and shown escaped.

--shake shakes every fork of the program under check from outside it
(build/tools/hold, its tracer): the parent or the child is held for 0 to
5 ms, so that rare interleavings come often; nothing of ours is loaded
into the program or reaches its environment. The seed is printed; --seed SEED (implies
--shake) repeats the same choices. --json FILE writes every result.
Each FAIL says its cause first, in one line with the contract lines the
check holds the program to (CONTRACTS.md), then what came against what
was expected; --verbose also shows the test's own workings (raw values,
tool command lines).
--checks PATTERN runs only the checks whose test name and sentence, joined
by a space, match the shell pattern; '!PATTERN' runs the others. --jobs N runs N checks at once
(default: twice the CPU count; most checks mostly wait). --deadline S gives
each check S seconds instead of {deadline} (a check that runs out of time FAILs;
its report tells a slow program, whose every run ended, from a hung one).

    tools/check --class DIR --report OUT [--weights FILE] [--jobs N] ...

checks a whole class, a folder per student, compiled from their sources:
tools/ipclab/grading.py says how, and what it writes.

Exit status: 0 when every check that ran passed, 1 when one failed or a
program is missing, 2 for bad usage or a build without its test
executables; 130, 143 or 129 when interrupted (everything started is ended).
"""

import argparse
import json
import os
import re
import signal
import sys

from .. import catalogue, grading, paths
from ..check import ALL_PROGRAMS, CURRENT, Report, STUDENT_SECONDS, check_all, show
from ..errors import Interrupted, Stop
from ..runner import CHECK_DEADLINE
from ..text import safe


# ------------------------------------------------------------------ main

USAGE = ("tools/check [--programs DIR] [--json FILE] [--shake] [--seed SEED] [--checks PATTERN] [--jobs N] "
         "[--deadline S] [--verbose] [PROGRAM...]\n"
         "       tools/check --class DIR --report OUT [--weights FILE] [--visibility FILE] [--checks PATTERN] "
         "[--jobs N] [--deadline S] [PROGRAM...]")


class Parser(argparse.ArgumentParser):
    """argparse, with its complaints raised as Stop: said on one line, then the usage."""

    def error(self, message):
        raise Stop(message)


def seed_value(text):
    if not re.fullmatch(r"[0-9]{1,18}", text):
        raise Stop("--seed needs a number")
    return text


def jobs_value(text):
    if not re.fullmatch(r"[1-9][0-9]{0,2}", text):
        raise Stop("--jobs needs a number from 1 to 999")
    return int(text)


def seconds_value(text, option="--student-seconds"):
    try:
        seconds = float(text)
    except ValueError:
        seconds = 0
    if not 0 < seconds < 1e6:
        raise Stop(f"{option} needs a number of seconds above 0")
    return seconds


def deadline_value(text):
    return seconds_value(text, "--deadline")


def parser():
    """The command line; its --help is the manual, this module's docstring."""
    p = Parser(prog=paths.command("check"), usage=paths.named(USAGE),
               description=paths.named(__doc__.replace("{deadline}", f"{CHECK_DEADLINE:g}")),
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("chosen", nargs="*", metavar="PROGRAM", help="one of: " + " ".join(ALL_PROGRAMS))
    p.add_argument("--programs", metavar="DIR", help="where your executables are (default: our build)")
    p.add_argument("--json", metavar="FILE", help="write every result to FILE")
    p.add_argument("--shake", action="store_true", help="shake every fork of your programs, from outside them")
    p.add_argument("--seed", type=seed_value, help="shake with this seed (implies --shake)")
    p.add_argument("--checks", default="*", metavar="PATTERN", help="run only the checks that match")
    p.add_argument("--jobs", type=jobs_value, metavar="N", help="checks at once")
    p.add_argument("--deadline", type=deadline_value, default=CHECK_DEADLINE, metavar="S",
                   help="seconds one check may take, from outside its box (default %(default)s)")
    p.add_argument("--verbose", action="store_true",
                   help="under each FAIL, also the test's own workings (raw values, tool command lines)")
    p.add_argument("--class", dest="class_dir", metavar="DIR", help="grade a class: a folder per student")
    p.add_argument("--report", metavar="OUT", help="with --class: where the reports go")
    p.add_argument("--weights", metavar="FILE", help="with --class: weights of the checks")
    p.add_argument("--visibility", metavar="FILE", help="with --class: which checks the platform shows when")
    p.add_argument("--student-seconds", type=seconds_value, default=STUDENT_SECONDS, metavar="S",
                   help="with --class: a bound on one student's checks together (default %(default)s)")
    return p


def parse(argv):
    """The options, as a dict; Stop on a bad command line."""
    options = vars(parser().parse_intermixed_args(argv))
    options["class"] = options.pop("class_dir")
    if options["seed"] is not None:
        options["shake"] = True
    chosen = []
    for name in options["chosen"]:
        if name not in catalogue.BY_NAME:
            raise Stop(f"'{name}' is not one of the programs ({', '.join(catalogue.NAMES)})")
        if name not in chosen:
            chosen.append(name)
    options["chosen"] = chosen or list(ALL_PROGRAMS)
    return options


def usage(stream):
    stream.write(f"usage: {paths.named(USAGE)}\n  PROGRAM: {' '.join(ALL_PROGRAMS)}\n")



def class_mode(options, report):
    """--class: a whole class at once (tools/ipclab/grading.py)."""
    return grading.main(options, report, paths.TOP, os.path.realpath(paths.build_dir()))


def on_signal(signum, _frame):
    for runner in CURRENT:
        runner.stop()
    raise Interrupted(signum)


def main(argv):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that stops reading ends the report
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    report = Report(sys.stdout)
    try:
        options = parse(argv)
        if options["class"] is not None or options["report"] is not None:
            return class_mode(options, report)
        for option in ("weights", "visibility"):
            if options[option] is not None:
                raise Stop(f"--{option} goes with --class")
        top, build = paths.TOP, os.path.realpath(paths.build_dir())
        outcome = check_all(options, report, top, build)
        summary = show(outcome, report, options["verbose"])
    except Stop as e:
        report.clear_progress()
        sys.stderr.write(f"check: {e}\n")
        usage(sys.stderr)
        return 2
    except Interrupted as e:
        report.clear_progress()
        sys.stderr.write(f"check: interrupted by {signal.Signals(e.signum).name}; every check it started "
                         "was ended\n")
        return 128 + e.signum
    except OSError as e:
        report.clear_progress()
        sys.stderr.write(f"check: {safe(str(e))}\n")
        return 2
    if options["json"] is not None:
        summary = {"programs_dir": safe(os.path.abspath(options["programs"] or build)), "box": options.get("box"),
                   "shake_seed": int(options["seed"]) if options["seed"] else None, **summary}
        try:
            with open(options["json"], "w", encoding="utf-8") as f:
                json.dump(summary, f, ensure_ascii=False, separators=(",", ":"))
                f.write("\n")
        except OSError as e:
            sys.stderr.write(f"check: --json {safe(options['json'])}: {e.strerror}\n")
            return 2
    failed = any(p["passed"] + p["skipped"] < p["checks"] for p in summary["programs"])
    return 1 if failed else 0
