#!/usr/bin/env python3
"""check: runs the test suite's checks against your own versions of the
programs and prints OK, FAIL or SKIP for each, with a score.

    tools/check [--programs DIR] [--json FILE] [--shake] [--seed SEED]
                [--checks PATTERN] [--jobs N] [--deadline S] [--verbose] [PROGRAM...]

PROGRAM is one of the eleven (all by default). Its executable is taken from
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

--shake preloads build/tools/libshake.so into the program under check:
every fork sleeps the parent or the child for 0 to 5 ms, so that rare
interleavings come often. The seed is printed; --seed SEED (implies
--shake) repeats the same choices. --json FILE writes every result.
Each FAIL says its cause first, in one line with the contract lines the
check holds the program to (CONTRACTS.md), then what came against what
was expected; --verbose also shows the test's own workings (raw values,
tool command lines, the fork shaker's lines).
--checks PATTERN runs only the checks whose test name and sentence, joined
by a space, match the shell pattern; '!PATTERN' runs the others. --jobs N runs N checks at once
(default: twice the CPU count; most checks mostly wait). --deadline S gives
each check S seconds instead of 240 (a check that runs out of time FAILs;
its report tells a slow program, whose every run ended, from a hung one).

    tools/check --class DIR --report OUT [--weights FILE] [--jobs N] ...

checks a whole class, a folder per student, compiled from their sources:
tools/ipclab/grading.py says how, and what it writes.

Exit status: 0 when every check that ran passed, 1 when one failed or a
program is missing, 2 for bad usage or a build without its test
executables; 130, 143 or 129 when interrupted (everything started is ended).
"""
import argparse
import concurrent.futures
import difflib
import fnmatch
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

from . import box, catalogue, causes, gtest, paths, shaking
from .errors import Interrupted, Refused, Stop
from .text import plural, safe

ALL_PROGRAMS = catalogue.NAMES
# Programs of ours that a check runs beside the one under check.
PARTNERS = {p.name: p.partners for p in catalogue.PROGRAMS if p.partners}
# Programs that make System V segments (their catalogue entry names a key).
SEGMENTS = {p.name for p in catalogue.PROGRAMS if "key" in p.settings}
ROBUSTNESS = re.compile(r"(Fail|Error|Report|Refuse|Stale)")

CHECK_DEADLINE = 240        # seconds for one check, from outside its sandbox
STOPPED_LIMIT = 5           # seconds a check's test process may be seen stopped
OUTPUT_SHOWN = 64 * 1024    # bytes of a check's own output kept for its report
LINE_SHOWN = 300            # characters of one line of output shown
LINES_SHOWN = 40            # lines of one failure shown
FAILURES_SHOWN = 4          # different failures of one check shown in full
CHECK_MEMORY = 1 << 30      # bytes, every process of a check together (2 GiB sanitized)
# The word counter's check copies "launchcount.cpp" from the sources for the
# program to count: the box holds this stand-in, which is none of ours.
STAND_IN = "".join(f"line {n}: the quick brown fox jumps over {n} lazy dogs\n" for n in range(1, 41))
STUDENT_SECONDS = 900       # class mode: one student's checks together, at most


# ------------------------------------------------------------------ text

def cut(line):
    line = safe(line)
    if len(line) > LINE_SHOWN:
        return line[:LINE_SHOWN] + f" … {len(line) - LINE_SHOWN} characters more"
    return line


def sentence(name, program):
    """"Suite.SomeThing/param" -> "Suite: some thing (param)"; the suite is
    left out when it is the program itself."""
    suite, _, test = name.partition(".")
    suite = suite.split("/")[-1]
    param = ""
    if "/" in test:
        test, _, p = test.partition("/")
        param = f" ({p})"

    def words(s):
        s = re.sub(r"([a-z0-9])([A-Z])", r"\1 \2", s)
        return re.sub(r"([A-Z])([A-Z][a-z])", r"\1 \2", s).lower()
    text = words(test)
    if suite.lower() != program:
        text = words(suite) + ": " + text
    return text[:1].upper() + text[1:] + param


