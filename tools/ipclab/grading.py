"""Batch mode of tools/check: a whole class at once.

    tools/check --class DIR --report OUT [--jobs N] [--weights FILE]
                [--checks PATTERN] [--shake] [--seed SEED] [PROGRAM...]

DIR holds one folder per student. For each program, a folder holds its
source NAME.c, NAME.cc or NAME.cpp (the first of these found), or a Makefile
that builds NAME. A source is compiled with fixed flags:

    cc -O2 -I/ipclab -o NAME NAME.c
    c++ -std=c++20 -O2 -I/ipclab -o NAME NAME.cc (or NAME.cpp)

where /ipclab holds only peers/exchange.hpp, the header the two parties
of the parley exchange share (parleyhand includes it).

and a folder without one but with a Makefile (Makefile, makefile or
GNUmakefile) gets `make NAME`. Compiling is sandboxed like a check: a copy
of the student's folder is the only writable place, no network, limits on
processes, memory, CPU time and file size, and a deadline. A program that
does not compile fails all its checks, with the compiler's first lines.

Students are checked in parallel, each student's checks concurrently as
tools/check runs them: --jobs N students at a time, or by default as many
as the load allows (see Admission), and a student's own budget
(--student-seconds) is counted from the end of their compiles. OUT gets
grades.csv (a header row, then one row per student: the name, each
program's checks passed and in all, then the totals, the weighted score
and a short reason where programs were not judged: did not compile, no
sources, missing, could not be copied, a copy of our build, out of time,
not built, each with its programs; the console says it too) and, per student, OUT/STUDENT/results.json (score and tests[] with
name, score, max_score, output: the format course platforms read) and
OUT/STUDENT/junit.xml (the GoogleTest test cases of the checks, classname
PROGRAM.Suite, each failure with its plain cause and what came, no path of
the grading machine, and a failed one, with the reason, for every check
that could not run at all; a program's short reason is its test suite's
property "reason").

--weights FILE gives checks weights other than 1: each line is a shell
pattern and a number (the last word), '#' starts a comment. The pattern is
matched against PROGRAM/Suite.Test (e.g. greetordered/Greetordered.* or
*/ForkFailure.*); the last line that matches wins.

A check that was skipped (could not run on this machine) for every student
who ran it counts for nobody: its max_score is 0 for all. Every student
thus has the same max_score; a missing program scores 0 of its checks.
Exit status: 0 when the batch ran, whatever the students scored; 2 for bad
usage; 130, 143 or 129 when interrupted.
"""
import concurrent.futures
import csv
import fnmatch
import os
import re
import shutil
import signal
import tempfile
import threading
import time
from xml.etree import ElementTree

from . import catalogue, causes, check, copying, places, platforms, runner, text
from .compiling import COMPILE_LIMITS, SHARED_HEADERS, build_program
from .errors import Interrupted, Stop
from .text import csv_cell as csv_name, one_line as shown_name, plural
from .admission import Admission


class Quiet:
    """A report that prints nothing: one student's checks, run in a worker.
    Its progress calls come at the start of every check; once the batch is
    stopping, they end the checks of a student that started meanwhile."""

    terminal = False
    bold = green = red = plain = ""

    def __init__(self, batch):
        self.batch = batch

    def line(self, text=""):
        pass

    def progress(self, text):
        if self.batch.stopping:
            self.batch.stop_runners()
        else:
            self.batch.show()

    def clear_progress(self):
        pass


class Batch:
    """The state shared by the workers: compiles running, and whether the
    batch is being stopped (tools/check's signal handler calls stop)."""

    def __init__(self, include, report, students):
        self.include, self.report = include, report
        self.lock = threading.Lock()
        self.compiles = set()
        self.stopping = False
        self.shown = threading.Lock()
        self.students, self.done, self.started = students, 0, time.monotonic()
        self.seconds = {}  # each student's, compiles and checks

    def show(self, line=None):
        """A finished student's line and the progress bar (on a terminal),
        from any thread."""
        with self.shown:
            if self.stopping:
                return
            if line is not None:
                self.done += 1
                self.report.line(line)
            width = 30
            filled = width * self.done // self.students
            self.report.progress(f"  [{'#' * filled}{'.' * (width - filled)}] {self.done} of {self.students} "
                                 f"{plural(self.students, 'student')}, {time.monotonic() - self.started:.0f} s")

    def stop(self):
        with self.lock:
            self.stopping = True
            for process in self.compiles:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except OSError:
                    pass
        self.stop_runners()

    def stop_runners(self):
        for each in list(check.CURRENT):
            if each is not self:
                each.stop()


