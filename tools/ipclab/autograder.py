"""One submission graded as a course platform's grader: its sources found,
compiled and checked program by program within the time the platform
gives, and the platform's result written after each step; the command is
commands/autograder.py, whose docstring is run_autograder's manual."""
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
from xml.etree import ElementTree

from . import catalogue, copying, paths, platforms
from .errors import Refused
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
        self.checked = {}       # program: (its platforms.test_entry dicts, JUnit <testsuite>s, lines)
        self.notes = []         # lines of the top-level output before the programs'
        self.closing = []       # and after them
        self.unchecked = []     # (program, why) of each program not checked
        self.scores = {}        # program: points, for the last line
        self.extra = {"box": None, "our_build": []}
        self.refused = None     # why the submission is not graded (the student's side)
        self.failed = None      # why the grader could not grade (ours)
        self.current = set()    # the running tools/check processes
        self.stopping = False   # set once they are stopped: nothing more starts
        self.lock = threading.Lock()

    def of_programs(self, part):
        """Part `part` (0: tests, 1: suites, 2: lines) of each program
        checked so far, in the programs' order, whichever ended first."""
        with self.lock:
            return [x for program in self.programs for x in self.checked.get(program, ([], [], []))[part]]

    @property
    def tests(self):
        return self.of_programs(0)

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
        checking = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        with self.lock:
            self.current.add(checking)
            stopped = self.stopping  # stop_all may have come between
        if stopped:
            stop(checking)
        try:
            said, _ = checking.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            stop(checking)
            self.left_out([program], f"the grader's {self.options.budget:g} s ran out while it was checked "
                                     f"(after {time.monotonic() - started:.0f} s)")
            return
        finally:
            with self.lock:
                self.current.discard(checking)
        if self.stopping:
            return  # stopped with the others: no result, and not the grader's failure
        text = said.decode("utf-8", "replace")
        sys.stdout.write(text)
        sys.stdout.flush()
        if checking.returncode != 0:
            said = [line[len("check:"):].strip() for line in text.splitlines() if line.startswith("check:")]
            self.failed = self.failed or " ".join(said) or f"tools/check ended with status {checking.returncode}"
            return
        self.add(program, os.path.join(report, "submission"), time.monotonic() - started)

    def add(self, program, folder, seconds):
        """The report of one program's check, in `folder`, added."""
        with open(os.path.join(folder, "results.json"), encoding="utf-8") as f:
            results = json.load(f)
        suites = ElementTree.parse(os.path.join(folder, "junit.xml")).getroot().findall("testsuite")
        tests = [dict(t, program=program, test=t["extra_data"]["check"],
                      verdict={"passed": "OK", "failed": "FAIL"}.get(t.get("status"), "SKIP"))
                 for t in results["tests"]]
        counted = [t for t in tests if t["max_score"] > 0]
        lines = [results["output"]] if results["output"] else []
        lines.append(f"{program}: {sum(t['verdict'] == 'OK' for t in counted)} of {len(counted)} "
                     f"{plural(len(counted), 'check')} passed ({seconds:.0f} s)")
        with self.lock:
            self.checked[program] = (tests, suites, lines)
            self.extra["box"] = results["extra_data"].get("box")
            self.extra["our_build"] += results["extra_data"].get("our_build", [])
            self.scores[program] = platforms.number(sum(t["score"] for t in tests))

    def left_out(self, programs, why):
        with self.lock:
            for program in programs:
                self.checked[program] = ([], [], [f"{program}: not checked: {why}"])
                self.unchecked.append((program, why))
                self.scores.setdefault(program, 0)

    def stop_all(self):
        """Stops every tools/check still running; none starts after."""
        with self.lock:
            self.stopping = True
            running = list(self.current)
        for checking in running:
            stop(checking)

    def output(self):
        head = []
        if self.failed:
            head.append("Not graded: the grader could not run here: " + self.failed)
        elif self.refused:
            head.append("Not graded: " + self.refused)
        return "\n".join(head + self.notes + self.of_programs(2) + self.closing)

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
                self.of_programs(1), self.failed or self.refused, cap, self.unchecked))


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
    ended = queue.Queue()

    def one_by_one(programs):
        """The programs of one stream, each after the one before; a
        program's name on `ended` as it is done, None at the end."""
        try:
            for at, program in enumerate(programs):
                left = deadline - time.monotonic()
                if left < 1:
                    grading_.left_out(programs[at:], f"the grader's {options.budget:g} s ran out before it")
                    return
                if grading_.failed or grading_.stopping:
                    return
                grading_.program(class_dir, scratch, program, left)
                ended.put(program)
        finally:
            ended.put(None)

    # Two streams side by side: most checks wait (pagewatch's fifty
    # seconds), and without namespaces the programs that make segments
    # share the container's one IPC namespace, so they stay in one stream.
    segments = [p for p in grading_.programs if p in catalogue.SEGMENTS]
    streams = [s for s in (segments, [p for p in grading_.programs if p not in segments]) if s]
    workers = [threading.Thread(target=one_by_one, args=(s,), daemon=True) for s in streams]
    for worker in workers:
        worker.start()
    try:
        going = len(workers)
        while going:
            try:
                program = ended.get(timeout=0.2)  # short: a signal is acted on between waits
            except queue.Empty:
                continue
            going -= program is None
            if grading_.failed:
                grading_.stop_all()
            elif program is not None:
                yield
    finally:
        grading_.stop_all()
        for worker in workers:
            worker.join()


