"""What course platforms read, made from one student's checks.

    common        results.json: score, execution_time, output and its
                  formats, visibility, extra_data, and tests[] with name,
                  number, score, max_score, status, output, output_format,
                  tags, visibility, extra_data
    prairielearn  results.json: gradable, score from 0 to 1, message,
                  output, format_errors, tests[] with points, max_points;
                  plain text throughout (its format has no field that
                  says an output is Markdown)
    junit         GoogleTest's own <testcase> elements (CodeGrade, CI)
    autolab       {"scores": {PROGRAM: points}}, the last line of output

A test here is a dict made by test_entry from a check's verdict. Every file
stays under FILE_LIMIT: each test's output is cut at OUTPUT_CAP characters,
and cut further, the cap halved each time, while the file is too large; a
cut output says how much was cut."""
import fnmatch
import json
import os
import re
import tempfile
from xml.etree import ElementTree

from . import catalogue
from .catalogue import kind_of
from .text import markdown

FILE_LIMIT = 1000 * 1000    # bytes: PrairieLearn's limit, and well within the others'
OUTPUT_CAP = 16 * 1024      # characters of one test's output, at first
VISIBILITIES = ("hidden", "after_due_date", "after_published", "visible")
# A row of a difference of expected and received text (causes.difference).
DIFFERENCE_ROW = re.compile(r"^ *(came as expected|unexpected|missing) *\| (.*)$")


def read_rules(path, value, what):
    """A file of 'PATTERN VALUE' lines ('#' starts a comment): a list of
    (pattern, value(word)); value raises ValueError for a word it refuses.
    Raises ValueError naming the line, or OSError."""
    rules = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for at, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"(.*?)\s+(\S+)", line)
        try:
            if m is None:
                raise ValueError
            rules.append((m.group(1), value(m.group(2))))
        except ValueError as e:
            raise ValueError(f"line {at}: not 'PATTERN {what}'") from e
    return rules


def visibility(word):
    if word not in VISIBILITIES:
        raise ValueError(word)
    return word


def rule_for(rules, program, test, default):
    """The value of the last rule whose pattern matches PROGRAM/Suite.Test."""
    chosen = default
    for pattern, value in rules:
        if fnmatch.fnmatchcase(f"{program}/{test}", pattern):
            chosen = value
    return chosen


def number(x):
    return int(x) if float(x).is_integer() else round(x, 6)


# ------------------------------------------------------------- one test

def test_entry(program, test, name, verdict, output, score, max_score, seconds, shown_to="visible"):
    """One check in the common platform's shape (with 'program', 'test'
    and 'verdict' kept for the other formats, and left out of the file)."""
    entry = {"name": name, "name_format": "text",
             "number": ", ".join(catalogue.contract_ids(program, test)) or test,
             "score": number(score), "max_score": number(max_score), "output": output,
             "tags": [program, kind_of(test)] + (["skipped"] if verdict == "SKIP" else []),
             "visibility": shown_to,
             "extra_data": {"program": program, "check": test, "seconds": round(seconds, 3)},
             "program": program, "test": test, "verdict": verdict}
    if verdict != "SKIP":  # a SKIP: no points, its reason in the output, no verdict
        entry["status"] = "passed" if verdict == "OK" else "failed"
    return entry


def cut(text, cap):
    if len(text) <= cap:
        return text
    at = text.rfind("\n", 0, cap)
    at = cap if at < cap // 2 else at
    return text[:at] + f"\n(… cut here: {len(text) - at} characters more)"


def as_markdown(text):
    """(output, format): Markdown where the output holds a difference of
    expected and received lines, as a table; plain text otherwise."""
    lines = text.split("\n")
    if not any(DIFFERENCE_ROW.match(line) for line in lines):
        return text, "text"
    out, in_table = [], False
    for line in lines:
        row = DIFFERENCE_ROW.match(line)
        if row:
            if not in_table:
                out += ["", *TABLE_HEAD]
                in_table = True
            out.append(f"| {row.group(1)} | {markdown(row.group(2)) or ' '} |")
        else:
            if in_table:
                out.append("")
                in_table = False
            out.append(markdown(line) + "  ")
    return "\n".join(out).strip("\n") + "\n", "md"


MARKDOWN_ESCAPE = re.compile(r"\\([!-/:-@\[-`{-~])")  # a backslash before ASCII punctuation
MARKDOWN_ROW = re.compile(r"^\| (came as expected|unexpected|missing) \| (.*) \|$")
TABLE_HEAD = ("| line | text |", "| --- | --- |")


