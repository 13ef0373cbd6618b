"""GoogleTest's side of a check: the tests an executable holds, and the
<testcase> of one test in the XML report it wrote (causes.py reads what the
test found there)."""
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