# ------------------------------------------------------------- options

def parse(options):
    """tools/check's options, checked for a class."""
    for given, name in ((options["programs"], "--programs"), (options["json"], "--json")):
        if given is not None:
            raise Stop(f"{name} does not go with --class: each student's programs are compiled "
                              "from their sources, and the results go to --report")
    if options["class"] is None or options["report"] is None:
        raise Stop("--class DIR and --report OUT go together")
    if not os.path.isdir(options["class"]):
        raise Stop(f"--class {text.safe(options['class'])}: no such directory")
    options["weights"] = read_weights(options["weights"]) if options["weights"] else []
    path = options["visibility"]
    try:
        options["visibility"] = platforms.read_rules(path, platforms.visibility, "VISIBILITY") if path else []
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise Stop(f"--visibility {text.safe(path)}: {getattr(e, 'strerror', None) or e} "
                          f"(VISIBILITY: {', '.join(platforms.VISIBILITIES)})") from e
    return options


def read_weights(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError) as e:
        raise Stop(f"--weights {text.safe(path)}: {getattr(e, 'strerror', None) or e}") from e
    weights = []
    for at, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"(.*?)\s+([0-9]{1,6}(?:\.[0-9]{1,6})?)", line)
        if m is None:
            raise Stop(f"--weights {text.safe(path)}, line {at}: not 'PATTERN WEIGHT' "
                              "with a number of at least 0")
        weights.append((m.group(1), float(m.group(2))))
    return weights


def weight_of(weights, program, test):
    weight = 1.0
    for pattern, w in weights:
        if fnmatch.fnmatchcase(f"{program}/{test}", pattern):
            weight = w
    return weight


# ----------------------------------------------------------- compiling

def students_of(directory, report_dir):
    """The student folders, by name: real directories only (not links), not
    hidden, and not the report's own folder."""
    report_real = os.path.realpath(report_dir)
    found = []
    with os.scandir(directory) as entries:
        for entry in entries:
            if (not entry.name.startswith(".") and entry.is_dir(follow_symlinks=False)
                    and os.path.realpath(entry.path) != report_real):
                found.append(entry.name)
    return sorted(found, key=lambda n: n.encode("utf-8", "surrogateescape"))


# ------------------------------------------------------------ grading

def grade_student(batch, options, top, build, scratch, index, name):
    """One student: compile into a scratch folder, then tools/check's run
    over what was built. The outcome, with the reason for each program
    that was not built."""
    if batch.stopping:
        raise Interrupted(signal.SIGINT)
    work = os.path.join(scratch, f"student-{index:05d}")
    copy, out = os.path.join(work, "src"), os.path.join(work, "bin")
    os.makedirs(out)
    started = time.monotonic()
    copied, refused = True, None
    try:
        copying.copy_tree(os.path.join(options["class"], name), copy, **copying.SUBMISSION)
    except copying.TooBig as e:
        refused = ("could not be copied: the student's folder is no plain, reasonable source tree "
                   f"({text.safe(str(e))})")
    except OSError:
        copied = False  # what could not be read is not there: its programs are missing
    os.makedirs(copy, exist_ok=True)
    reasons = {}
    for program in options["chosen"]:
        reason = refused or build_program(batch, copy, out, program)
        if reason is not None and not copied and reason.startswith("missing: "):
            reason = "could not be copied: the student's folder could not be read whole; " + reason
        if reason is not None:
            reasons[program] = reason
    if batch.stopping:
        raise Interrupted(signal.SIGINT)
    budget = (options["student_seconds"], time.monotonic() + options["student_seconds"])
    outcome = check.check_all(dict(options, programs=out, json=None, place=batch.place, budget=budget),
                              Quiet(batch), top, build)
    for program, reason in reasons.items():
        outcome[program] = {"tests": outcome[program]["tests"], "missing": reason}
    shutil.rmtree(work, ignore_errors=True)
    with batch.lock:
        batch.seconds[name] = time.monotonic() - started
    return outcome


