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
fails. `rows:`, beside `tests:`, runs only the rows of a table test whose
names hold that text (the test reads it from IPCLAB_ROWS): a table of slow
rows then costs one row a fault. `command:` instead names a shell command
run from the top of the copy: caught when it ends non-zero. `equivalent:`
marks a change that no test can tell apart from the original, with the
reason: it is listed, not run.

The script copies the working tree (what git tracks, and new files it does
not ignore) to a scratch directory, builds it once, and checks that every
test passes there (with NAMEs, the tests those mutants name). Then, for each mutant: apply the change, build,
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
import glob
import os
import shutil
import signal
import sys
import tempfile

from ..errors import Interrupted
from ..mutants import TOP, BadMutant, CHILD_ENV, MUTANT_DIR, become_subreaper, end_descendants, mutate, parse, stale
from ..processes import interrupted_once as on_signal


def parser():
    """The command line; its --help is the manual, this module's docstring."""
    p = argparse.ArgumentParser(usage="tools/mutants [--list] [--stale] [--keep] [--jobs N] [NAME...]",
                                description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("names", nargs="*")
    p.add_argument("--list", action="store_true")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--stale", action="store_true")
    p.add_argument("--jobs", type=int, default=4)
    return p


def main(argv):
    args = parser().parse_args(argv)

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
    if args.list or args.stale:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that stops reading ends the listing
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
        return mutate(mutants, scratch, args.jobs, whole=not args.names)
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