PLACEHOLDERS = [
    (re.compile(r"((?:pid|PID|process|party|child|parent)(?: id)?(?: is)?:? )[0-9]{2,}"), r"\1<pid>"),
    (re.compile(r"/proc/[0-9]+/"), "/proc/<pid>/"),
    (re.compile(r"((?:shmid|segment id|segment|id)(?: is)?:? )[0-9]+"), r"\1<shmid>"),
]


def placeholders(text):
    for pattern, replacement in PLACEHOLDERS:
        text = pattern.sub(replacement, text)
    return text


def unquote(quoted):
    """A text quoted by the test helper ("a\\nb", \\xNN escapes) back to its
    characters; bytes that are not UTF-8 come back as surrogates."""
    body = quoted[1:-1]
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n == "n":
                out += b"\n"
            elif n == "r":
                out += b"\r"
            elif n == "x" and re.match(r"[0-9a-fA-F]{2}", body[i + 2:i + 4]):
                out.append(int(body[i + 2:i + 4], 16))
                i += 2
            else:
                out += n.encode("utf-8", "surrogateescape")
            i += 2
        else:
            out += c.encode("utf-8", "surrogateescape")
            i += 1
    return out.decode("utf-8", "surrogateescape")


def shown_line(line):
    """One line of output as it came, its white space visible: a space at
    the end as ·, a tab as \\t, the newline that ends it as ⏎."""
    newline = line.endswith("\n")
    body = line[:-1] if newline else line
    stripped = body.rstrip(" ")
    return cut(stripped + "·" * (len(body) - len(stripped))) + ("⏎" if newline else "")


def difference(want, got):
    """Expected and what came, line by line: each line marked came as
    expected, unexpected (came, not expected) or missing (expected, did
    not come)."""
    want_lines = placeholders(want).splitlines(keepends=True)
    got_lines = placeholders(got).splitlines(keepends=True)
    rows = []

    def mark(kind, lines):
        rows.extend(f"  {kind:<16} | {shown_line(line)}" for line in lines)
    matcher = difflib.SequenceMatcher(None, want_lines, got_lines, autojunk=False)
    for op, i1, i2, j1, j2 in matcher.get_opcodes():
        if op == "equal":
            mark("came as expected", want_lines[i1:i2])
        else:
            mark("unexpected", got_lines[j1:j2])
            mark("missing", want_lines[i1:i2])
    if not rows:
        rows.append("  " + " " * 16 + " | (nothing expected, nothing came)")
    return rows


QUOTED = r'("(?:[^"\\]|\\.)*")'
COMPARISON = re.compile(r"^Expected: \((.*)\) (==|!=|<=|>=|<|>) \((.*)\), actual: (.*) vs (.*)$")
COMPARED = {"==": "", "!=": "anything but ", "<=": "at most ", ">=": "at least ", "<": "less than ",
            ">": "more than "}