def unavailable_checks(outcomes):
    """Checks skipped (cannot run on this machine) for every student who
    ran them: they count for nobody."""
    skipped, ran = set(), set()
    for outcome in outcomes.values():
        for program, state in outcome.items():
            for test, result in state.get("results", {}).items():
                (skipped if result and result["verdict"] == "SKIP" else ran).add((program, test))
    return skipped - ran


def scored(options, outcome, unavailable):
    """The tests of one student, in the platform's format, with what
    junit.xml needs."""
    tests = []
    for program, state in outcome.items():
        for _, test in state["tests"]:
            weight = weight_of(options["weights"], program, test)
            result = state.get("results", {}).get(test)
            if "missing" in state:
                result = {"verdict": "FAIL", "failures": [state["missing"]]}
            elif result is None:
                result = {"verdict": "FAIL", "failures": ["not run: the check was interrupted"]}
            verdict = result["verdict"]
            cause = None
            if verdict == "FAIL" and "missing" in state:
                cause = result["failures"][0].split("\n")[0]
                output = result["failures"][0]
            else:
                cause, rows = causes.shown(program, test, result)
                if cause is not None:
                    rows = [f"cause: {cause}"] + rows
                elif rows:
                    rows = ["could not run here: " + rows[0]] + rows[1:]
                output = "\n".join(rows) or "passed"
            if state.get("ours"):
                output = f"(the program is a byte-identical copy of our own build of {program})\n" + output
            max_score = 0 if (program, test) in unavailable else weight
            entry = platforms.test_entry(
                program, test, f"{program}: {catalogue.sentence(test, program)}", verdict, text.safe(output),
                max_score if verdict == "OK" else 0, max_score, result.get("ms", 0) / 1000,
                platforms.rule_for(options["visibility"], program, test, "visible"))
            if state.get("ours"):
                entry["extra_data"]["our_build"] = True
            entry["result"] = result
            entry["cause"] = text.safe(cause or "")
            tests.append(entry)
    return tests


def summary(outcome):
    """The lines above a student's tests: why a program has no checks run
    (not there, does not compile: the compiler's lines), and which are
    byte-identical copies of our own build."""
    lines = []
    for program, state in outcome.items():
        if "missing" in state:
            lines.append(f"{program}: {text.safe(state['missing'])}")
        elif state.get("ours"):
            lines.append(f"{program}: a byte-identical copy of our own build of {program}")
    return "\n".join(lines)


def our_copies(outcome):
    return [program for program, state in outcome.items() if state.get("ours")]


def number(x):
    return int(x) if float(x).is_integer() else round(x, 6)


def junit(tests, reasons=None):
    """GoogleTest's own <testcase> elements, grouped by program, each
    classname PROGRAM.Suite (a check that several programs share is one
    test case of each); a failed testcase with the reason where a check
    gave none. A program's short reason (program_reasons) is its suite's
    property "reason"."""
    root = ElementTree.Element("testsuites", name="ipclab")
    suites = {}
    for t in tests:
        suite = suites.get(t["program"])
        if suite is None:
            suite = suites[t["program"]] = ElementTree.SubElement(root, "testsuite", name=t["program"])
            said = []
            if t["extra_data"].get("our_build"):
                said.append(("our_build", "a byte-identical copy of our own build"))
            if (reasons or {}).get(t["program"]):
                said.append(("reason", reasons[t["program"]]))
            if said:
                properties = ElementTree.SubElement(suite, "properties")
                for name, value in said:
                    ElementTree.SubElement(properties, "property", name=name, value=value)
        xml = t["result"].get("xml")
        if xml is not None:
            # A failure says its plain cause and what came, not GoogleTest's
            # assertion text with the paths of the machine that graded.
            case = ElementTree.fromstring(xml)
            case.attrib.pop("file", None)
            case.attrib.pop("line", None)
            case.set("classname", f"{t['program']}.{case.get('classname')}")
            for failure in case.findall("failure"):
                case.remove(failure)
            if t["verdict"] == "FAIL":
                failure = ElementTree.SubElement(case, "failure", message=t["cause"])
                failure.text = t["output"]
        else:
            classname, _, test_name = t["test"].partition(".")
            case = ElementTree.Element("testcase", name=test_name, classname=f"{t['program']}.{classname}",
                                       status="notrun", time="0")
            failure = ElementTree.SubElement(case, "failure", message=t["cause"] or t["output"].split("\n")[0])
            failure.text = t["output"]
        suite.append(case)
    for element in [root] + list(suites.values()):
        cases = list(element.iter("testcase"))
        element.set("tests", str(len(cases)))
        element.set("failures", str(sum(c.find("failure") is not None for c in cases)))
        element.set("skipped", str(sum(c.get("result") == "skipped" for c in cases)))
    return ElementTree.ElementTree(root)


