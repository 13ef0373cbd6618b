"""The plan of a check run: which checks of which programs, each program
staged beside its partners, the checks run some at once in their sandboxes
(runner.py), and the summary and its report. The command is
commands/check.py, whose docstring is tools/check's manual."""
import concurrent.futures
import fnmatch
import os
import re
import shutil
import signal
import tempfile
import textwrap
import threading
import time

from . import box, catalogue, paths, places
from .catalogue import kind_of, sentence
from .errors import Interrupted, Refused, Stop
from .causes import shown
from .runner import CHECK_DEADLINE, Runner, Sandbox, digest, exec_only, list_tests
from .text import plural, safe

ALL_PROGRAMS = catalogue.NAMES
# Programs of ours that a check runs beside the one under check.
PARTNERS = {p.name: p.partners for p in catalogue.PROGRAMS if p.partners}

STUDENT_SECONDS = 900       # class mode: one student's checks together, at most


# ---------------------------------------------------------------- report

class Report:
    def __init__(self, stream):
        self.stream = stream
        self.terminal = stream.isatty()
        colour = self.terminal and not os.environ.get("NO_COLOR") and os.environ.get("TERM", "dumb") != "dumb"
        self.bold, self.green, self.red, self.plain = (
            ("\033[1m", "\033[32m", "\033[31m", "\033[0m") if colour else ("", "", "", ""))
        self.progress_shown = False

    def line(self, text=""):
        self.clear_progress()
        self.stream.write(text + "\n")
        self.stream.flush()

    def progress(self, text):
        if self.terminal:
            self.stream.write("\r\033[K" + text)
            self.stream.flush()
            self.progress_shown = True

    def clear_progress(self):
        if self.progress_shown:
            self.stream.write("\r\033[K")
            self.progress_shown = False


def writable(path):
    """Whether `path` can be written: tried, not guessed (root passes every
    access check, yet cannot write into /proc)."""
    existed = os.path.lexists(path)
    try:
        with open(path, "a", encoding="utf-8"):
            pass
    except OSError:
        return False
    if not existed:
        os.unlink(path)
    return True


def tests_of(program, all_tests, only):
    chosen = []
    patterns = catalogue.checks_of(program)
    for executable, test in all_tests:
        if any(fnmatch.fnmatchcase(test.lower(), p.lower()) for p in patterns):
            negated = only.startswith("!")
            if fnmatch.fnmatchcase(f"{test} {sentence(test, program)}", only[negated:]) != negated:
                chosen.append((executable, test))
    return chosen


def stage_program(scratch, program, executable, build):
    """A directory with the program under check (a copy: the original is
    not in the sandbox) and the partners its checks run beside it."""
    stage = os.path.join(scratch, "programs-" + program)
    os.makedirs(stage)
    shutil.copy(executable, os.path.join(stage, program))
    for partner in PARTNERS.get(program, []):
        shutil.copy(os.path.join(build, partner), os.path.join(stage, partner))
    shutil.copytree(os.path.join(build, "peers"), os.path.join(stage, "peers"),
                    ignore=shutil.ignore_patterns("CMakeFiles", "*.cmake", "Makefile"))
    for d, _, files in os.walk(stage):
        os.chmod(d, 0o755)
        for f in files:
            os.chmod(os.path.join(d, f), 0o755)
    # The first party of an exchange stays readable: the program reads its
    # /proc/PID/maps, which the same permission guards as its descriptors.
    readable = {p.settings.get("party") for p in catalogue.PROGRAMS}
    for d, _, files in os.walk(os.path.join(stage, "peers")):
        for f in files:
            if f not in readable:
                exec_only(os.path.join(d, f))
    for partner in PARTNERS.get(program, []):
        exec_only(os.path.join(stage, partner))
    return stage


def check_executables(build):
    """The test executables whose tests are the checks, as the build lists
    them in tests/check-executables. Stop, naming what is missing and the
    commands that make it, when the build is not configured or lacks one
    of them (a check left out would pass a program on fewer checks)."""
    tests_dir = os.path.join(build, "tests")
    try:
        with open(os.path.join(tests_dir, "check-executables"), encoding="utf-8") as f:
            names = f.read().split()
    except OSError:
        names = []
    if not names:
        raise Stop(f"nothing is built in {build}: configure and build it first: {paths.how_to_build(build)}")
    missing = [n for n in names if not os.access(os.path.join(tests_dir, n), os.X_OK)]
    if missing:
        raise Stop(f"the build in {build} lacks the test executable{'s' if len(missing) > 1 else ''} "
                    f"{' '.join(missing)} (in tests/), whose tests are the checks; make "
                    f"{'them' if len(missing) > 1 else 'it'}: {paths.how_to_build(build)}")
    return [os.path.join(tests_dir, n) for n in names]