def render_failure(message):
    """One GoogleTest failure, for people: an "Expected equality" of two
    texts and a run shown with the outputs that would do become line-by-line
    differences; the rest is shown as it is."""
    lines = message.split("\n")
    shown = []
    stdout = None
    expected = []
    k = 0
    while k < len(lines):
        line = lines[k]
        k += 1
        if not line or line == "Google Test trace:":
            continue
        m = re.match(r"^/.*:[0-9]+: (.*)$", line)
        if m:  # a SCOPED_TRACE: where it happened
            shown.append(f"({m.group(1)})")
        elif COMPARISON.match(line):  # EXPECT_GE and the like: in words, without the expressions
            m = COMPARISON.match(line)
            shown.append(f"came {m.group(4)}, expected {COMPARED[m.group(2)]}{m.group(5)}")
        elif line.startswith("Value of: ") and k < len(lines) and lines[k].startswith("  Actual: "):
            k += 2  # EXPECT_TRUE's "Value of / Actual / Expected": the message says more
        elif line == "Expected equality of these values:":
            operands, values = [], []
            while k < len(lines) and lines[k].startswith("  "):
                if lines[k].startswith("    Which is: "):
                    values[-1] = lines[k][len("    Which is: "):]
                else:
                    operands.append(lines[k][2:])
                    values.append(lines[k][2:])
                k += 1
            if k < len(lines) and lines[k] == "With diff:":
                while k < len(lines) and lines[k]:
                    k += 1
            what = operands[0] if operands else "?"
            for suffix, words in ((("out", "standard_output"), "standard output"),
                                  (("err", "standard_error"), "standard error"),
                                  (("status", "exit_status"), "exit status")):
                if what.endswith("." + suffix[0]) or what == suffix[1]:
                    what = words
            if what not in ("standard output", "standard error", "exit status"):
                what = "what came"  # an expression of the test's: the message below says what it is
            if len(values) >= 2 and values[0].startswith('"') and values[1].startswith('"'):
                shown.append(f"{what}:")
                shown += difference(unquote(values[1]), unquote(values[0]))
            else:
                shown.append(f"{what}: came {values[0] if values else '?'}, "
                             f"expected {values[1] if len(values) > 1 else '?'}")
        elif re.match(r"^ *stdout: " + QUOTED, line):
            stdout = re.match(r"^ *stdout: " + QUOTED + "(.*)$", line)
            more = stdout.group(2)
            stdout = stdout.group(1)
            if not expected:
                shown.append(f"stdout: {cut(stdout)}{more}")
        elif re.match(r"^ *expected stdout: " + QUOTED + "$", line):
            expected.append(re.match(r"^ *expected stdout: " + QUOTED + "$", line).group(1))
        else:
            shown.append(cut(line))
    if stdout is not None and expected:
        shown = [s for s in shown if not s.startswith("stdout: ")]
        came = unquote(stdout)
        best = max(expected, key=lambda e: sum(r.startswith("  came as expected ") for r in
                                                difference(unquote(e), came)))
        if len(expected) > 1:
            shown.append(f"closest of the {len(expected)} outputs that would do:")
        shown += difference(unquote(best), came)
    if len(shown) > LINES_SHOWN:
        shown = shown[:LINES_SHOWN] + [f"(… {len(shown) - LINES_SHOWN} lines more)"]
    return shown


def render_failures(failures):
    """The failures of one check: the first few that differ in full, the
    rest counted."""
    rows = []
    seen = set()
    shown = 0
    for failure in failures:
        failure = placeholders(re.sub(r"^[^\n]*:[0-9]+\n", "", failure, count=1))
        if failure in seen:
            continue
        seen.add(failure)
        if shown < FAILURES_SHOWN:
            shown += 1
            rows += render_failure(failure)
    more = len(failures) - shown
    if more:
        rows.append(f"(and {more} more failures of this check)")
    return rows


# ------------------------------------------------------------- the build

def list_tests(executable):
    """The tests of one of our test executables, as "Suite.Name"."""
    try:
        return gtest.list_tests(executable)
    except (OSError, subprocess.SubprocessError) as e:
        raise Stop(f"cannot list the tests of {executable}: {e}") from e


