#!/usr/bin/env python3
"""mutants: breaks the programs on purpose, one fault at a time, and checks
that the test suite notices each one.

    tools/mutants [--list] [--stale] [--keep] [--jobs N] [NAME...]

Every file tests/mutants.d/NAME.mut describes one plausible fault:

    file: greetordered.cpp
    tests: ^Greetordered\\.
    why: the parent may print "World!" before the child's "Hello, "
    --- replace
    <text that occurs exactly once in the file>
    +++ with
    <what it becomes; may be empty>

`tests:` is a ctest -R pattern: the mutant is caught when one of those tests
fails. `command:` instead names a shell command run from the top of the copy:
caught when it ends non-zero. `equivalent:` marks a change that no test can
tell apart from the original, with the reason: it is listed, not run.

The script copies the working tree (what git tracks, and new files it does
not ignore) to a scratch directory, builds it once, and checks that every
test passes there. Then, for each mutant: apply the change, build,
run its tests, restore the file. It prints a table (mutant, caught or missed,
by which test, seconds) and ends with status 1 when a mutant is missed or its
text no longer occurs exactly once in the file (so the list follows the
code), 2 for bad usage. The working tree is never changed.

--list shows the mutants without running them; --stale only checks that
each one's text still occurs exactly once in its file; --keep leaves the scratch
copy for a look; --jobs runs that many tests at once (default 4).

Ctrl-C, SIGTERM or SIGHUP ends the run: every process it started (the
build, ctest, the test executables, the programs they run, a nested
tools/check) is killed, and the scratch copy is removed. The script is a
child subreaper, so processes that left their parents' session or outlived
them are still its descendants and are found; and every child runs with
TMPDIR inside the scratch copy, so what the tests make there (their
ipclab-test.* directories) goes with it.
"""
import argparse
import contextlib
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import paths, processes
from .errors import Interrupted
from .processes import interrupted_once as on_signal

TOP = paths.TOP
MUTANT_DIR = os.path.join(TOP, "tests", "mutants.d")
TEST_TIMEOUT = 240  # seconds for one test, as in CTest's own settings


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


def run(command, cwd, timeout=None):
    """Runs a command in a session of its own, returns (status, output).
    On a timeout or an interruption its whole process group is killed."""
    popen = ADOPTED[0].popen if ADOPTED else subprocess.Popen
    process = popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                    errors="replace", start_new_session=True, env=CHILD_ENV)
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


def ctest(scratch, pattern, jobs):
    status, output = run(["ctest", "--test-dir", "build", "-R", pattern, "-j", str(jobs),
                          "--timeout", str(TEST_TIMEOUT), "--no-tests=error"], scratch)
    return status, output


def stale(mutant, top):
    """Why the fault no longer fits the code under `top`, or None: its text
    must occur exactly once in its file."""
    path = os.path.join(top, mutant["file"])
    if not os.path.exists(path):
        return f"no file {mutant['file']}"
    with open(path, encoding="utf-8") as f:
        count = f.read().count(mutant["old"])
    return None if count == 1 else f"text occurs {count} times in {mutant['file']}"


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
        status, output = ctest(scratch, mutant["tests"], jobs)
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


def main(argv):
    parser = argparse.ArgumentParser(usage="tools/mutants [--list] [--stale] [--keep] [--jobs N] [NAME...]",
                                     description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--stale", action="store_true")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args(argv)

    try:
        files = sorted(glob.glob(os.path.join(MUTANT_DIR, "*.mut")))
        mutants = [parse(path) for path in files]
    except (BadMutant, OSError) as error:
        print(f"mutants: {error}", file=sys.stderr)
        return 2
    if args.names:
        known = {m["name"] for m in mutants}
        unknown = [name for name in args.names if name not in known]
        if unknown:
            print(f"mutants: no such mutant: {', '.join(unknown)}", file=sys.stderr)
            return 2
        mutants = [m for m in mutants if m["name"] in args.names]
    if args.list:
        for m in mutants:
            print(f"{m['name']:40} {m['file']:24} {m['why']}")
        return 0
    if args.stale:
        found = [(m["name"], why) for m in mutants if m["kind"] != "equivalent" and (why := stale(m, TOP))]
        for name, why in found:
            print(f"mutants: {name}: {why}", file=sys.stderr)
        print(f"mutants: {len(mutants)} listed, {len(found)} stale")
        return 1 if found else 0

    become_subreaper()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    scratch = None
    try:
        scratch = tempfile.mkdtemp(prefix="ipclab-mutants.")
        os.mkdir(os.path.join(scratch, "tmp"))
        # Others may pass through (not list): run as root, tools/check lets
        # its sandboxes, which run as nobody, read their copy below TMPDIR
        # only where nobody can reach it, and else makes it in /tmp, where
        # a check killed at its timeout would leave it.
        for path in (scratch, os.path.join(scratch, "tmp")):
            os.chmod(path, 0o711)
        CHILD_ENV["TMPDIR"] = os.path.join(scratch, "tmp")
        return mutate(mutants, scratch, args.jobs)
    except Interrupted as stop:
        print(f"\nmutants: stopped by {stop}: ending the build and the tests, removing the scratch copy",
              file=sys.stderr)
        return 128 + stop.signum
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        end_descendants()
        if scratch and args.keep:
            print(f"mutants: scratch copy kept in {scratch}")
        elif scratch:
            shutil.rmtree(scratch, ignore_errors=True)


def mutate(mutants, scratch, jobs):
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
    if any(m["kind"] == "tests" for m in mutants):
        # The whole suite, once: CMake's regular expressions allow too few
        # groups to join every mutant's pattern into one.
        print("mutants: the test suite on the unchanged copy", flush=True)
        status, output = ctest(scratch, ".", jobs)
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
