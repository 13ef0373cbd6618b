"""Many runs of one program, each in a box of its own (shaken by the fork
holder, its tracer, when asked), their outputs counted and shown as bars; the command
is commands/outcomes.py, whose docstring is tools/outcomes' manual."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

from . import box, copying, paths, places, processes, watched
from .errors import Refused, Stop
from .text import path_text, visible_bytes as text_bytes

CAP = 64 * 1024  # bytes kept of each run's standard output and error
WIDTH = 40  # characters of a full bar
NARROWEST = 10  # characters of a full bar, at the least, to fit --width
AHEAD = 18  # characters before the bar: the count, the share and their spaces
# Each run's box: what one run of a small program may take at most.
RUN_LIMITS = places.Limits(memory=512 << 20, per_process=512 << 20, processes=200, cpu=60, disk=64 << 20,
                           inodes=4096, fsize=16 << 20)
BOXES = []  # the box of the run in progress, for the interrupt handler
HARVEST_WAIT = 10  # seconds a run's box may take to copy its folder out as it ends


def shaker():
    """The tracer that shakes every run's forks (tools/hold), but for its
    run's own seed: its command, what the box shows of ours (read-only) and
    writable."""
    holder = os.path.join(paths.build_dir(), "tools", "hold")
    if not os.access(holder, os.X_OK):
        raise Stop(f"outcomes: {holder} is not built ({paths.how_to_build()})")
    command = [holder]
    if os.environ.get("IPCLAB_SHAKE_HOLD"):
        command += ["--hold", os.environ["IPCLAB_SHAKE_HOLD"]]
    else:
        command += ["--shake"]
    if os.environ.get("IPCLAB_SHAKE_MAX_MS"):
        command += ["--max-ms", os.environ["IPCLAB_SHAKE_MAX_MS"]]
    rw = []
    log = os.environ.get("IPCLAB_SHAKE_LOG")
    if log:
        log = os.path.abspath(log)
        try:
            with open(log, "a", encoding="utf-8"):
                pass
        except OSError as e:
            raise Stop(f"outcomes: IPCLAB_SHAKE_LOG {path_text(log)}: {e.strerror}") from None
        command += ["--log", log]
        rw.append((log, log))
    return command, [(holder, holder)], rw


def run_environment():
    """What a run's environment holds: the language and the terminal's
    kind, nothing that names this tool (the box sets PATH, HOME, TMPDIR)."""
    return {k: v for k, v in os.environ.items() if k in ("LANG", "LC_ALL", "LC_CTYPE", "TERM", "TZ")}


def end_everything(group):
    """Kills the run's process group and every child this tool has (the
    run, and the orphans it left, adopted), and reaps them all. Returns the
    wait status of `group`'s leader, when it was reaped here."""
    leader_status = None
    if group is not None:
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
    while True:
        processes.signal_each(processes.children(os.getpid()) or processes.descendants(), signal.SIGKILL)
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            return leader_status
        if pid == group:
            leader_status = status


class Run:
    """One run's outcome: output (its first CAP bytes and how many more),
    standard error likewise, exit status, and whether it timed out."""

    def __init__(self):
        self.out, self.out_more = b"", 0
        self.err, self.err_more = b"", 0
        self.status = 0
        self.running = False  # at the deadline: the program itself had not ended
        self.unstarted = None  # the errno of an exec that failed in the box: no run at all


def read_run(result, fds, said, deadline):
    """Reads a run's standard output and error (into `result`, capped) and
    the status its box tells (into `said`) until all three end or the
    deadline passes; returns those still open (none: the run ended)."""
    out_r, err_r, status_r = fds
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN)
    pending = set(fds)
    while pending:
        left = deadline - time.monotonic()
        if left <= 0:
            return pending
        for fd, _ in poller.poll(left * 1000):
            data = os.read(fd, 65536)
            if fd == status_r:
                said += data
            if not data:
                pending.discard(fd)
                poller.unregister(fd)
            elif fd == out_r:
                keep = data[: CAP - len(result.out)]
                result.out += keep
                result.out_more += len(data) - len(keep)
            elif fd == err_r:
                keep = data[: CAP - len(result.err)]
                result.err += keep
                result.err_more += len(data) - len(keep)
    return pending