def check_all(options, report, top, build):
    executables = check_executables(build)  # first: on a fresh clone there is no build at all
    programs_dir = os.path.abspath(options["programs"] or build)
    if not os.path.isdir(programs_dir):
        raise Stop(f"--programs {options['programs']}: no such directory")
    if options["json"] is not None and not writable(options["json"]):
        raise Stop(f"--json {options['json']}: cannot be written")
    place = options.get("place") or detect_place()
    holder = os.path.join(build, "tools", "hold")
    if not os.access(holder, os.X_OK):
        raise Stop(f"{holder} is not built ({paths.how_to_build(build)})")
    all_tests = [(e, t) for e in executables for t in list_tests(e)]
    plan = {p: tests_of(p, all_tests, options["checks"]) for p in options["chosen"]}
    if not any(plan.values()):
        if options["checks"] != "*":
            raise Stop(f"no check of {' '.join(options['chosen'])} matches '{options['checks']}'")
        raise Stop(f"the build in {build} has no checks of {' '.join(options['chosen'])}")

    ours = programs_dir == os.path.realpath(build) or programs_dir == build
    report.line(f"Checking our build of the programs in {safe(programs_dir)}" if ours else
                f"Checking the programs in {safe(programs_dir)} (the peers and the partners a check "
                "runs beside yours are ours)")
    seed = None
    if options["shake"]:
        seed = options["seed"] = options["seed"] or str(int.from_bytes(os.urandom(4), "little"))
        report.line(f"Shaking every fork with seed {seed}: {paths.command('check')} --seed {seed} "
                    "repeats the same choices.")

    # Every check in a box of its own; say which, and what it cannot hold here.
    scratch = tempfile.mkdtemp(prefix="ipclab-check.", dir=places.shared_tmp())
    try:
        sandbox = Sandbox(top, build, scratch, place, options.get("deadline") or CHECK_DEADLINE)
        options["box"] = place.as_json(sandbox.limits)
        report.line(f"Box: {place.describe()}.")
        for what in place.cannot(sandbox.limits):
            report.line(f"  It cannot hold here: {what}.")
        return run_plan(options, report, build, programs_dir, plan, seed, sandbox)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def detect_place():
    """Where the boxes are made, or Stop saying why none can be."""
    try:
        return box.detect()
    except Refused as e:
        raise Stop(str(e)) from e


def staged(build, programs_dir, plan, sandbox):
    """(the outcome of each program so far, the checks to run): each
    program found, staged beside its partners, or said missing."""
    outcome = {}
    jobs = []
    for program, tests in plan.items():
        executable = os.path.join(programs_dir, program)
        state = {"tests": tests}
        outcome[program] = state
        if not os.path.lexists(executable):
            state["missing"] = f"there is no {executable}"
        elif not os.path.isfile(executable) or not os.access(executable, os.X_OK):
            state["missing"] = f"{executable} is not an executable file"
        else:
            ours = os.path.join(build, program)
            state["ours"] = (os.path.isfile(ours) and os.path.realpath(ours) != os.path.realpath(executable)
                             and digest(ours) == digest(executable))
            stage = stage_program(sandbox.scratch, program, executable, build)
            state["results"] = {}
            jobs += [(program, stage, e, t) for e, t in tests]
            for e, _ in tests:
                sandbox.add_test_executable(e)
    return outcome, sorted(jobs, key=waited_for)


def waited_for(job):
    """The order checks start in: those that wait longest first (a slow test
    executable's checks of a program whose runs take the catalogue's least
    time, its RUNS), then the other slow ones. A check of fifty seconds
    started last would hold up the whole run at its end."""
    program, _, executable, _ = job
    slow = "_slow_" in os.path.basename(executable)
    runs = re.search(r"[0-9]+", catalogue.BY_NAME[program].runs) if program in catalogue.BY_NAME else None
    return -(int(runs.group()) if slow and runs else 0), not slow


def run_plan(options, report, build, programs_dir, plan, seed, sandbox):
    runner = Runner(sandbox, options["jobs"] or 2 * (os.cpu_count() or 1), seed, options.get("budget"),
                    options.get("deadline") or CHECK_DEADLINE)
    CURRENT.append(runner)
    outcome, jobs = staged(build, programs_dir, plan, sandbox)
    counts = {"done": 0}
    running = {}  # job -> when it started
    shown = threading.Lock()

    def count(job, started):
        """The progress line: how many checks are done and running, and the
        one running longest with its time so far (redrawn as time passes)."""
        with shown:
            if runner.stopping:
                return
            if job is not None and started:
                running[job] = time.monotonic()
            elif job is not None:
                counts["done"] += 1
                running.pop(job, None)
            longest = min(running.items(), key=lambda item: item[1], default=None)
            slow = ""
            if longest is not None and time.monotonic() - longest[1] >= 5:
                (program, _, _, test), since = longest
                what = sentence(test, program)
                what = what if len(what) <= 48 else what[:47] + "…"
                slow = f"; longest: {program}: {what} ({time.monotonic() - since:.0f} s)"
            report.progress(f"  ... {counts['done']} of {len(jobs)} {plural(len(jobs), 'check')} done, "
                            f"{len(running)} running{slow}")

    def one(job):
        count(job, True)
        try:
            return runner.run_check(*job)
        finally:
            count(job, False)
    with concurrent.futures.ThreadPoolExecutor(max_workers=runner.jobs) as pool:
        futures = {pool.submit(one, job): job for job in jobs}
        for future in as_they_end(futures, tick=lambda: count(None, False)):
            program, _, _, test = futures[future]
            outcome[program]["results"][test] = future.result()
    if runner.stopping:
        raise Interrupted(signal.SIGINT)
    return outcome