def sanitized(build):
    """Whether the build's test executables carry AddressSanitizer, which
    reserves far more address space than any limit would let it."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as cache:
            if "IPCLAB_SANITIZE:BOOL=ON" in cache.read():
                return True
    except OSError:
        pass
    try:  # an installed build has no cache: its test executables tell
        with open(os.path.join(build, "tests", "fork_test"), "rb") as executable:
            return b"__asan_init" in executable.read()
    except OSError:
        return False


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


# ----------------------------------------------------------- the sandbox

class Sandbox:
    """What every check's box sees besides the system: the program under
    check and its partners (/run/programs), the parts of our build a check
    needs (the test executables, the peers, the fork shaker) and, where the
    tests look for the sources, only a stand-in of the one file a check
    reads there. Nothing else of ours, and not the program's own build."""

    def __init__(self, top, build, scratch, place, deadline=CHECK_DEADLINE):
        self.top, self.build, self.scratch, self.place = top, build, scratch, place
        self.sanitized = sanitized(build)
        self.limits = Sandbox.limits_for(build)
        self.limits.wall = deadline
        self.top_at, self.build_at = compiled_in(top, build)
        if not place.namespaces:  # nothing can be shown elsewhere: the build where it is
            self.top_at, self.build_at = top, build
        self.image = os.path.join(scratch, "image")
        os.makedirs(self.image)
        with open(os.path.join(self.image, "launchcount.cpp"), "w", encoding="utf-8") as f:
            f.write(STAND_IN)
        if self.build_at.startswith(self.top_at + "/"):
            # the mount point of the build's copy, in the read-only stand-in
            os.makedirs(os.path.join(self.image, os.path.relpath(self.build_at, self.top_at)), exist_ok=True)
        self.build_image = os.path.join(scratch, "build")
        os.makedirs(os.path.join(self.build_image, "tests"))
        # The fork shaker: --shake, and the checks that hold a side of a fork back.
        os.makedirs(os.path.join(self.build_image, "tools"))
        shutil.copy2(os.path.join(build, "tools", "libshake.so"), os.path.join(self.build_image, "tools"))
        for d, _, files in os.walk(scratch):
            os.chmod(d, 0o755)
            for f in files:
                p = os.path.join(d, f)
                if not os.path.islink(p):
                    os.chmod(p, 0o755 if os.access(p, os.X_OK) else 0o644)
        # strace, for the checks that trace the program: a copy that may only
        # be executed, so that the program cannot reach it (see exec_only).
        self.strace = None
        if shutil.which("strace"):
            shutil.copyfile(shutil.which("strace"), os.path.join(self.build_image, "tools", "strace"))
            exec_only(os.path.join(self.build_image, "tools", "strace"))
            self.strace = os.path.join(self.build_image if not place.namespaces else self.build_at, "tools", "strace")
        # Without a private IPC namespace, checks that make segments share
        # the container's: they run one at a time.
        self.segments = threading.Lock()

    @staticmethod
    def limits_for(build):
        """A check's bounds: a sanitized build takes more memory, and
        reserves more address space than any limit would let it."""
        wide = sanitized(build)
        return box.Limits(memory=CHECK_MEMORY * (2 if wide else 1), wall=CHECK_DEADLINE,
                          address_space=None if wide else 4 << 30)

    def add_test_executable(self, executable):
        copy = os.path.join(self.build_image, "tests", os.path.basename(executable))
        if not os.path.exists(copy):
            shutil.copyfile(executable, copy)
            os.chmod(copy, 0o755)

    def test_executable(self, executable):
        return os.path.join(self.build_at, "tests", os.path.basename(executable))

    def command(self, the_box, stage, argv, env):
        ro = [(self.image, self.top_at), (self.build_image, self.build_at), (stage, "/run/programs")]
        return the_box.command(argv, ro=ro, env=env, cwd=self.top_at if self.place.namespaces else None)


def compiled_in(top, build):
    """Where the test executables look for the sources and the build: the
    paths compiled into them, which build/tests/compiled-in-paths names
    (an installed copy is elsewhere); the sandbox shows the copies there."""
    try:
        with open(os.path.join(build, "tests", "compiled-in-paths"), encoding="utf-8") as f:
            source_dir, binary_dir = f.read().split("\n")[:2]
        if source_dir.startswith("/") and binary_dir.startswith("/"):
            return source_dir, binary_dir
    except (OSError, ValueError):
        pass
    return top, build


# --------------------------------------------------------------- running

