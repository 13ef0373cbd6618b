"""run_autograder: grades one submission the way a course platform runs a
grader, and always leaves a result the platform can read.

    run_autograder [--layout common|prairielearn] [--root DIR] [--budget S]
                   [--weights FILE] [--visibility FILE] [--checks PATTERN] [PROGRAM...]

Layouts (--root changes the first part):
  common        the submission in /autograder/submission, the result in
                /autograder/results/results.json ($AUTOGRADER_ROOT sets the root)
  prairielearn  the submission in /grade/student, the result in
                /grade/results/results.json

The submission holds the sources NAME.c, NAME.cc or NAME.cpp (or a Makefile
that builds NAME) at its top, or in its one folder when the top has none;
links in it are never followed. It is graded one program at a time by
tools/check --class as a class of one, and the result is rewritten after
each program, so that a platform that stops the grader keeps what ran.
With $CG_JUNIT_XML_LOCATION set, the checks' JUnit XML goes there too; the
last line of standard output is {"scores": {PROGRAM: points, ...}} (not
when the grader could not grade).

A result is written in every case, and says why: nothing submitted, a
submission that is only a link, one too large (the student's: a score of 0
on the common platform, not gradable with a format error on PrairieLearn),
a program that does not compile (the compiler's lines at the top), the
programs left when --budget seconds ran out (default 570: within the
common platform's ten minutes), and a grader that cannot run here, its
sandbox included (not gradable, with the reason; no score is made up).

--visibility FILE: 'PATTERN VISIBILITY' lines, VISIBILITY one of hidden,
after_due_date, after_published, visible (the default); --weights FILE:
'PATTERN WEIGHT' lines; both match PROGRAM/Suite.Test, the last line that
matches wins. --checks is tools/check's.

Exit status: 0 when the result was written, 1 when it could not be, 2 for
bad usage, 128+N after signal N (the result so far is written first).
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile

from .. import catalogue
from ..autograder import LAYOUTS, Grading, grade
from ..errors import Interrupted
from ..processes import interrupted_once as on_signal
from ..text import one_line


def parse(argv):
    parser = argparse.ArgumentParser(prog="run_autograder",
                                     description="Grade one submission as a course platform's grader.")
    parser.add_argument("--layout", choices=sorted(LAYOUTS), default="common")
    parser.add_argument("--root", help="the platform's folder: /autograder ($AUTOGRADER_ROOT) or /grade")
    parser.add_argument("--budget", type=float, default=570, metavar="S",
                        help="seconds for the whole grading (default: %(default)s)")
    parser.add_argument("--weights", metavar="FILE")
    parser.add_argument("--visibility", metavar="FILE")
    parser.add_argument("--checks", metavar="PATTERN")
    parser.add_argument("programs", nargs="*", metavar="PROGRAM")
    options = parser.parse_args(argv)
    for program in options.programs:
        if program not in catalogue.NAMES:
            parser.error(f"'{one_line(program)}' is not one of the programs ({', '.join(catalogue.NAMES)})")
    if not options.budget > 0:
        parser.error("--budget needs a number of seconds above 0")
    for option in ("weights", "visibility"):
        if getattr(options, option):
            setattr(options, option, os.path.abspath(getattr(options, option)))
    return options


def main(argv):
    options = parse(argv)
    root, submission, results = LAYOUTS[options.layout]
    if options.root:
        root = options.root
    elif options.layout == "common":
        root = os.environ.get("AUTOGRADER_ROOT") or root
    submission, results_path = os.path.join(root, submission), os.path.join(root, results, "results.json")
    grading_ = Grading(options, list(dict.fromkeys(options.programs)) or list(catalogue.NAMES))
    base = os.environ.get("TMPDIR") or "/tmp"
    status = 0
    scratch = None
    try:
        scratch = tempfile.mkdtemp(prefix="ipclab-autograder.", dir=base if os.path.isdir(base) else "/tmp")
        os.chmod(scratch, 0o755)
        for _ in grade(options, grading_, submission, scratch):
            grading_.write(options.layout, results_path)
    except Interrupted as e:
        grading_.stop_all()
        grading_.closing.append(f"Interrupted by {e}: the programs after these were not checked.")
        status = 128 + e.signum
    except Exception as e:  # pylint: disable=broad-except  # a result, with the reason, whatever failed here
        grading_.failed = f"{type(e).__name__}: {e}"
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
    try:
        grading_.write(options.layout, results_path)
    except OSError as e:
        print(f"run_autograder: {results_path}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"run_autograder: {results_path} written", file=sys.stderr)
    if grading_.failed is None:
        print(json.dumps({"scores": grading_.scores}))
    return status


def entry(argv):
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        return main(argv)
    except Interrupted as e:
        return 128 + e.signum
