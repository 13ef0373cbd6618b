#!/usr/bin/python3
"""Says why each skipped test was skipped, after CTest's summary.

    python3 tests/helper/skipped_reasons.py DIR

CTest's summary names the tests that did not run, but their reasons are in
their output alone, which it shows only with -V. Under CTest each skipped
test leaves a file in DIR (IPCLAB_SKIPPED_DIR: the build's
Testing/skipped): its name on the first line, its reason after it.
CTestCustom.cmake empties DIR before every ctest run and runs this after
it. Prints nothing when none was skipped; always ends with status 0.
"""
import os
import sys

SHOWN = 200  # characters of a reason shown


def reasons(where):
    """[(test, reason)], by test name."""
    found = []
    try:
        files = sorted(os.listdir(where))
    except OSError:
        return found
    for entry in files:
        try:
            with open(os.path.join(where, entry), encoding="utf-8", errors="replace") as file:
                name, _, reason = file.read().partition("\n")
        except OSError:
            continue
        reason = " ".join(reason.split()) or "(no reason given)"
        found.append((name, reason if len(reason) <= SHOWN else reason[: SHOWN - 3] + "..."))
    return sorted(found)


def main():
    skipped = reasons(sys.argv[1]) if len(sys.argv) > 1 else []
    if skipped:
        print("Skipped, and why:")
        for name, reason in skipped:
            print(f"  {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
