"""A traced run: PROGRAM (one of ours, or a path) under strace in a box of
its own, its partners and peers beside it, and what it left running ended;
then its record drawn (trace_model.py, trace_draw.py). The command, whose
docstring is tools/trace's manual, is commands/trace.py."""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import catalogue, paths, places
from .errors import Stop
from .processes import ENDING_SIGNALS
from .strace import LINE, read_lines
from .text import path_text as shown
from .trace_draw import convert
from .trace_model import LEFT_GRACE
from .trace_run import (RUN_TIMEOUT, Parties, Terminal, end_tracees, place, stop, stop_all,
                        tracees, tracer, work_folder)

TOP = paths.TOP
PROGRAMS = catalogue.NAMES
POKE_AFTER = int(catalogue.BY_NAME["pagewatch"].settings["poke_after"])  # seconds into pagewatch's run when pagepoke changes byte 0


# ------------------------------------------------------------------ running


def resolve(program):
    """The path of PROGRAM, and our program's name when it is one of ours."""
    if "/" in program:
        if not os.path.isfile(program) or not os.access(program, os.X_OK):
            raise Stop("%s: no such executable file" % shown(program))
        return os.path.abspath(program), None
    built = os.path.join(paths.build_dir(), program)
    if os.path.isfile(built) and os.access(built, os.X_OK):
        return built, program if program in PROGRAMS else None
    if program in PROGRAMS:
        raise Stop("%s is not built in %s (%s)" % (program, paths.build_dir(), paths.how_to_build()))
    found = shutil.which(program)
    if not found:
        raise Stop("%s: not one of ours in %s, not a path and not on PATH" % (shown(program), paths.build_dir()))
    return found, None


def run_piped(argv, log, scratch, work, env=None, network=False, show=(), copied=False):
    """Runs the program (argv) under strace, its record at `log`, with its
    output on a pipe; returns the output and the ids of the processes this
    tool ended. strace follows every process the program starts and ends only
    when the last has ended: once the program itself has ended while strace
    still traces others, what it left running, a daemon holding the pipe say,
    gets LEFT_GRACE seconds to end on its own, and is then ended."""
    pipe, out = os.pipe()
    null = os.open(os.devnull, os.O_RDONLY)
    try:
        run = Parties(scratch, [(log, argv, (null, out, out))], work, env, network, show, copied)
    finally:
        os.close(out)
        os.close(null)
    chunks = []
    deadline = time.monotonic() + RUN_TIMEOUT
    since = None      # when the program was first seen ended with others running
    left = None       # what this tool ended
    while pipe is not None or run.proc.poll() is None:
        if time.monotonic() > deadline:
            stop(run.proc)
            raise Stop("%s did not end within %d s" % (shown(argv[0]), RUN_TIMEOUT))
        if pipe is None:
            time.sleep(0.05)
        elif select.select([pipe], [], [], 0.1)[0]:
            data = os.read(pipe, 65536)
            chunks.append(data)
            if not data:
                os.close(pipe)
                pipe = None
        run.poll(0)
        if left is not None or not run.ended(0) or run.proc.poll() is not None or not tracees(tracer(run.proc)):
            continue
        since = since or time.monotonic()
        if time.monotonic() - since >= LEFT_GRACE:
            left = end_tracees(tracer(run.proc))
    run.finish()
    return b"".join(chunks).decode(errors="replace"), left or []


def run_parley(hand, scratch):
    """The exchange as the tour shows it: User1 (peers/parleylead) and User2
    (parleyhand) each on a terminal of its own, both in the run's one box;
    the lines typed in turn."""
    lead = os.path.join(paths.build_dir(), "peers", "parleylead")
    if not os.access(lead, os.X_OK):
        raise Stop("%s is not built (%s)" % (lead, paths.how_to_build()))
    logs = [os.path.join(scratch, "user1.strace"), os.path.join(scratch, "user2.strace")]
    user1, user2 = Terminal(lead), Terminal(hand)
    run = Parties(scratch, [(logs[0], [lead], user1.ends()), (logs[1], [hand], user2.ends())])
    user1.handed(run, 0)
    user2.handed(run, 1)
    try:
        user1.wait_for("User1: ")
        run.next()
        user2.wait_for("User2: ")
        user2.type("Hello from User2")
        user1.wait_for("Received From User2: Hello from User2")
        user1.type("Hello back from User1")
        user2.wait_for("User2: ", 2)
        user2.type("q")
        run.wait_ended(1)
        user1.wait_for("User1: ", 2)
        user1.type("q")
        run.wait_ended(0)
        run.finish()
        out1, out2 = user1.finish(), user2.finish()
    finally:
        stop_all()
    output = "".join("User1 | %s\n" % line for line in out1.splitlines())
    output += "".join("User2 | %s\n" % line for line in out2.splitlines())
    return logs, output, ["User1", "User2"], []