class Folder:
    """The program's own folder, as its runs see it. Where the box has a
    filesystem of its own, each run gets a copy of the folder in it, at the
    folder's path (bounded by the run's disk, as everything else it
    writes), and the next run gets the folder as the last one left it: what
    a run keeps there is there for the next, as when run by hand, and
    nothing a run writes reaches the folder itself. A folder too large to
    copy is shown read-only. Our build is not shown."""

    def __init__(self, program, scratch, place):
        self.path = os.path.dirname(os.path.abspath(program))
        self.program = os.path.abspath(program)
        self.shown = os.path.realpath(self.path) != os.path.realpath(paths.build_dir())
        self.copied = self.shown and place.namespaces
        self.last = self.path   # what the next run starts from
        self.kept = os.path.join(scratch, "folder")
        self.read_only = False

    def show(self, the_box):
        """(rw, ro) for the run's box, its folder seeded."""
        if not self.shown:
            return [], []
        if not self.copied or self.read_only:
            return ([], [(self.path, self.path)]) if self.read_only else ([(self.path, self.path)], [])
        try:
            the_box.seed(self.last, max_bytes=RUN_LIMITS.disk, max_files=RUN_LIMITS.inodes, skip=(self.program,))
        except (copying.TooBig, OSError) as too_big:  # too large, or not all of it readable
            if self.last != self.path:
                raise Stop(f"outcomes: a run left more in its folder than the next may start with ({too_big})")
            print(f"outcomes: {path_text(self.path)} cannot be copied whole ({too_big}): the runs see it "
                  "read-only", file=sys.stderr)
            self.read_only = True
            return self.show(the_box)
        the_box.ask_back_home()
        return [(os.path.join(the_box.dir, "mnt", "home"), self.path)], []

    def keep(self, the_box):
        """After a run: what it left in its folder is where the next starts."""
        if not self.copied or self.read_only:
            return
        left = the_box.out_path("home")
        if os.path.isdir(left):
            shutil.rmtree(self.kept, ignore_errors=True)
            os.rename(left, self.kept)
            self.last = self.kept


def run_once(program, setting, timeout, current, number=1):
    """Runs the program once, in a box of its own (see tools/ipclab/box.py:
    it cannot signal this tool as root, and whatever it starts ends with
    the run); `current` is a one-element list holding the process group in
    progress, for the interrupt handler. Shaken, run `number` has a seed
    of its own, made from the series' seed."""
    place, folder, shaking = setting[3:]
    scratch = os.path.dirname(folder.kept)
    tracer = None if shaking is None else shaking[0] + ["--seed", f"{shaking[1]}/{number}"]
    result = Run()
    # As root the run may keep the user's uid: in a PID namespace of its
    # own it cannot reach this tool, and it sees only what the box shows.
    the_box = box.Box(place, places.limits_for(RUN_LIMITS, program), scratch, own_uid=False)
    BOXES.append(the_box)
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    status_r, status_w = os.pipe()
    try:
        proc = start_in(the_box, program, setting, tracer, (out_w, err_w, status_w))
        pid = proc.pid
    except OSError as error:
        for fd in (out_r, out_w, err_r, err_w, status_r, status_w):
            os.close(fd)
        the_box.remove()
        BOXES.remove(the_box)
        raise Stop(f"outcomes: {program}: cannot run it: {error.strerror}") from None
    current[0] = pid
    os.close(out_w)
    os.close(err_w)
    os.close(status_w)
    said = bytearray()
    pending = {status_r}   # until read_run says otherwise: interrupted, the run had not ended
    try:
        pending = read_run(result, (out_r, err_r, status_r), said, time.monotonic() + timeout)
        if pending:
            # Told its status, the program has ended (its box may still be
            # copying its folder out, or waiting for what it left).
            result.running = watched.started(bytes(said))[0] is None
            return None, result
        return result, result
    finally:
        for fd in (out_r, err_r, status_r):
            os.close(fd)
        if not pending:
            try:
                proc.wait(HARVEST_WAIT)   # the box copies its folder out as it ends
            except subprocess.TimeoutExpired:
                pass
            folder.keep(the_box)
        end_everything(pid)
        the_box.remove()
        BOXES.remove(the_box)
        current[0] = None
        # The program's status, from the box's first process: a signal
        # as a shell shows it (128 + its number).
        status, result.unstarted = watched.started(bytes(said))
        if status is not None:
            result.status = status if status >= 0 else 128 - status
        elif not result.running:
            result.status = 125  # the box ended before it could tell