def as_they_end(futures, tick=None):
    """The futures as each ends. The wait is cut into short ones: a signal
    the kernel hands to another thread is only acted on (by the main thread)
    once the main thread's wait returns, which would otherwise be at the end.
    `tick`, when given, is called after each short wait that ended none."""
    pending = set(futures)
    while pending:
        done, pending = concurrent.futures.wait(pending, timeout=0.2,
                                                return_when=concurrent.futures.FIRST_COMPLETED)
        if not done and tick is not None:
            tick()
        yield from done


def show_check(report, entry, program, test, result, verbose):
    """Prints one check's line (and, for a FAIL or a SKIP, why) and adds it
    to its program's entry of the JSON."""
    verdict = result["verdict"]
    colour = {"OK": report.green, "FAIL": report.red}.get(verdict, "")
    text = sentence(test, program) + "."
    ms = result["ms"]
    report.line(f"  {colour}{verdict:<5}{report.plain} {kind_of(test):<10} {text:<72} "
                f"{ms // 1000:6d}.{ms % 1000 // 100} s")
    cause, rows = shown(program, test, result, verbose)
    if cause is not None:
        rows = textwrap.wrap("cause: " + cause, width=96, subsequent_indent="  ", break_on_hyphens=False) + rows
    for row in rows:
        report.line("        " + row)
    entry["results"].append({"test": test, "check": sentence(test, program), "kind": kind_of(test),
                             "result": verdict, "ms": ms, "message": "\n".join(rows)})
    if cause is not None:
        entry["results"][-1]["cause"] = cause
    entry["passed"] += verdict == "OK"
    entry["skipped"] += verdict == "SKIP"


def show(outcome, report, verbose=False):
    """Prints every program's checks and the score; returns the JSON. A
    FAIL says its cause first; the test's machinery only when `verbose`."""
    summary = {"passed": 0, "checks": 0, "skipped": 0, "programs": []}
    score_lines = []
    for program, state in outcome.items():
        tests = state["tests"]
        report.line()
        report.line(f"{report.bold}{program}{report.plain} ({len(tests)} check{'' if len(tests) == 1 else 's'})")
        entry = {"program": program, "passed": 0, "checks": len(tests), "skipped": 0, "results": []}
        summary["programs"].append(entry)
        summary["checks"] += len(tests)
        if "missing" in state:
            why = "missing: " + state["missing"]
            report.line(f"  {safe(why)}")
            entry.update(state="missing", why=safe(why))
            score_lines.append(f"{program:<13} {0:3d} of {len(tests):3d}   (missing)")
            continue
        entry["state"] = "checked"
        if state.get("ours"):
            report.line("  (a byte-identical copy of our own build of " + program + ")")
            entry["our_build"] = True
        for _, test in tests:
            result = state["results"].get(test) or {"verdict": "FAIL", "ms": 0,
                                                     "failures": ["not run: the check was interrupted"]}
            show_check(report, entry, program, test, result, verbose)
        summary["passed"] += entry["passed"]
        summary["skipped"] += entry["skipped"]
        counted = len(tests) - entry["skipped"]
        skipped = f", {entry['skipped']} could not run here" if entry["skipped"] else ""
        report.line(f"  {program}: {entry['passed']} of {counted} {plural(counted, 'check')} passed{skipped}")
        score_lines.append(f"{program:<13} {entry['passed']:3d} of {counted:3d}"
                           + (f"   ({entry['skipped']} skipped)" if entry["skipped"] else ""))
    counted = summary["checks"] - summary["skipped"]
    report.line()
    report.line(f"{report.bold}Score{report.plain}")
    for line in score_lines:
        report.line("  " + line)
    skipped = f", {summary['skipped']} skipped (could not run here)" if summary["skipped"] else ""
    report.line(f"  {'in all':<13} {summary['passed']:3d} of {counted:3d} {plural(counted, 'check')} passed{skipped}")
    summary["checks"] = counted
    return summary


CURRENT = []

