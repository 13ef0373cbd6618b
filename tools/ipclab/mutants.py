"""The faults put in on purpose: reading a mutant's file, applying it to a
scratch copy of the tree, building it and running the tests it names; the
command is commands/mutants.py, whose docstring is tools/mutants' manual."""
import contextlib
import functools
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from . import paths, processes
from .places import CHECK_DEADLINE

TOP = paths.TOP
MUTANT_DIR = os.path.join(TOP, "tests", "mutants.d")
TEST_TIMEOUT = CHECK_DEADLINE  # seconds for one test: a check is one test


class BadMutant(Exception):
    pass


def become_subreaper():
    """Orphans of our descendants become our children, wherever they run."""
    why = processes.become_subreaper()
    if why:
        print(f"mutants: cannot become a subreaper ({why}): an interrupted run may leave processes behind",
              file=sys.stderr)
    else:
        ADOPTED.append(processes.Adopted())


def end_descendants():
    """Kills every descendant and reaps it, until none is left."""
    left = processes.end_descendants(within=200)
    if left:
        print("mutants: some processes would not end: " + " ".join(map(str, left)), file=sys.stderr)


def parse(path):
    """Reads one mutant file into a dict."""
    text = open(path, encoding="utf-8").read()
    head, sep, rest = text.partition("--- replace\n")
    mutant = {"name": os.path.basename(path)[: -len(".mut")], "path": path}
    for line in head.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        key, colon, value = line.partition(":")
        if not colon:
            raise BadMutant(f"{path}: not a 'key: value' line: {line!r}")
        mutant[key.strip()] = value.strip()
    if "file" not in mutant or "why" not in mutant:
        raise BadMutant(f"{path}: needs 'file:' and 'why:'")
    kinds = [k for k in ("tests", "command", "equivalent") if k in mutant]
    if len(kinds) != 1:
        raise BadMutant(f"{path}: needs exactly one of 'tests:', 'command:' or 'equivalent:'")
    mutant["kind"] = kinds[0]
    if not sep:
        raise BadMutant(f"{path}: no '--- replace' block")
    old, sep, new = rest.partition("\n+++ with\n")
    if not sep:
        # An empty replacement: "+++ with" is the last line.
        if rest.endswith("\n+++ with") or rest.endswith("\n+++ with\n"):
            old, new = rest[: rest.rindex("\n+++ with")], ""
        else:
            raise BadMutant(f"{path}: no '+++ with' block")
    mutant["old"] = old
    mutant["new"] = new[:-1] if new.endswith("\n") else new
    return mutant


CHILD_ENV = dict(os.environ)  # TMPDIR is set inside the scratch copy
ADOPTED = []  # the reaper of the orphans this subreaper adopts, once started