def start_in(the_box, program, setting, tracer, fds):
    """Starts one run of `program` in `the_box`, its standard output,
    error and status on `fds`, with the holder `tracer` beside it (or
    None); the box's process (OSError when it cannot start)."""
    env, ro, rw, _, folder, _ = setting
    out_w, err_w, status_w = fds
    for host, _ in rw:
        if the_box.own_uid:
            os.chown(host, the_box.uid, the_box.gid)
    # The program's own folder (Folder), where it may keep what it keeps
    # between runs; and the tool's IPC namespace, where a segment one
    # run leaves is there for the next (segrace's lesson).
    folder_rw, folder_ro = folder.show(the_box)
    if tracer is not None:
        # The holder, copied where the box's uid can run it: our build
        # may be where it cannot (a grader's tree is root's alone).
        held = the_box.copy_in(tracer[0])
        ro = [(held, at) if at == tracer[0] else (host, at) for host, at in ro]
        tracer = [the_box.at(held, tracer[0])] + tracer[1:]
    copy = the_box.copy_in(program)
    command = the_box.command([the_box.at(copy, program)], ro=folder_ro + [(copy, program)] + ro,
                              rw=rw + folder_rw, env=dict(env), cwd=folder.path if folder.shown else None,
                              status_fd=status_w, ipc_namespace=False, tracer=tracer)
    return the_box.popen(command, stdout=out_w, stderr=err_w, pass_fds=(status_w,))


def visible(data, more, quoted):
    text = text_bytes(data)
    if quoted:
        text = b'"' + text + b'"'
    return text + ("\u2026 %d bytes more" % more).encode() if more else text


def pieces(shown):
    """A shown output cut after each \\n (an escaped backslash before an n
    is no line's end)."""
    return [piece for piece in re.split(rb"((?:[^\\]|\\.)*?\\n)", shown) if piece]


def folded(shown, room):
    """A shown output (quoted) as lines of at most `room` characters where
    it can: its pieces (see pieces) joined while they fit, each line after
    the first a space ahead, under the quote."""
    lines = [b""]
    for piece in pieces(shown):
        if lines[-1].strip() and len((lines[-1] + piece).decode("utf-8", "replace")) > room:
            lines.append(b" ")
        lines[-1] += piece
    return lines


def where_it_ran():
    cpus = ""
    with open("/proc/self/status") as file:
        for line in file:
            key, _, value = line.partition(":")
            if key == "Cpus_allowed_list":
                cpus = value.strip()
    if not cpus:
        return "any CPU"
    return f"CPUs {cpus}" if "," in cpus or "-" in cpus else f"CPU {cpus} only"