def run_pagewatch(watch, scratch):
    """pagewatch on a terminal in an empty directory; POKE_AFTER seconds in,
    peers/pagepoke changes byte 0 to 'z' (traced too, in the same box)."""
    poke = os.path.join(paths.build_dir(), "peers", "pagepoke")
    work = work_folder(scratch)
    watcher = Terminal(watch)
    parties = [(os.path.join(scratch, "watch.strace"), [watch], watcher.ends())]
    labels = ["process"]
    if os.access(poke, os.X_OK):
        quiet = os.open(os.devnull, os.O_RDWR)   # what pagepoke says is not part of the lesson
        parties.append((os.path.join(scratch, "poke.strace"), [poke, "0", "z"], (quiet,) * 3))
        labels.append("other process")
    run = Parties(scratch, parties, work)
    watcher.handed(run, 0)
    if len(parties) > 1:
        os.close(quiet)
        time.sleep(POKE_AFTER)
        run.next()
        run.wait_ended(1)
    run.wait_ended(0, RUN_TIMEOUT)
    run.finish()
    output = watcher.finish()
    return [log for log, _, _ in parties], output, labels, []


def fetchlist_env(scratch):
    """Where the real server does not answer, a local repository stands in,
    named through git's own configuration in the environment (as the tour does)."""
    env = dict(os.environ, GIT_TERMINAL_PROMPT="0")
    if shutil.which("git") is None:
        raise Stop("git is not installed (Debian: apt-get install git)")
    url = catalogue.BY_NAME["fetchlist"].settings["url"]
    try:
        subprocess.run(["git", "ls-remote", "--heads", url], env=env, timeout=5, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return env
    except (subprocess.SubprocessError, OSError):
        pass
    origin = url.rsplit("/", 2)[0] + "/"
    server = os.path.join(scratch, "server")
    repo = os.path.join(server, url.split("/", 3)[3])
    os.makedirs(repo)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True, "cwd": repo}
    subprocess.run(["git", "-c", "init.defaultBranch=main", "init", "-q"], **quiet)
    with open(os.path.join(repo, "README.md"), "w", encoding="utf-8") as f:
        f.write("TarnwickPanel\n\nA small repository made on the spot, for fetchlist to clone.\n")
    subprocess.run(["git", "add", "."], **quiet)
    subprocess.run(["git", "-c", "user.name=ipclab-trace", "-c", "user.email=trace@ipclab.invalid",
                    "-c", "commit.gpgsign=false", "commit", "-q", "-m", "TarnwickPanel"], **quiet)
    env.update(GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="url.%s/.insteadOf" % server, GIT_CONFIG_VALUE_0=origin)
    return env


def record_run(program, args, scratch):
    """Runs the program under strace; returns the records, its output, the
    labels of the parties' first processes and the ids of the processes it
    left running that this tool ended."""
    path, ours = resolve(program)
    log = os.path.join(scratch, "run.strace")
    if ours == "parleyhand" and not args:
        return run_parley(path, scratch)
    if ours == "pagewatch" and not args:
        return run_pagewatch(path, scratch)
    cwd, env, network, show = work_folder(scratch), None, False, []  # no "wc" here; the clone goes here
    if ours is None:  # someone's own program: in (a copy of) its own folder, as when run from there
        cwd = os.path.dirname(path)
    if ours is not None and os.path.isfile(os.path.join(TOP, ours + ".cpp")):
        # launchcount names its source relative to where it runs
        shutil.copyfile(os.path.join(TOP, ours + ".cpp"), os.path.join(cwd, ours + ".cpp"))
    if ours == "fetchlist":
        env = fetchlist_env(scratch)
        network = "GIT_CONFIG_COUNT" not in env  # the real server answered
        if not network:
            show = [os.path.join(scratch, "server")]
    output, left = run_piped([path] + args, log, scratch, cwd, env, network, show, copied=ours is None)
    return [log], output, [], left