def program_reasons(outcome):
    """{program: why it was not judged, in a few words} for the programs
    of a student that were not all judged (did not compile, missing, could
    not be copied, not built, a copy of our build, out
    of time); every program "no sources" when none had one."""
    kinds = {}
    for program, state in outcome.items():
        why = state.get("missing", "")
        if why.startswith("does not compile"):
            kind = "did not compile"
        elif why.startswith("could not be copied"):
            kind = "could not be copied"
        elif why.startswith("missing"):
            kind = "missing"
        elif why:
            kind = "not built"
        elif state.get("ours"):
            kind = "a copy of our build"
        elif any(r and any(f.get("cause") == "deadline" for f in r.get("findings") or [])
                 for r in state.get("results", {}).values()):
            kind = "out of time"
        else:
            continue
        kinds[program] = kind
    if outcome and list(kinds.values()).count("missing") == len(outcome):
        return {program: "no sources" for program in outcome}
    return kinds


def short_reason(outcome):
    """Why a student's programs were not all judged, in a few words for the
    teacher (program_reasons), with the programs; "" when none."""
    reasons = program_reasons(outcome)
    if reasons and set(reasons.values()) == {"no sources"}:
        return "no sources"
    kinds = {}
    for program, kind in reasons.items():
        kinds.setdefault(kind, []).append(program)
    return "; ".join(f"{kind}: {', '.join(programs)}" for kind, programs in kinds.items())


def fresh_file(path):
    if os.path.lexists(path):
        os.unlink(path)
    return path


def student_folder(report_dir, name):
    """OUT/NAME: the student's own name is one path component (a folder
    name holds no '/', and '.' and '..' are never listed), made a real
    directory whatever was there. A student named grades.csv gets
    OUT/.grades.csv (hidden names are never students')."""
    path = os.path.join(report_dir, "." + name if name == "grades.csv" else name)
    if os.path.islink(path) or (os.path.lexists(path) and not os.path.isdir(path)):
        os.unlink(path)
    os.makedirs(path, exist_ok=True)
    return path


def write_reports(options, names, outcomes, seconds):
    unavailable = unavailable_checks(outcomes)
    report_dir = options["report"]
    programs = options["chosen"]
    rows = []
    for name in names:
        tests = scored(options, outcomes[name], unavailable)
        folder = student_folder(report_dir, name)
        copies = our_copies(outcomes[name])
        extra = {"box": options.get("box"), "our_build": copies}
        if options.get("seed"):
            extra["seed"] = options["seed"]
        platforms.write_within(fresh_file(os.path.join(folder, "results.json")), lambda cap: platforms.as_json(
            platforms.common(tests, summary(outcomes[name]), seconds.get(name, 0), extra, cap)))
        junit(tests, program_reasons(outcomes[name])).write(fresh_file(os.path.join(folder, "junit.xml")), encoding="utf-8",
                           xml_declaration=True)
        row = [csv_name(name)]
        for program in programs:
            counted = [t for t in tests if t["program"] == program and (program, t["test"]) not in unavailable]
            row += [sum(t["verdict"] == "OK" for t in counted), len(counted)]
        row += [sum(row[1::2]), sum(row[2::2]), number(sum(t["score"] for t in tests)),
                number(sum(t["max_score"] for t in tests)), csv_name(short_reason(outcomes[name])),
                " ".join(copies)]
        rows.append(row)
    with open(fresh_file(os.path.join(report_dir, "grades.csv")), "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["student"] + [f"{p} {what}" for p in programs for what in ("passed", "total")]
                        + ["passed", "total", "score", "max_score", "reason", "copies of our build"])
        writer.writerows(rows)
    return rows