def as_text(text, form):
    """The plain text of an output in `form` (as_markdown's inverse): for a
    platform that shows text as it is and has no field for its format."""
    if form != "md":
        return text
    lines = text.rstrip("\n").split("\n")
    out = []
    for at, line in enumerate(lines):
        row = MARKDOWN_ROW.match(line)
        if line in TABLE_HEAD or (not line and ((at + 1 < len(lines) and lines[at + 1] == TABLE_HEAD[0])
                                               or (at > 0 and MARKDOWN_ROW.match(lines[at - 1])))):
            continue
        if row:
            shown = "" if row.group(2) == " " else MARKDOWN_ESCAPE.sub(r"\1", row.group(2))
            out.append(f"  {row.group(1):<16} | {shown}")
        else:
            out.append(MARKDOWN_ESCAPE.sub(r"\1", line[:-2] if line.endswith("  ") else line))
    return "\n".join(out)


def common_test(entry, cap):
    if "output_format" in entry:  # read back from a results.json: already in its format
        output, form = cut(entry["output"], cap), entry["output_format"]
    else:
        output, form = as_markdown(cut(entry["output"], cap))
    made = {k: v for k, v in entry.items() if k not in ("program", "test", "verdict", "result")}
    made.update(output=output, output_format=form)
    return made


# ---------------------------------------------------------- the formats

def common(tests, output, seconds, extra, cap, gradable=True):
    """The common platform's results.json. Not gradable: no score."""
    results = {"output": output, "output_format": "text", "test_output_format": "text",
               "test_name_format": "text", "visibility": "visible", "stdout_visibility": "hidden",
               "execution_time": round(seconds), "extra_data": dict(extra, gradable=gradable),
               "tests": [common_test(t, cap) for t in tests]}
    if gradable:
        results["score"] = number(sum(t["score"] for t in tests))
    return results


def prairielearn(tests, output, refused, cap, gradable=True):
    """PrairieLearn's results.json: not gradable (no score, no attempt
    used) where the grader failed or the submission was refused."""
    results = {"gradable": gradable and refused is None, "message": output.split("\n", 1)[0],
               "output": output,
               "tests": [{"name": t["name"], "description": t["number"], "points": t["score"],
                          "max_points": t["max_score"], "message": t.get("status", "skipped"),
                          "output": cut(as_text(t["output"], t.get("output_format", "text")), cap)}
                         for t in tests]}
    if refused is not None:
        results["format_errors"] = [refused]
    if results["gradable"]:
        most = sum(t["max_score"] for t in tests)
        results["score"] = round(sum(t["score"] for t in tests) / most, 6) if most else 0
    return results


def junit(suites, reason, cap, unchecked=()):
    """<testsuites> of the given <testsuite> elements (copied), each
    failure's text cut at cap; a failed test case with the reason where
    the grading itself failed, and one for each (program, why) not checked."""
    root = ElementTree.Element("testsuites", name="ipclab")
    for suite in suites:
        root.append(ElementTree.fromstring(ElementTree.tostring(suite)))
    for name, why in ([("submission", reason)] if reason else []) + list(unchecked):
        suite = ElementTree.SubElement(root, "testsuite", name=name)
        case = ElementTree.SubElement(suite, "testcase", name="checked", classname=name, status="notrun",
                                      time="0")
        ElementTree.SubElement(case, "failure", message=why.split("\n", 1)[0]).text = why
    for failure in root.iter("failure"):
        failure.text = cut(failure.text or "", cap)
    for element in [root] + list(root):
        cases = list(element.iter("testcase"))
        element.set("tests", str(len(cases)))
        element.set("failures", str(sum(c.find("failure") is not None for c in cases)))
        element.set("skipped", str(sum(c.get("result") == "skipped" for c in cases)))
    return ElementTree.tostring(root, encoding="utf-8", xml_declaration=True) + b"\n"


def as_json(results):
    return (json.dumps(results, ensure_ascii=False, indent=1) + "\n").encode("utf-8")


def write_within(path, make):
    """Writes make(cap) to path, atomically, with the cap halved until it
    is under FILE_LIMIT bytes."""
    cap = OUTPUT_CAP
    data = make(cap)
    while len(data) > FILE_LIMIT and cap > 64:
        cap //= 2
        data = make(cap)
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, scratch = tempfile.mkstemp(prefix=".results.", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(scratch, 0o644)
        if os.path.isdir(path) and not os.path.islink(path):
            raise IsADirectoryError(21, "Is a directory", path)
        os.replace(scratch, path)
    except BaseException:
        os.unlink(scratch)
        raise
