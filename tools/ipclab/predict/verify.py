"""The kernel judges the model: a variant is compiled and run in the box,
through a pipe and on a terminal of its own, until every outcome the model
gives has come, and none other has.

Each way of running it gets, in this order:

  held     two runs pinned to one CPU with the fork holder (tools/hold, the
           program's tracer) holding one side at every fork (the child,
           then the parent) until the other ends, starts to wait or
           replaces its program: each side first, forced
           from outside, whatever the scheduler prefers (a hold until the
           other has ended is no use here: a parent that waits for its
           child would sit out the hold's whole time);
  free     runs with nothing added, on every CPU this tool may use;
  shaken   runs with every fork sleeping one side for a random 0 to 20 ms,
           again until every outcome the model gives has come (at most
           MAX_RUNS runs a way).

A run is over when every process of it has ended; one whose processes all
sleep for HUNG_AFTER seconds has hung (a side the holder holds is
stopped, not asleep, and is let go as soon as the other starts to wait), and is
counted as a run that never ends. Each run is in a box of its own with
private IPC and PID namespaces: after its last process has ended, a small
watcher of ours in the box (not in the program's processes) reports the
exit status, the System V segments left and the files in its folder.
"""
import concurrent.futures
import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time

from .. import box, paths, places, processes, slots
from . import diagram
from ..errors import Refused
from .model import HANG, Model

HOLDS = ("child", "parent")
DRAWN_FIRST = ("free",) + HOLDS + ("shaken",)  # the run an outcome's diagram is made as, by preference
FREE_RUNS = 2
MIN_SHAKEN = 2
MAX_RUNS = 40            # runs of one way at most
HOLD_MS = 1000           # the longest the holder holds a side
HUNG_AFTER = 0.5         # seconds of every process asleep that make a hang
LONGEST = 60.0           # seconds any run may take at all (a run takes a tenth of a second on a quiet machine)
COMPILE = ["cc", "-Wall", "-Wextra", "-Werror", "-O2"]
RUN_LIMITS = places.Limits(memory=256 << 20, per_process=512 << 20, processes=64, cpu=20, disk=16 << 20,
                           inodes=1024, fsize=1 << 20)
MODES = ("pipe", "terminal")
# Without namespaces (root in a container) every run shares the machine's
# IPC: runs of programs with a segment go one at a time there.
SHARED_IPC = threading.Lock()
STOP = threading.Event()  # set when the tool is interrupted: no run of any variant starts after

# The box's first process: adopts every orphan (a child subreaper), starts
# the program (or the holder that starts and traces it), waits for every
# process, then says on its descriptor how the program ended and what is
# left: segments this uid made, and the files of the folder.
WATCH = r"""
import ctypes, json, os, signal, sys
fd, argv = int(sys.argv[1]), sys.argv[2:]
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)
pid = os.fork()
if pid == 0:
    os.close(fd)
    for sig in (signal.SIGINT, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    try:
        os.execv(argv[0], argv)
    except OSError as e:
        os.write(2, ("%s: %s\n" % (argv[0], e.strerror)).encode())
    os._exit(127)
null = os.open("/dev/null", os.O_RDWR)
for std in (0, 1, 2):
    os.dup2(null, std)
status = None
while True:
    try:
        ended, how = os.wait()
    except ChildProcessError:
        break
    if ended == pid:
        status = os.waitstatus_to_exitcode(how)
segments = 0
try:
    with open("/proc/sysvipc/shm") as f:
        rows = f.read().splitlines()
    head = rows[0].split()
    segments = sum(1 for r in rows[1:] if dict(zip(head, r.split())).get("cuid") == str(os.getuid()))
except (OSError, IndexError):
    pass
files = {}
for name in sorted(os.listdir(".")):
    if os.path.isfile(name) and not os.path.islink(name):
        with open(name, "rb") as f:
            files[name] = f.read(4096).decode("utf-8", "surrogateescape")
trace = None
try:
    with open(TRACE, "rb") as f:
        trace = f.read(TRACE_CAP).decode("utf-8", "surrogateescape")
except OSError:
    pass
said = json.dumps({"status": status, "segments": segments, "files": files, "trace": trace}).encode()
while said:
    said = said[os.write(fd, said):]
""".replace("TRACE_CAP", str(diagram.LOG_CAP)).replace("TRACE", repr(diagram.LOG))


class Disagree(Exception):
    """The real runs of a variant and its model disagree: the generator's
    fault, never the learner's. The message says how."""


class Failed(Exception):
    """A variant could not be verified here (no box, no compiler)."""


class NoReport(Exception):
    """A run's box ended without its watcher's report."""


def compile_program(source, folder):
    path = os.path.join(folder, "program")
    with open(path + ".c", "w", encoding="utf-8") as f:
        f.write(source)
    done = subprocess.run(COMPILE + ["-o", path, path + ".c"], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, check=False)
    if done.returncode != 0:
        raise Disagree("the program does not compile cleanly: " + (done.stderr.strip().splitlines() or ["?"])[0])
    return path