class Runner:
    """Runs checks, each in a sandbox of its own, and ends them all when
    told to."""

    def __init__(self, sandbox, jobs, seed, budget=None, deadline=CHECK_DEADLINE):
        self.sandbox, self.jobs, self.seed = sandbox, jobs, seed
        self.deadline = deadline  # seconds for one check
        # (seconds, when they run out): a bound on all the checks together
        # (a student's, in class mode), or None.
        self.budget = budget
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = False

    def stop(self):
        """Every check running ends within a second (each watches for
        this), and none starts any more."""
        with self.lock:
            self.stopping = True

    def run_check(self, program, stage, executable, test):
        """One test in one sandbox: its result, from GoogleTest's XML report."""
        place = self.sandbox.place
        if not place.namespaces and program in SEGMENTS:
            with self.sandbox.segments:  # the container's one IPC namespace: one at a time
                return self.run_in_box(program, stage, executable, test)
        return self.run_in_box(program, stage, executable, test)

    def run_in_box(self, program, stage, executable, test):
        slot = None
        try:
            slot = box.take_slot()
            the_box = box.Box(self.sandbox.place, self.sandbox.limits, self.sandbox.scratch, slot=slot)
        except OSError as e:
            if slot is not None:
                box.give_slot(slot)
            return {"verdict": "FAIL", "ms": 0, "failures": [f"the box could not be made: {e}"]}
        try:
            return self.run_boxed(the_box, program, stage, executable, test)
        finally:
            the_box.remove()
            box.give_slot(slot)

    def run_boxed(self, the_box, program, stage, executable, test):
        # Without namespaces, the stage itself: ours, where the box's uid may
        # not replace a partner.
        stage_at = "/run/programs" if self.sandbox.place.namespaces else stage
        env = {"IPCLAB_PROGRAMS_DIR": stage_at, "IPCLAB_CHECKED_PROGRAM": program}
        if self.sandbox.strace:
            env["IPCLAB_STRACE"] = self.sandbox.strace
        if not self.sandbox.place.namespaces:
            env["IPCLAB_NO_NAMESPACES"] = "a container that forbids new namespaces"
        read_end, write_end = os.pipe()
        # The test process tells the times of its runs on a pipe of its own
        # (tests/run.cpp, IPCLAB_RUN_TIMES): a slow program from a hung one.
        times_read, times_write = os.pipe()
        if self.sandbox.place.root:
            for fd in (write_end, times_write):
                os.fchown(fd, the_box.uid, the_box.gid)  # reopened by the test process, as the box's uid
        env["IPCLAB_RUN_TIMES"] = f"/proc/self/fd/{times_write}"
        argv = [self.sandbox.test_executable(executable), "--gtest_filter=" + test,
                f"--gtest_output=xml:/proc/self/fd/{write_end}", "--gtest_color=no"]

        def close_pipes():
            for fd in (read_end, write_end, times_read, times_write):
                os.close(fd)
        started = time.monotonic()
        if self.budget is not None and started >= self.budget[1]:
            close_pipes()
            return {"verdict": "FAIL", "ms": 0, "failures": [
                f"not run: the student's {self.budget[0]:g} s for all their checks ran out before it"]}
        with self.lock:
            if self.stopping:
                close_pipes()
                return None
            try:
                process = the_box.popen(self.sandbox.command(the_box, stage, argv, env), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, pass_fds=(write_end, times_write))
            except OSError as e:
                close_pipes()
                return {"verdict": "FAIL", "ms": 0, "failures": [f"the box could not start: {e}"]}
            self.running.add(process)
        os.close(write_end)
        os.close(times_write)
        results = bytearray()
        output = bytearray()
        times = {}
        readers = [threading.Thread(target=drain, args=(read_end, results, 64 << 20)),
                   threading.Thread(target=drain, args=(process.stdout.fileno(), output, OUTPUT_SHOWN)),
                   threading.Thread(target=drain_last_line, args=(times_read, times))]
        for reader in readers:
            reader.start()
        timed_out = stopped = out_of_budget = False
        stopped_for = 0
        # The results pipe ends when the test process does (no other process
        # holds it): whatever it left running in the sandbox is not waited for.
        while process.poll() is None and not timed_out and readers[0].is_alive() and not self.stopping:
            try:
                readers[0].join(timeout=1)
                process.wait(timeout=0.01)
            except subprocess.TimeoutExpired:
                # The test process is ours, and nothing of ours stops it: a
                # program under check that did is not waited out.
                depth = 2 if self.sandbox.place.namespaces else 0
                stopped_for = stopped_for + 1 if test_process_stopped(process.pid, depth) else 0
                stopped = stopped_for >= STOPPED_LIMIT
                out_of_budget = self.budget is not None and time.monotonic() > self.budget[1]
                timed_out = stopped or out_of_budget or time.monotonic() - started > self.deadline
        ended_at = time.monotonic()
        the_box.end()  # nothing of the box outlives it
        for reader in readers:
            reader.join()
        process.stdout.close()
        os.close(read_end)
        os.close(times_read)
        slow = slow_runs(times, ended_at) if timed_out else None
        with self.lock:
            self.running.discard(process)
        ms = int((time.monotonic() - started) * 1000)
        if stopped:
            return {"verdict": "FAIL", "ms": ms, "failures": [
                f"the check's test process was stopped (SIGSTOP) for {STOPPED_LIMIT} s: the program under "
                "check stopped it; everything in its sandbox was ended"]}
        if out_of_budget:
            said = (f"ended after {ms / 1000:.0f} s: the student's {self.budget[0]:g} s for all their checks ran out"
                    + (f": {slow_words(slow, program)}; " if slow else "; ") + "everything in its sandbox was ended")
            return {"verdict": "FAIL", "ms": ms, "failures": [said + (f"\n{slow_details(slow)}" if slow else "")]}
        return verdict_of(test, bytes(results), bytes(output), process.returncode, timed_out, ms,
                          deadline=self.deadline, slow=slow and (slow, program))


