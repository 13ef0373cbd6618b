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
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from xml.etree import ElementTree

from . import catalogue, copying, paths, platforms
from .errors import Interrupted, Refused
from .processes import interrupted_once as on_signal
from .text import one_line, plural

LAYOUTS = {"common": ("/autograder", "submission", "results"), "prairielearn": ("/grade", "student", "results")}
SOURCE = re.compile(r".+\.(c|cc|cpp)$|^(GNUmakefile|makefile|Makefile)$")
IGNORED = re.compile(r"^(\..*|__MACOSX)$")  # what archivers add
# A submission is a class of one: its copy within grading's bounds.
STOP_GRACE = 20  # seconds tools/check has to end its sandboxes after TERM
CHECKS_MARGIN = 15  # seconds of the time left kept for tools/check to end and report


def sources_folder(submission):
    """(folder, its name): the folder that holds the sources, the top or its
    one folder when the top holds no source. Refused: nothing, or a link."""
    if os.path.islink(submission):
        raise Refused("the submission is a link, not files")
    try:
        names = [n for n in os.listdir(submission) if not IGNORED.match(n)]
    except FileNotFoundError as e:
        raise Refused("nothing was submitted") from e
    except OSError as e:
        raise Refused(f"the submission cannot be read: {e.strerror}") from e
    if not names:
        raise Refused("nothing was submitted")
    if any(SOURCE.match(n) for n in names) or len(names) != 1:
        return submission, None
    only = os.path.join(submission, names[0])
    if os.path.islink(only):
        raise Refused(f"the submission is one link ({one_line(names[0])}), not files: links are not "
                      "followed; submit the files themselves")
    if os.path.isdir(only):
        return only, names[0]
    return submission, None


def stop(process):
    """TERM to tools/check (it ends its sandboxes), KILL to what is left."""
    for sig, grace in ((signal.SIGTERM, STOP_GRACE), (signal.SIGKILL, None)):
        try:
            os.killpg(process.pid, sig)
        except OSError:
            pass
        try:
            process.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            continue


class Grading:
    """One submission's grading so far, written out after each step."""

    def __init__(self, options, programs):
        self.options, self.programs = options, programs
        self.started = time.monotonic()
        self.tests = []         # platforms.test_entry dicts, in order
        self.suites = []        # JUnit <testsuite> elements, one per program
        self.notes = []         # lines of the top-level output
        self.unchecked = []     # (program, why) of each program not checked
        self.scores = {}        # program: points, for the last line
        self.extra = {"box": None, "our_build": []}
        self.refused = None     # why the submission is not graded (the student's side)
        self.failed = None      # why the grader could not grade (ours)
        self.current = None     # the running tools/check

    def program(self, class_dir, scratch, program, seconds):
        """tools/check --class over one program; its tests added."""
        report = os.path.join(scratch, "report-" + program)
        argv = [paths.tool("check"), "--class", class_dir, "--report", report]
        for option in ("weights", "visibility", "checks"):
            if getattr(self.options, option):
                argv += ["--" + option, getattr(self.options, option)]
        # tools/check ends the checks itself when the time left runs out,
        # keeping their results; the grader stops it only if it overruns.
        argv += ["--student-seconds", str(max(1, int(seconds) - CHECKS_MARGIN)), program]
        started = time.monotonic()
        self.current = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        try:
            said, _ = self.current.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            stop(self.current)
            self.current = None
            self.left_out([program], f"the grader's {self.options.budget:g} s ran out while it was checked "
                                     f"(after {time.monotonic() - started:.0f} s)")
            return
        status, self.current = self.current.returncode, None
        text = said.decode("utf-8", "replace")
        sys.stdout.write(text)
        sys.stdout.flush()
        if status != 0:
            said = [line[len("check:"):].strip() for line in text.splitlines() if line.startswith("check:")]
            self.failed = " ".join(said) or f"tools/check ended with status {status}"
            return
        folder = os.path.join(report, "submission")
        with open(os.path.join(folder, "results.json"), encoding="utf-8") as f:
            results = json.load(f)
        self.suites += ElementTree.parse(os.path.join(folder, "junit.xml")).getroot().findall("testsuite")
        tests = [dict(t, program=program, test=t["extra_data"]["check"],
                      verdict={"passed": "OK", "failed": "FAIL"}.get(t.get("status"), "SKIP"))
                 for t in results["tests"]]
        self.tests += tests
        self.extra["box"] = results["extra_data"].get("box")
        self.extra["our_build"] += results["extra_data"].get("our_build", [])
        if results["output"]:
            self.notes.append(results["output"])
        counted = [t for t in tests if t["max_score"] > 0]
        self.scores[program] = platforms.number(sum(t["score"] for t in tests))
        self.notes.append(f"{program}: {sum(t['verdict'] == 'OK' for t in counted)} of {len(counted)} "
                          f"{plural(len(counted), 'check')} passed ({time.monotonic() - started:.0f} s)")

    def left_out(self, programs, why):
        for program in programs:
            self.notes.append(f"{program}: not checked: {why}")
            self.unchecked.append((program, why))
            self.scores.setdefault(program, 0)

    def output(self):
        head = []
        if self.failed:
            head.append("Not graded: the grader could not run here: " + self.failed)
        elif self.refused:
            head.append("Not graded: " + self.refused)
        return "\n".join(head + self.notes)

    def write(self, layout, results_path):
        seconds = time.monotonic() - self.started
        gradable = self.failed is None
        if layout == "common":
            platforms.write_within(results_path, lambda cap: platforms.as_json(
                platforms.common(self.tests, self.output(), seconds, self.extra, cap, gradable)))
        else:
            platforms.write_within(results_path, lambda cap: platforms.as_json(
                platforms.prairielearn(self.tests, self.output(), self.refused, cap, gradable)))
        junit_path = os.environ.get("CG_JUNIT_XML_LOCATION")
        if junit_path:
            platforms.write_within(junit_path, lambda cap: platforms.junit(
                self.suites, self.failed or self.refused, cap, self.unchecked))


def grade(options, grading_, submission, scratch):
    """The steps of one grading; the caller writes the result after each."""
    try:
        folder, one = sources_folder(submission)
        if one is not None:
            grading_.notes.append(f"The submission is one folder, {one_line(one)}: its files were graded.")
        class_dir = os.path.join(scratch, "class")
        os.mkdir(class_dir, 0o755)
        copying.copy_tree(folder, os.path.join(class_dir, "submission"), **copying.SUBMISSION)
    except (Refused, copying.TooBig) as e:
        grading_.refused = str(e) if isinstance(e, Refused) else f"the submission is too large: {e}"
        grading_.left_out(grading_.programs, "the submission was not graded")
        return
    deadline = grading_.started + options.budget
    for at, program in enumerate(grading_.programs):
        left = deadline - time.monotonic()
        if left < 1:
            grading_.left_out(grading_.programs[at:], f"the grader's {options.budget:g} s ran out before it")
            return
        grading_.program(class_dir, scratch, program, left)
        if grading_.failed:
            return
        yield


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
            parser.error(f"'{one_line(program)}' is not one of the eleven programs")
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
        if grading_.current is not None:
            stop(grading_.current)
        grading_.notes.append(f"Interrupted by {e}: the programs after these were not checked.")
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
