"""The checks' runs: the build's test executables, the sandbox a check runs
in, and the runner that starts one check, watches it to its deadline and
reads its verdict."""

import hashlib
import os
import re
import shutil
import subprocess
import threading
import time

from . import box, catalogue, causes, gtest, places, slots
from .errors import Stop


CHECK_DEADLINE = places.CHECK_DEADLINE
STOPPED_LIMIT = 5           # seconds a check's test process may be seen stopped
OUTPUT_SHOWN = 64 * 1024    # bytes of a check's own output kept for its report
CHECK_MEMORY = 1 << 30      # bytes, every process of a check together (2 GiB sanitized)
# The word counter's check copies "launchcount.cpp" from the sources for the
# program to count: the box holds this stand-in, which is none of ours.
STAND_IN = "".join(f"line {n}: the quick brown fox jumps over {n} lazy dogs\n" for n in range(1, 41))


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
        with open(os.path.join(build, "tests", "checks_test"), "rb") as executable:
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
    needs (the test executables, the peers, the fork holder) and, where the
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
        # The fork holder, the program's tracer: --shake, and the checks
        # that hold a side of a fork back or record what each process wrote.
        os.makedirs(os.path.join(self.build_image, "tools"))
        shutil.copyfile(os.path.join(build, "tools", "hold"), os.path.join(self.build_image, "tools", "hold"))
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
        exec_only(os.path.join(self.build_image, "tools", "hold"))
        self.holder = os.path.join(self.build_image if not place.namespaces else self.build_at, "tools", "hold")
        # Without a private IPC namespace, checks that make segments share
        # the container's: they run one at a time.
        self.segments = threading.Lock()

    @staticmethod
    def limits_for(build):
        """A check's bounds: a sanitized build takes more memory, and
        reserves more address space than any limit would let it."""
        wide = sanitized(build)
        return places.Limits(memory=CHECK_MEMORY * (2 if wide else 1), wall=CHECK_DEADLINE,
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
        return the_box.command(argv, ro=ro, env=env, cwd=self.top_at if self.place.namespaces else None,
                               starts_as_box_uid=True)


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
        if not place.namespaces and program in catalogue.SEGMENTS:
            with self.sandbox.segments:  # the container's one IPC namespace: one at a time
                return self.run_in_box(program, stage, executable, test)
        return self.run_in_box(program, stage, executable, test)

    def run_in_box(self, program, stage, executable, test):
        slot = None
        try:
            slot = slots.take_slot()
            the_box = box.Box(self.sandbox.place, self.sandbox.limits, self.sandbox.scratch, slot=slot)
        except OSError as e:
            if slot is not None:
                slots.give_slot(slot)
            return {"verdict": "FAIL", "ms": 0, "failures": [f"the box could not be made: {e}"]}
        try:
            return self.run_boxed(the_box, program, stage, executable, test)
        finally:
            the_box.remove()
            slots.give_slot(slot)

    def environment(self, program, stage, test):
        """The test process's environment: where the programs under check
        are (without namespaces, the stage itself: ours, where the box's uid
        may not replace a partner), which one, the strace and the fork
        holder to use (copies the box's uid may only run) and, with
        --shake, the seed its runs are shaken with (from outside the
        program: tests/run.cpp keeps every IPCLAB_ variable from it)."""
        stage_at = "/run/programs" if self.sandbox.place.namespaces else stage
        env = {"IPCLAB_PROGRAMS_DIR": stage_at, "IPCLAB_CHECKED_PROGRAM": program}
        if self.sandbox.strace:
            env["IPCLAB_STRACE"] = self.sandbox.strace
        env["IPCLAB_HOLD"] = self.sandbox.holder
        if self.seed is not None:
            env["IPCLAB_SHAKE_SEED"] = f"{self.seed}/{test}"
        if not self.sandbox.place.namespaces:
            env["IPCLAB_NO_NAMESPACES"] = "a container that forbids new namespaces"
            # Where a check reads a source by name, the stand-in: nothing
            # can be shown at our sources' path here.
            env["IPCLAB_SOURCE_DIR"] = self.sandbox.image
        return env

    def wait(self, process, results, started):
        """Waits for the test process: (timed out, stopped, out of the
        student's budget). The results pipe ends when the test process does
        (no other process holds it): whatever it left running in the sandbox
        is not waited for."""
        timed_out = stopped = out_of_budget = False
        stopped_for = 0
        while process.poll() is None and not timed_out and results.is_alive() and not self.stopping:
            try:
                results.join(timeout=1)
                process.wait(timeout=0.01)
            except subprocess.TimeoutExpired:
                # The test process is ours, and nothing of ours stops it: a
                # program under check that did is not waited out.
                depth = 2 if self.sandbox.place.namespaces else 0
                stopped_for = stopped_for + 1 if test_process_stopped(process.pid, depth) else 0
                stopped = stopped_for >= STOPPED_LIMIT
                out_of_budget = self.budget is not None and time.monotonic() > self.budget[1]
                timed_out = stopped or out_of_budget or time.monotonic() - started > self.deadline
        return timed_out, stopped, out_of_budget

    def ended_early(self, ms, stopped, slow, program):
        """The FAIL of a check ended before its deadline: its test process
        stopped, or the student's time for all their checks ran out."""
        if stopped:
            return {"verdict": "FAIL", "ms": ms, "failures": [
                f"the check's test process was stopped (SIGSTOP) for {STOPPED_LIMIT} s: the program under "
                "check stopped it; everything in its sandbox was ended"]}
        said = (f"ended after {ms / 1000:.0f} s: the student's {self.budget[0]:g} s for all their checks ran out"
                + (f": {slow_words(slow, program)}; " if slow else "; ") + "everything in its sandbox was ended")
        return {"verdict": "FAIL", "ms": ms, "failures": [said + (f"\n{slow_details(slow)}" if slow else "")],
                "findings": [{"cause": "budget", "seconds": f"{self.budget[0]:g}", "said": said,
                              **(slow_values(slow, program) if slow else {})}]}

    def run_boxed(self, the_box, program, stage, executable, test):
        env = self.environment(program, stage, test)
        read_end, write_end = os.pipe()
        # The test process tells the times of its runs on a pipe of its own
        # (tests/helper/run.cpp, IPCLAB_RUN_TIMES): a slow program from a hung one.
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
        timed_out, stopped, out_of_budget = self.wait(process, readers[0], started)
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
        if stopped or out_of_budget:
            return self.ended_early(ms, stopped, slow, program)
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
    """From the last line the test process wrote of its runs (tests/helper/run.cpp,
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


def slow_values(slow, program):
    """The slow program's runs, for its finding: how long each took, and
    how long a run of a correct version takes."""
    usual = catalogue.BY_NAME[program].runs if program in catalogue.BY_NAME else ""
    return {"took": f"{seconds(slow['mean'])} s on average",
            "usual": f"{usual or 'well under a second'}, and a check makes many runs"}


def slow_words(slow, program):
    """The slow program, in a learner's words: how long each run took
    against how long a run of a correct version takes."""
    values = slow_values(slow, program)
    return (f"every run of the program ended, but each run took {values['took']}, where a run of a correct "
            f"version takes {values['usual']}")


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
        if any(last) and not (timed_out and slow):  # else the runs' times say more than the last lines
            why += "; its last lines:\n" + "\n".join(last)
        found = []
        if timed_out:
            found = [{"cause": "deadline", "deadline": f"{deadline:g}", "said": why,
                      **(slow_values(*slow) if slow else {})}]
        return {"verdict": "FAIL", "ms": ms, "failures": [why + (f"\n{slow_details(slow[0])}" if slow else "")],
                "findings": found}
    result = causes.verdict(entry)
    return {"verdict": result.pop("verdict"), "ms": ms, **result}


def exec_only(path):
    """A program of ours that runs beside the program under check (a
    partner, a peer, strace) may be executed, not read: the kernel then
    starts it not dumpable, so no process of the program's user can trace
    it or open its descriptors through /proc (and write into its output
    or record). Its caller must hold no capability over the file."""
    os.chmod(path, 0o111)