def test_process_stopped(first_pid, depth):
    """Whether the test process in the box is stopped. In a namespace box
    the first process is bwrap, whose child is the box's process 1, whose
    child is ours (depth 2); without namespaces it is ours (depth 0)."""
    pid = first_pid
    for _ in range(depth):
        try:
            with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
                children = f.read().split()
        except OSError:
            return False
        if not children:
            return False
        pid = children[0]
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except (OSError, IndexError):
        return False


def blocks(fd):
    """What `fd` gives, block by block, to its end (or its first error)."""
    while True:
        try:
            block = os.read(fd, 1 << 16)
        except OSError:
            return
        if not block:
            return
        yield block


def drain(fd, into, cap):
    """Reads `fd` to its end, keeping up to `cap` bytes."""
    for block in blocks(fd):
        if len(into) < cap:
            into += block[:cap - len(into)]


def drain_last_line(fd, into):
    """Reads `fd` to its end, keeping in `into` its last whole line
    ("line") and when it came ("at", time.monotonic())."""
    pending = b""
    for block in blocks(fd):
        pending = (pending + block)[-4096:]
        if b"\n" in pending:
            *lines, pending = pending.split(b"\n")
            into["line"], into["at"] = lines[-1].decode("ascii", "replace"), time.monotonic()


RUN_TIMES = re.compile(r"ended ([0-9]+) total_ms ([0-9]+) longest_ms ([0-9]+) timed_out ([0-9]+) "
                       r"running ([0-9]+) oldest_ms ([0-9]+)")


def slow_runs(times, ended_at):
    """From the last line the test process wrote of its runs (tests/run.cpp,
    IPCLAB_RUN_TIMES) and when it came: when a check ran out of time with
    every run of the program ended in time, and the run still going (or the
    wait since the last run) no longer than a slow run takes, the runs:
    {"runs", "mean", "longest", "total"} in seconds. None for a hang: a run
    that reached its own deadline, or one going far longer than the others
    took; and when no run ended."""
    found = RUN_TIMES.fullmatch(times.get("line", ""))
    if not found:
        return None
    ended, total, longest, timed_out, running, oldest = (int(g) for g in found.groups())
    if ended == 0 or timed_out:
        return None
    stalled = (oldest if running else 0) + (ended_at - times["at"]) * 1000
    if stalled > max(2 * longest, longest + 2000):
        return None
    return {"runs": ended, "mean": total / ended / 1000, "longest": longest / 1000, "total": total / 1000}


def seconds(value):
    return f"{value:.1f}" if value < 10 else f"{value:.0f}"