def students_as_they_end(admission, batch, names, start):
    """(future, name) of each student as their grading ends, the students
    started in order as admission allows; none once the batch is stopping."""
    waiting = list(enumerate(names))
    running = {}
    while waiting or running:
        admission.tick()
        while waiting and not batch.stopping and admission.may_start(len(running)):
            index, name = waiting.pop(0)
            running[start(index, name)] = name
            admission.started(len(running))
        if batch.stopping:
            waiting = []
        done, _ = concurrent.futures.wait(running, timeout=0.2, return_when=concurrent.futures.FIRST_COMPLETED)
        for future in done:
            yield future, running.pop(future)


def grade_class(options, report, top, build):
    place = check.detect_place()  # or no student is checked, with the reason
    where, out = os.path.realpath(options["class"]), os.path.realpath(options["report"])
    if where == out or where.startswith(out + "/") or (out.startswith(where + "/")
                                                         and os.path.dirname(out) != where):
        raise Stop("--report OUT must be neither DIR, nor hold it, nor be inside a student's folder")
    names = students_of(options["class"], options["report"])
    if not names:
        raise Stop(f"--class {text.safe(options['class'])}: no student folders in it")
    admission = Admission(options["jobs"])
    options = dict(options, jobs=None)  # each student's checks: tools/check's own default
    scratch = tempfile.mkdtemp(prefix="ipclab-class.", dir=places.shared_tmp())
    outcomes = {}
    try:
        os.chmod(scratch, 0o755)
        include = os.path.join(scratch, "include")
        for header in SHARED_HEADERS:
            os.makedirs(os.path.dirname(os.path.join(include, header)), mode=0o755, exist_ok=True)
            shutil.copyfile(os.path.join(top, header), os.path.join(include, header))
            os.chmod(os.path.join(include, header), 0o644)
        for d, _, _ in os.walk(include):
            os.chmod(d, 0o755)
        try:
            os.makedirs(options["report"], exist_ok=True)
        except OSError as e:
            raise Stop(f"--report {text.safe(options['report'])}: {e.strerror}") from e
        batch = Batch(include, report, len(names))
        batch.place, batch.scratch = place, scratch
        report.line(f"Box: {place.describe()}.")
        limits = runner.Sandbox.limits_for(build)
        options["box"] = dict(place.as_json(limits), compile=place.as_json(COMPILE_LIMITS))
        for what in place.cannot(limits):
            report.line(f"  It cannot hold here: {what}.")
        check.CURRENT.append(batch)
        started = time.monotonic()
        report.line(f"Checking {len(names)} {plural(len(names), 'student')} in "
                    f"{text.safe(options['class'])} "
                    f"({admission.describe()}); reports in {text.safe(options['report'])}")
        with concurrent.futures.ThreadPoolExecutor(max_workers=admission.most) as pool:
            batch.show()
            for future, name in students_as_they_end(admission, batch, names, lambda i, name: pool.submit(
                    grade_student, batch, options, top, build, scratch, i, name)):
                outcomes[name] = future.result()
                passed = sum(r["verdict"] == "OK" for s in outcomes[name].values()
                             for r in s.get("results", {}).values() if r)
                checks = sum(len(s["tests"]) for s in outcomes[name].values())
                reason = short_reason(outcomes[name])
                batch.show(f"  {shown_name(name)}: {passed} of {checks} {plural(checks, 'check')} passed"
                           + (f" ({shown_name(reason)})" if reason else ""))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if batch.stopping:
        raise Interrupted(signal.SIGINT)
    rows = write_reports(options, names, outcomes, batch.seconds)
    report.line(f"{len(rows)} {plural(len(rows), 'student')} checked in {time.monotonic() - started:.0f} s "
                f"(at most {admission.peak} at once): "
                f"{os.path.join(text.safe(options['report']), 'grades.csv')}, and per student "
                "results.json and junit.xml")
    return 0


def main(options, report, top, build):
    options = parse(options)
    return grade_class(options, report, top, build)