def run(command, cwd, timeout=None, env=None):
    """Runs a command in a session of its own, returns (status, output).
    On a timeout or an interruption its whole process group is killed."""
    popen = ADOPTED[0].popen if ADOPTED else subprocess.Popen
    process = popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                    errors="replace", start_new_session=True, env=env or CHILD_ENV)
    try:
        output, _ = process.communicate(timeout=timeout)
        return process.returncode, output
    except subprocess.TimeoutExpired:
        kill_group(process.pid)
        output, _ = process.communicate()
        return 124, (output or "") + f"\n(timed out after {timeout} s)"
    except BaseException:
        kill_group(process.pid)  # what left the group is found by end_descendants
        raise
    finally:
        if ADOPTED:
            ADOPTED[0].done(process)


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def copy_tree(scratch):
    """Copies what git tracks, and new files it does not ignore."""
    with ADOPTED[0].lock if ADOPTED else contextlib.nullcontext():  # git's status is its waiter's
        listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                cwd=TOP, stdout=subprocess.PIPE, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = os.path.join(TOP, name)
        if not os.path.lexists(source):
            continue  # deleted in the working tree
        target = os.path.join(scratch, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def build(scratch):
    return run(["cmake", "--build", "build", "--parallel", "4"], scratch)


def failed_tests(output):
    """The names ctest lists under 'The following tests FAILED'."""
    names = []
    listing = output.partition("The following tests FAILED:")[2]
    for line in listing.splitlines():
        match = re.match(r"\s*\d+ - (\S+)", line)
        if match:
            names.append(match.group(1))
    return names


def ctest(scratch, pattern, jobs, rows=None):
    """Runs the tests `pattern` matches; with `rows`, only the rows of their
    tables whose names hold that text. Stops at the first failure: one
    failing test catches the mutant."""
    env = dict(CHILD_ENV, IPCLAB_ROWS=rows) if rows else None
    status, output = run(["ctest", "--test-dir", "build", "-R", pattern, "-j", str(jobs), "--stop-on-failure",
                          "--timeout", str(TEST_TIMEOUT), "--no-tests=error"], scratch, env=env)
    return status, output


def stale(mutant, top):
    """Why the fault no longer fits the code under `top`, or None: its text
    must occur exactly once in its file, and the rows it names must be
    named in a test's source (a table told a name none of its rows has
    fails, which would pass for the fault caught)."""
    path = os.path.join(top, mutant["file"])
    if not os.path.exists(path):
        return f"no file {mutant['file']}"
    with open(path, encoding="utf-8") as f:
        count = f.read().count(mutant["old"])
    if count != 1:
        return f"text occurs {count} times in {mutant['file']}"
    rows = mutant.get("rows")
    if rows and not any(rows in text for text in test_sources(top)):
        return f"no test's source names a row with {rows!r}"
    return None


@functools.cache
def test_sources(top):
    """The C++ tests' sources under `top`, read once for every fault that
    names rows."""
    sources = glob.glob(os.path.join(top, "tests", "**", "*_test.cpp"), recursive=True)
    return [open(source, encoding="utf-8").read() for source in sources]


def try_mutant(mutant, scratch, jobs):
    """Applies, tests and restores one mutant. Returns (verdict, by, seconds)."""
    started = time.monotonic()
    path = os.path.join(scratch, mutant["file"])
    why = stale(mutant, scratch)
    if why:
        return "stale", why, 0.0
    original = open(path, encoding="utf-8").read()
    mode = os.stat(path).st_mode
    try:
        with open(path, "w", encoding="utf-8") as out:
            out.write(original.replace(mutant["old"], mutant["new"]))
        os.chmod(path, mode)
        status, output = build(scratch)
        if status != 0:
            return "caught", "the build", time.monotonic() - started
        if mutant["kind"] == "command":
            status, output = run(["bash", "-c", mutant["command"]], scratch, timeout=TEST_TIMEOUT)
            verdict = "caught" if status != 0 else "missed"
            return verdict, mutant["command"], time.monotonic() - started
        status, output = ctest(scratch, mutant["tests"], jobs, mutant.get("rows"))
        failures = failed_tests(output)
        if status != 0 and failures:
            return "caught", failures[0] + (f" (+{len(failures) - 1})" if len(failures) > 1 else ""), \
                time.monotonic() - started
        if status != 0:
            return "missed", "ctest failed without a failing test: " + output.strip().splitlines()[-1], \
                time.monotonic() - started
        return "missed", "", time.monotonic() - started
    finally:
        with open(path, "w", encoding="utf-8") as out:
            out.write(original)
        os.chmod(path, mode)


def mutate(mutants, scratch, jobs, whole=True):
    started = time.monotonic()
    copy_tree(scratch)
    print(f"mutants: building a scratch copy in {scratch}", flush=True)
    status, output = run(["cmake", "--preset", "default"], scratch)
    if status == 0:
        status, output = build(scratch)
    if status != 0:
        print(output[-4000:])
        print("mutants: the unchanged copy does not build", file=sys.stderr)
        return 1
    # The tests the mutants are judged by must pass on the unchanged copy:
    # the whole suite once for every mutant (CMake's regular expressions
    # allow too few groups to join every mutant's pattern into one), or
    # each named mutant's own tests (beyond a few patterns, the whole suite
    # once costs less: its slow tests overlap).
    patterns = sorted({(m["tests"], m.get("rows", "")) for m in mutants if m["kind"] == "tests"})
    if patterns and (whole or len(patterns) > 8):
        patterns = [(".", "")]
    for pattern, rows in patterns:
        print(f"mutants: the tests {pattern}{f' (rows {rows!r})' if rows else ''} on the unchanged copy", flush=True)
        status, output = ctest(scratch, pattern, jobs, rows)
        if status != 0:
            print(output[-4000:])
            print("mutants: tests fail without any mutant: fix that first", file=sys.stderr)
            return 1

    counts = {"caught": 0, "missed": 0, "stale": 0, "equivalent": 0}
    print(f"{'mutant':40} {'verdict':10} {'seconds':>7}  by")
    for m in mutants:
        if m["kind"] == "equivalent":
            verdict, by, seconds = "equivalent", m["equivalent"], 0.0
        else:
            verdict, by, seconds = try_mutant(m, scratch, jobs)
        counts[verdict] += 1
        print(f"{m['name']:40} {verdict:10} {seconds:7.1f}  {by}", flush=True)
    total = time.monotonic() - started
    print(f"mutants: {len(mutants)} listed: {counts['caught']} caught, {counts['missed']} missed, "
          f"{counts['stale']} stale, {counts['equivalent']} equivalent; {total:.0f} s")
    return 1 if counts["missed"] or counts["stale"] else 0