def slow_words(slow, program):
    """The slow program, in a learner's words: how long each run took
    against how long a run of a correct version takes."""
    usual = catalogue.BY_NAME[program].runs if program in catalogue.BY_NAME else ""
    return (f"every run of the program ended, but each run took {seconds(slow['mean'])} s on average, where a "
            f"run of a correct version takes {usual or 'well under a second'}, and a check makes many runs")


def slow_details(slow):
    """The runs' times, for --verbose."""
    return (f"runs: {slow['runs']} ended, {seconds(slow['mean'])} s on average, the longest "
            f"{seconds(slow['longest'])} s, {seconds(slow['total'])} s in all")


def verdict_of(test, results, output, status, timed_out, ms, deadline=CHECK_DEADLINE, slow=None):
    """The verdict on `test` from what its sandbox left: GoogleTest's XML
    report for exactly that test, or a FAIL that says why there is none.
    The report's <testcase> is kept, for JUnit readers. `slow`: when the
    check ran out of time, (the runs, from slow_runs, the program) if every
    run of the program ended, only slowly."""
    entry = gtest.test_case(results, test)
    if entry is None:
        if timed_out and slow:
            why = (f"the check did not end within its deadline of {deadline:g} s: {slow_words(*slow)}; "
                   "everything in its sandbox was ended")
        elif timed_out:
            why = (f"the check did not end within its deadline of {deadline:g} s: it was still waiting "
                   "for the program under check (a process that had not ended, or still held its output "
                   "open; its last lines below say which run); everything in its sandbox was ended")
        elif status is not None and status < 0:
            why = f"the check's test process was killed by signal {-status} before it gave its result"
        else:
            why = f"the check gave no result (its test process ended with status {status})"
        # Its own last words, without GoogleTest's progress lines.
        last = [line for line in output.decode("utf-8", "surrogateescape").rstrip("\n").split("\n")
                if not line.startswith("[")][-6:]
        if timed_out and slow:  # no run was cut short: the runs' times say more than the last lines
            why += "\n" + slow_details(slow[0])
        elif any(last):
            why += "; its last lines:\n" + "\n".join(last)
        return {"verdict": "FAIL", "ms": ms, "failures": [why]}
    result = gtest.verdict(entry)
    return {"verdict": result.pop("verdict"), "ms": ms, **result}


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


def kind_of(test):
    return "robustness" if ROBUSTNESS.search(test) else "trace"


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
               description=paths.named(__doc__),
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("chosen", nargs="*", metavar="PROGRAM", help="one of: " + " ".join(ALL_PROGRAMS))
    p.add_argument("--programs", metavar="DIR", help="where your executables are (default: our build)")
    p.add_argument("--json", metavar="FILE", help="write every result to FILE")
    p.add_argument("--shake", action="store_true", help="preload the fork shaker into your programs")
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
            raise Stop(f"'{name}' is not one of the eleven programs")
        if name not in chosen:
            chosen.append(name)
    options["chosen"] = chosen or list(ALL_PROGRAMS)
    return options


def usage(stream):
    stream.write(f"usage: {paths.named(USAGE)}\n  PROGRAM: {' '.join(ALL_PROGRAMS)}\n")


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


def stage_program(scratch, program, executable, build, shake_seed, sandbox):
    """A directory with the program under check (a copy: the original is
    not in the sandbox) and the partners its checks run beside it."""
    stage = os.path.join(scratch, "programs-" + program)
    os.makedirs(stage)
    if shake_seed is None:
        shutil.copy(executable, os.path.join(stage, program))
    else:
        os.makedirs(os.path.join(stage, ".shaken"))
        shutil.copy(executable, os.path.join(stage, ".shaken", program))
        library = os.path.join(sandbox.build_at, "tools", "libshake.so")
        with open(os.path.join(stage, program), "w", encoding="utf-8") as wrapper:
            wrapper.write("#!/bin/sh\n"
                          f"LD_PRELOAD={library}${{LD_PRELOAD:+:$LD_PRELOAD}} IPCLAB_SHAKE_SEED={shake_seed} "
                          "IPCLAB_SHAKE_COUNTER=/tmp/.shake-counter\n"
                          "export LD_PRELOAD IPCLAB_SHAKE_SEED IPCLAB_SHAKE_COUNTER\n"
                          f"exec \"${{0%/*}}/.shaken/{program}\" \"$@\"\n")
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