class Runner:
    """Runs one compiled variant in boxes; thread-safe."""

    def __init__(self, program, left_file, shm, scratch):
        try:
            self.place = box.detect()
        except Refused as e:
            raise Failed(str(e)) from None
        self.program, self.left_file, self.shm, self.scratch = program, left_file, shm, scratch
        self.holder = os.path.join(paths.build_dir(), "tools", "hold")
        if not os.access(self.holder, os.X_OK):
            raise Failed(f"{self.holder} is not built (cmake --build --preset default)")
        self.cpus = sorted(os.sched_getaffinity(0))

    def outcome(self, report, out):
        left = []
        if self.shm:
            left.append("segments: %d" % report["segments"])
        if self.left_file:
            left.append("file: " + report["files"].get(self.left_file, ""))
        status = report["status"]
        if status is not None and status < 0:
            status = 128 - status
        return (out.decode("utf-8", "surrogateescape"), status, "; ".join(left))

    def run(self, mode, how, number, traced=False):
        """(stdout, status or HANG, left) of one run, and its strace record
        when `traced` (else None); `how` is "free", "shaken" or one of
        HOLDS. A box that failed to start (its watcher never reported: a
        machine out of namespaces or processes for a moment) is tried
        again, twice at most."""
        for attempt in range(3):
            try:
                return self.run_once(mode, how, number, traced)
            except NoReport:
                if attempt == 2:
                    raise Failed("three boxes in a row ended without their watcher's report: the box "
                                 "cannot be made here now") from None
                time.sleep(0.2 * (attempt + 1))
        raise AssertionError("not reached")

    def run_once(self, mode, how, number, traced):
        env = {"LANG": "C.UTF-8"}
        holding = []  # the holder's options: it starts the program and traces it
        if how == "shaken":
            holding = ["--seed", f"predict-{number}", "--max-ms", "20"]
        elif how != "free":
            holding = ["--hold", how, "--max-ms", str(HOLD_MS)]
        slot = slots.take_slot()
        the_box = box.Box(self.place, RUN_LIMITS, self.scratch, slot=slot)
        report_r, report_w = os.pipe()
        if mode == "terminal":
            out_r, out_w = pty.openpty()
            attrs = termios.tcgetattr(out_w)
            attrs[1] &= ~termios.OPOST  # the bytes as written: no \r before each \n
            termios.tcsetattr(out_w, termios.TCSANOW, attrs)
        else:
            out_r, out_w = os.pipe()
        try:
            copy = the_box.copy_in(self.program)
            inside = the_box.at(copy, "/run/predict/program")
            # The holder, copied where the box's uid can run it: our build
            # may be where it cannot (a grader's tree is root's alone).
            holder_copy = the_box.copy_in(self.holder)
            holder = the_box.at(holder_copy, self.holder)
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
            argv = [python, "-I", "-S", "-c", WATCH, str(report_w)]
            if traced:
                argv += diagram.command(inside, how if how in HOLDS else None, HOLD_MS)
            else:
                argv += [holder] + holding + ["--", inside] if holding else [inside]
            command = the_box.command(argv, ro=[(copy, "/run/predict/program"), (holder_copy, self.holder)],
                                      env=env)
            if how in HOLDS:
                command = ["taskset", "-c", str(self.cpus[number % len(self.cpus)])] + command
            one_at_a_time = self.shm and not self.place.namespaces
            if one_at_a_time:
                SHARED_IPC.acquire()
            try:
                process = the_box.popen(command, stdout=out_w, stderr=subprocess.DEVNULL, pass_fds=(report_w,))
                os.close(out_w)
                os.close(report_w)
                out_w = report_w = None
                out, said, hung = self.collect(process, out_r, report_r)
            finally:
                the_box.end()  # nothing of the run is left for the next to meet
                if one_at_a_time:
                    SHARED_IPC.release()
        finally:
            for fd in (out_r, out_w, report_r, report_w):
                if fd is not None:
                    os.close(fd)
            the_box.remove()
            slots.give_slot(slot)
        if hung:  # what a run that never ends leaves is not asked: only that it hangs
            return (out.decode("utf-8", "surrogateescape"), HANG), None
        try:
            report = json.loads(said)
        except ValueError:
            raise NoReport() from None
        return self.outcome(report, out), report.get("trace")

    def collect(self, process, out_r, report_r):
        """(stdout, the watcher's report, hung) once the run is over."""
        out, said = bytearray(), bytearray()
        pending = {out_r: out, report_r: said}
        started = time.monotonic()
        asleep_since = None
        while pending:
            ready, _, _ = select.select(list(pending), [], [], 0.1)
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:  # a terminal whose last writer closed it
                    data = b""
                if data:
                    pending[fd] += data
                else:
                    del pending[fd]
            now = time.monotonic()
            if not pending:
                break
            if now - started > LONGEST:
                raise Failed(f"a run took more than {LONGEST:.0f} s without hanging: the machine is too busy")
            if all_asleep(process.pid):
                asleep_since = asleep_since or now
                if now - asleep_since > HUNG_AFTER:
                    return bytes(out), bytes(said), True
            else:
                asleep_since = None
        return bytes(out), bytes(said), False


