"""GoogleTest's side of a check: the tests an executable holds, and the
verdict on one test from the XML report it wrote."""
import json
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


def decoded(value):
    """A value of a finding: a JSON string whose code points are the bytes
    (tests/helper/run.hpp, json_text), back to its text; bytes that are not UTF-8
    come back as surrogates. Lists and objects, each of their texts."""
    if isinstance(value, list):
        return [decoded(v) for v in value]
    if isinstance(value, dict):
        return {k: decoded(v) for k, v in value.items()}
    try:
        return value.encode("latin-1").decode("utf-8", "surrogateescape")
    except (AttributeError, UnicodeEncodeError):
        return value


def properties(entry):
    """The test's findings ("finding.1", "finding.2"... in order) and its
    skip's reason ("skip"), each a JSON object the test helper recorded
    (tests/helper/run.hpp, finding() and skip_here()); a value that is not one is
    left out."""
    found, skip = {}, None
    for prop in entry.iter("property"):
        name = prop.get("name", "")
        try:
            value = decoded(json.loads(prop.get("value", "")))
        except ValueError:
            continue
        if not isinstance(value, dict):
            continue
        if name == "skip":
            skip = value
        elif name.startswith("finding.") and name[len("finding."):].isdigit():
            found[int(name[len("finding."):])] = value
    return [found[n] for n in sorted(found)], skip


def message(element):
    """A <failure> or <skipped>'s text as GoogleTest wrote it, without its
    first line, the test file and line it came from."""
    text = element.text or element.get("message", "")
    return text.partition("\n")[2] if "\n" in text else text


def verdict(entry):
    """OK, FAIL with the failures' texts and the findings, or SKIP with its
    reason (the skip's key and values, else its text), for a <testcase>
    that ran; the element itself kept as text, for JUnit readers."""
    xml = ElementTree.tostring(entry, encoding="unicode")
    failures = [message(f) for f in entry.findall("failure")]
    findings, skip = properties(entry)
    skipped = entry.find("skipped")
    # What failed after the test helper's own skip of a run the place cannot
    # give (tests/helper/run.cpp, skip_here) came of that run not being there.
    if failures and (skip or {}).get("reason") != "place":
        return {"verdict": "FAIL", "failures": failures, "findings": findings, "xml": xml}
    if skipped is not None or skip is not None:
        return {"verdict": "SKIP", "why": message(skipped) if skipped is not None else "", "skip": skip, "xml": xml}
    return {"verdict": "OK", "xml": xml}