def exec_only(path):
    """A program of ours that runs beside the program under check (a
    partner, a peer, strace) may be executed, not read: the kernel then
    starts it not dumpable, so no process of the program's user can trace
    it or open its descriptors through /proc (and write into its output
    or record). Its caller must hold no capability over the file."""
    os.chmod(path, 0o111)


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
    shake_library = shaking.library(build)
    if options["shake"] and not os.path.isfile(shake_library):
        raise Stop(f"{shake_library} is not built ({paths.how_to_build(build)})")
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
    scratch = tempfile.mkdtemp(prefix="ipclab-check.", dir=box.shared_tmp())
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


def run_plan(options, report, build, programs_dir, plan, seed, sandbox):
    scratch = sandbox.scratch
    runner = Runner(sandbox, options["jobs"] or 2 * (os.cpu_count() or 1), seed, options.get("budget"),
                    options.get("deadline") or CHECK_DEADLINE)
    CURRENT.append(runner)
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
        elif seed is not None and shaking.unshakeable(executable):
            state["unshakeable"] = shaking.unshakeable(executable)
        else:
            ours = os.path.join(build, program)
            state["ours"] = (os.path.isfile(ours) and os.path.realpath(ours) != os.path.realpath(executable)
                             and digest(ours) == digest(executable))
            stage = stage_program(scratch, program, executable, build, seed, sandbox)
            state["results"] = {}
            jobs += [(program, stage, e, t) for e, t in tests]
            for e, _ in tests:
                sandbox.add_test_executable(e)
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
        if "missing" in state or "unshakeable" in state:
            why = ("missing: " + state["missing"]) if "missing" in state else (
                f"cannot be shaken: {state['unshakeable']}; its checks were not run")
            report.line(f"  {safe(why)}")
            entry.update(state="missing" if "missing" in state else "cannot be shaken", why=safe(why))
            score_lines.append(f"{program:<13} {0:3d} of {len(tests):3d}   "
                               f"({'missing' if 'missing' in state else 'cannot be shaken'})")
            continue
        entry["state"] = "checked"
        if state.get("ours"):
            report.line("  (a byte-identical copy of our own build of " + program + ")")
            entry["our_build"] = True
        for _, test in tests:
            result = state["results"].get(test) or {"verdict": "FAIL", "ms": 0,
                                                     "failures": ["not run: the check was interrupted"]}
            verdict = result["verdict"]
            colour = {"OK": report.green, "FAIL": report.red}.get(verdict, "")
            text = sentence(test, program) + "."
            ms = result["ms"]
            report.line(f"  {colour}{verdict:<5}{report.plain} {kind_of(test):<10} {text:<72} "
                        f"{ms // 1000:6d}.{ms % 1000 // 100} s")
            rows, cause = [], None
            if verdict == "FAIL":
                rows = render_failures(result["failures"])
                cause = causes.cause(program, test, rows)
                said = textwrap.wrap("cause: " + cause, width=96, subsequent_indent="  ", break_on_hyphens=False)
                rows = said + (rows if verbose else causes.for_learner(rows))
            elif verdict == "SKIP":
                rows = [cut(r) for r in placeholders(result.get("why", "")).split("\n") if r.strip()]
            for row in rows:
                report.line("        " + row)
            entry["results"].append({"test": test, "check": sentence(test, program), "kind": kind_of(test),
                                     "result": verdict, "ms": ms, "message": "\n".join(rows)})
            if cause is not None:
                entry["results"][-1]["cause"] = cause
            entry["passed"] += verdict == "OK"
            entry["skipped"] += verdict == "SKIP"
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


def class_mode(options, report):
    """--class: a whole class at once (tools/ipclab/grading.py)."""
    from . import grading  # pylint: disable=import-outside-toplevel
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