def share(n, runs):
    return "%d.%d%%" % (n * 100 // runs, n * 1000 // runs % 10)


def measured(options, count, ranked, failed, stderr_runs):
    """The runs as data (--json): the runs, where they ran, the seed when
    shaken, each distinct output (escaped as in --tsv) with its count, most
    frequent first, each exit status other than 0 with its count, and how
    many runs wrote to standard error."""
    return {"program": os.path.basename(options["program"]), "runs": options["runs"], "where": where_it_ran(),
            "seed": options["seed"],
            "outputs": [{"output": visible(*key, False).decode("utf-8", "backslashreplace"), "count": count[key]}
                        for key in ranked],
            "statuses": [{"status": status, "count": failed[status]} for status in sorted(failed)],
            "stderr_runs": stderr_runs}


def report(options, count, order, failed, stderr_runs, first_err):
    """Writes the --json and --tsv counts and the table (bytes, to standard
    output)."""
    runs, tsv = options["runs"], options["tsv"]
    ranked = sorted(range(len(order)), key=lambda i: (-count[order[i]], i))
    out = sys.stdout.buffer
    if options.get("json"):
        try:
            with open(options["json"], "w", encoding="utf-8") as file:
                json.dump(measured(options, count, [order[i] for i in ranked], failed, stderr_runs), file)
                file.write("\n")
        except OSError:
            raise Stop(f"outcomes: {options['json']}: cannot write the counts") from None
    if tsv:
        rows = b"".join(b"%d\t%s\n" % (count[order[i]], visible(*order[i], False)) for i in ranked)
        if tsv == "-":
            out.write(rows)
            return
        try:
            with open(tsv, "wb") as file:
                file.write(rows)
        except OSError:
            raise Stop(f"outcomes: {tsv}: cannot write the counts") from None
    distinct = len(order)
    kinds = "1 distinct output" if distinct == 1 else f"{distinct} distinct outputs"
    times = "1 run" if runs == 1 else f"{runs} runs"
    name = os.path.basename(options["program"])
    header = f"{name}: {times} on {where_it_ran()}, {kinds} (standard output a pipe)"
    if options.get("width") and len(header) > options["width"]:
        header = header.replace(" (standard output", "\n  (standard output")
    out.write(f"{header}\n".encode())
    locale = os.environ.get("LC_ALL") or os.environ.get("LC_CTYPE") or os.environ.get("LANG") or ""
    block = "\u2588" if re.search(r"utf-?8", locale, re.IGNORECASE) else "#"
    shown = {i: visible(*order[i], True) for i in ranked}
    width = WIDTH
    if options.get("width"):
        widest = max(len(p.decode("utf-8", "replace")) + 1 for s in shown.values() for p in pieces(s))
        width = min(WIDTH, max(NARROWEST, options["width"] - AHEAD - 2 - widest))
    out.write(b"%8s %7s  %-*s  %s\n" % (b"count", b"share", width, b"", b"output"))
    for i in ranked:
        n = count[order[i]]
        length = max((n * width + runs // 2) // runs, 1)
        bar = (block * length + " " * (width - length)).encode()
        lines = folded(shown[i], options["width"] - AHEAD - 2 - width) if options.get("width") else [shown[i]]
        out.write(b"%8d %7s  %s  %s\n" % (n, share(n, runs).encode(), bar, lines[0]))
        for line in lines[1:]:
            out.write(b" " * (AHEAD + width + 2) + line + b"\n")
    for status in sorted(failed):
        out.write(b"%d of the runs ended with status %d\n" % (failed[status], status))
    if stderr_runs:
        out.write(b"%d of the runs wrote to standard error, the first: %s\n"
                  % (stderr_runs, visible(*first_err, True)))


def timed_out(options, number, result):
    name, limit = os.path.basename(options["program"]), "%g s" % options["timeout"]
    if result.running:
        what = f"{name} had not ended after {limit}"
    else:
        what = f"{name} had ended, but a process it started still held its standard output open after {limit}"
    return Stop(
        f"outcomes: run {number} of {options['runs']}: {what}; it and everything it started were killed. "
        f"No table. (--timeout SECONDS sets the limit.)"
    )


def outcomes(options, scratch, current):
    try:
        place = box.detect()
    except Refused as e:
        raise Stop(f"outcomes: {e}") from None
    env, ro, rw, shaking = run_environment(), [], [], None
    if options["seed"] is not None:
        seed = options["seed"]
        command, ro, rw = shaker()
        shaking = (command, seed)
        if places.sanitized(options["program"]):
            env["ASAN_OPTIONS"] = "detect_leaks=0"  # LeakSanitizer cannot work under ptrace
        where = sys.stderr if options["tsv"] == "-" else sys.stdout
        where.write(f"Shaking every fork with seed {seed}: {paths.command('outcomes')} --seed {seed} "
                    "repeats the same choices.\n")
        where.flush()
    folder = Folder(options["program"], scratch, place)
    count, order = {}, []  # output (bytes kept, bytes more) -> runs; in the order first seen
    failed = {}  # exit status other than 0 -> runs that ended with it
    stderr_runs, first_err = 0, None
    for number in range(1, options["runs"] + 1):
        done, result = run_once(options["program"], (env, ro, rw, place, folder, shaking), options["timeout"],
                                current, number)
        if done is None:
            raise timed_out(options, number, result)
        if result.unstarted is not None:
            raise Stop(f"outcomes: {path_text(options['program'])} could not be started in its box "
                       f"({os.strerror(result.unstarted)}): no run, no table")
        key = (result.out, result.out_more)
        if key not in count:
            order.append(key)
            count[key] = 0
        count[key] += 1
        if result.status != 0:
            failed[result.status] = failed.get(result.status, 0) + 1
        if result.err or result.err_more:
            stderr_runs += 1
            if first_err is None:
                first_err = (result.err, result.err_more)
    report(options, count, order, failed, stderr_runs, first_err)