def check_strace():
    if shutil.which("strace") is None:
        raise Stop("strace is not installed (Debian: apt-get install strace)")
    if subprocess.run(["strace", "-f", "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise Stop("strace cannot trace here (ptrace is not permitted)")


def trace_one(program, args, mermaid, timeline, save, quiet=False, show_calls=False, page=None):
    root = place().root   # where no box can be made, that is said before anything is made
    scratch = tempfile.mkdtemp(prefix="ipclab-trace.", dir=places.shared_tmp())
    if root:
        os.chmod(scratch, 0o711)
    try:
        logs, output, labels, left = record_run(program, args, scratch)
        if not quiet and output:
            sys.stderr.write(output)
            sys.stderr.flush()
        if left:
            print("trace: %s ended, but left %s running (%s): ended %d s later" % (
                shown(program), "a process" if len(left) == 1 else "%d processes" % len(left),
                " ".join(map(str, left)), LEFT_GRACE), file=sys.stderr)
        roots = {}
        for log, label in zip(logs, labels):
            m = None
            with open(log, encoding="utf-8", errors="replace") as f:
                m = LINE.match(f.readline())
            if m:
                roots[int(m.group(1))] = label
        if save:
            with open(save, "w", encoding="utf-8") as f:
                for pid, ts, text in read_lines(logs):
                    f.write("%d %.6f %s\n" % (pid, ts, text))
            if roots:
                with open(save + ".parties", "w", encoding="utf-8") as f:
                    json.dump({str(k): v for k, v in roots.items()}, f)
        title = paths.command("trace") + " " + " ".join(shown(word) for word in [program] + args)
        convert(logs, roots, title, mermaid, timeline, left, show_calls, page)
    finally:
        stop_all()
        shutil.rmtree(scratch, ignore_errors=True)


def in_private_ipc_namespace(argv):
    """Runs this tool again inside a private System V IPC namespace (with a
    user namespace when not root), so the segments of the run are its own."""
    if os.environ.get("IPCLAB_TRACE_NAMESPACE") == "1":
        return None
    if shutil.which("unshare") is None:
        raise Stop("unshare (util-linux) is not installed: no private IPC namespace for the run")
    command = ["unshare", "--ipc"]
    if os.geteuid() != 0:
        command += ["--user", "--map-root-user"]
    env = dict(os.environ, IPCLAB_TRACE_NAMESPACE="1")
    probe = subprocess.run(command + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        raise Stop("%s: cannot make a private IPC namespace: %s" % (
            " ".join(command), probe.stderr.decode(errors="replace").strip()))
    inner = subprocess.Popen(command + [sys.executable, paths.tool("trace")] + argv, env=env)
    # An interrupt is passed on and the inner run ends its programs itself.
    for sig in ENDING_SIGNALS:
        signal.signal(sig, lambda got, _: inner.send_signal(got))
    return inner.wait()


def read_parties(path):
    """The labels of a record's parties, {"first pid": "label", ...}, from
    PATH when there is one; where it is not such an object, which line is wrong."""
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    try:
        parties = json.loads(text)
    except json.JSONDecodeError as e:
        raise Stop("%s: line %d, column %d: not JSON: %s" % (shown(path), e.lineno, e.colno, e.msg))
    if not isinstance(parties, dict):
        raise Stop('%s: line 1: not an object of process ids and labels ({"1234": "User1", ...})' % shown(path))
    for pid, label in parties.items():
        line = text[:max(0, text.find(json.dumps(pid)))].count("\n") + 1
        if not re.fullmatch(r"[1-9][0-9]*", pid):
            raise Stop("%s: line %d: %s is not a process id" % (shown(path), line, json.dumps(pid)))
        if not isinstance(label, str) or not label.strip():
            raise Stop("%s: line %d: the label of %s is %s, not a text" % (shown(path), line, pid, json.dumps(label)))
    return {int(pid): label for pid, label in parties.items()}