def all_asleep(root):
    """Whether every process below `root` sleeps (none running, ready to
    run or in uninterruptible sleep)."""
    below = processes.descendants(root)
    if not below:
        return False
    for pid in below:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if state not in ("S", "I"):
            return False
    return True


def plan():
    """The runs of one way, in order: (how, number)."""
    runs = [(hold, i) for i, hold in enumerate(HOLDS)]
    runs += [("free", len(runs) + i) for i in range(FREE_RUNS)]
    return runs + [("shaken", n) for n in range(len(runs), MAX_RUNS)]


def drawn(runner, mode, outcome, how, number, stop):
    """The Mermaid diagram of a traced run made as the one that first gave
    `outcome`, or None: a run that never ends, or whose traced run gives
    another outcome (strace slows each call), is not drawn."""
    if outcome[1] is HANG or STOP.is_set() or stop.is_set():
        return None
    try:
        got, record = runner.run(mode, how, number, traced=True)
    except Failed:
        return None  # a picture is not worth failing a variant the runs confirmed
    if got != outcome or not record:
        return None
    return diagram.mermaid(record, f"{mode}, {how} run")


def verify(variant, jobs=2, diagrams=True):
    """The key of `variant`: for each way of running it, the model's
    outcomes with how often the runs gave each. Raises Disagree when an
    outcome of the model never came in MAX_RUNS runs, or a run gave one
    the model does not have. With `diagrams`, each outcome that ends
    also gets the diagram of one traced run (tools/trace's) that gave it."""
    model = Model(variant.code, variant.shm, variant.file)
    expected = {mode: model.outcomes(mode) for mode in MODES}
    scratch = tempfile.mkdtemp(prefix="ipclab-predict.", dir=places.shared_tmp())
    started = time.monotonic()
    try:
        os.chmod(scratch, 0o755)
        program = compile_program(variant.source, scratch)
        left_file = variant.params.get("file")
        runner = Runner(program, left_file, variant.shm is not None, scratch)
        counts = {mode: {} for mode in MODES}
        first = {mode: {} for mode in MODES}     # the (how, number) of the runs that gave each outcome
        drawings = {mode: {} for mode in MODES}  # a diagram of a run of each outcome, where one was drawn
        draw = diagrams and shutil.which("strace") is not None
        lock, stop = threading.Lock(), threading.Event()

        def one_way(mode):
            wanted = {(o[0], o[1]) if o[1] is HANG else o for o in expected[mode]}
            for count, (how, number) in enumerate(plan()):
                if STOP.is_set() or stop.is_set():
                    raise Failed("stopped")
                if count >= len(HOLDS) + FREE_RUNS + MIN_SHAKEN and wanted <= set(counts[mode]):
                    break
                got, _ = runner.run(mode, how, number)
                with lock:
                    counts[mode][got] = counts[mode].get(got, 0) + 1
                    first[mode].setdefault(got, []).append((how, number))
                if got not in wanted:
                    raise Disagree(f"{mode}: a run ({how}) gave {shown(got)}, which the model does not have")
            missing = wanted - set(counts[mode])
            if missing:
                raise Disagree(f"{mode}: the model's {', '.join(shown(o) for o in sorted(missing, key=str))} "
                               f"never came in {MAX_RUNS} runs")
            if draw:
                for got, runs in first[mode].items():
                    # a free run's picture first: a held one shows strace's delays among the calls
                    how, number = min(runs, key=lambda run: DRAWN_FIRST.index(run[0]))
                    drawings[mode][got] = drawn(runner, mode, got, how, number, stop)

        pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
        try:
            for future in [pool.submit(one_way, mode) for mode in MODES]:
                future.result()
        except BaseException:
            stop.set()  # the other way's runs stop too, before the scratch goes
            raise
        finally:
            pool.shutdown(wait=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return key_of(expected, counts, drawings), time.monotonic() - started


def key_of(expected, counts, drawings):
    """The key, for each way of running: the model's outcomes (`expected`)
    with how often the runs gave each and a diagram of one, where drawn."""
    key = {}
    for mode in MODES:
        outcomes = []
        for stdout, status, left in expected[mode]:
            got = (stdout, status) if status is HANG else (stdout, status, left)
            outcomes.append({"stdout": stdout, "status": status, "left": left, "runs": counts[mode].get(got, 0),
                             "diagram": drawings[mode].get(got)})
        key[mode] = {"outputs": sorted({o["stdout"] for o in outcomes}), "outcomes": outcomes,
                     "runs": sum(counts[mode].values())}
    return key


def shown(outcome):
    stdout, status = outcome[0], outcome[1]
    text = json.dumps(stdout)
    end = "never ends" if status is HANG else f"status {status}"
    left = f", {outcome[2]}" if len(outcome) > 2 and outcome[2] else ""
    return f"{text} ({end}{left})"
