"""GoogleTest's side of a check: the tests an executable holds, and the
verdict on one test from the XML report it wrote."""
import re
import subprocess
from xml.etree import ElementTree


def list_tests(executable):
    """The tests of a test executable, as "Suite.Name" (OSError or
    subprocess's errors when it cannot be listed)."""
    listing = subprocess.run([executable, "--gtest_list_tests"], capture_output=True,
                             timeout=60, check=True).stdout.decode("utf-8", "replace")
    tests, suite = [], ""
    for line in listing.splitlines():
        if re.match(r"^[^ ].*\.$", line):
            suite = line.split("#")[0].strip()
        elif re.match(r"^  [^ ]", line):
            tests.append(suite + line.split()[0])
    return tests


def test_case(report, test):
    """The <testcase> of `test` ("Suite.Name") that ran, from the bytes of an
    XML report; None when there is none."""
    suite, _, name = test.partition(".")
    entry = None
    try:
        # Bytes that are not UTF-8 (a program's, in a message) as \xNN text.
        root = ElementTree.fromstring(report.decode("utf-8", "backslashreplace"))
        for case in root.iter("testcase"):
            if case.get("classname") == suite and case.get("name") == name and case.get("status") == "run":
                entry = case
    except ElementTree.ParseError:
        entry = None
    return entry


# The test helper's words when it skips a run this place cannot give.
PLACE_CANNOT = "which this place cannot give"


def verdict(entry):
    """OK, FAIL with the failures' texts, or SKIP with its reason, for a
    <testcase> that ran; the element itself kept as text, for JUnit readers."""
    xml = ElementTree.tostring(entry, encoding="unicode")
    failures = [f.text or f.get("message", "") for f in entry.findall("failure")]
    skipped = entry.find("skipped")
    why = (skipped.text or skipped.get("message", "")) if skipped is not None else ""
    # What failed after the test helper's own skip of a run the place cannot
    # give (tests/helper/run.cpp, skip_here) came of that run not being there.
    if failures and PLACE_CANNOT not in why:
        return {"verdict": "FAIL", "failures": failures, "xml": xml}
    if skipped is not None:
        return {"verdict": "SKIP", "why": re.sub(r"^[^\n]*:[0-9]+\n", "", why, count=1), "xml": xml}
    return {"verdict": "OK", "xml": xml}
