"""A failed check, as its learner reads it: its findings (gtest.py) turned
into the cause first (causes.py), then what came against what was expected;
GoogleTest's own messages as they are only where a check found nothing it
could say, or for --verbose."""

import difflib
import re

from . import causes
from .text import safe

LINE_SHOWN = 300            # characters of one line of output shown
LINES_SHOWN = 40            # lines of one failure shown
FAILURES_SHOWN = 4          # different failures of one check shown in full


# ------------------------------------------------------------------ text

def cut(line):
    line = safe(line)
    if len(line) > LINE_SHOWN:
        return line[:LINE_SHOWN] + f" … {len(line) - LINE_SHOWN} characters more"
    return line


def sentence(name, program):
    """"Suite.SomeThing/param" -> "Suite: some thing (param)"; the suite is
    left out when it is the program itself."""
    suite, _, test = name.partition(".")
    suite = suite.split("/")[-1]
    param = ""
    if "/" in test:
        test, _, p = test.partition("/")
        param = f" ({p})"

    def words(s):
        s = re.sub(r"([a-z0-9])([A-Z])", r"\1 \2", s)
        return re.sub(r"([A-Z])([A-Z][a-z])", r"\1 \2", s).lower()
    text = words(test)
    if suite.lower() != program:
        text = words(suite) + ": " + text
    return text[:1].upper() + text[1:] + param


PLACEHOLDERS = [
    (re.compile(r"((?:pid|PID|process|party|child|parent)(?: id)?(?: is)?:? )[0-9]{2,}"), r"\1<pid>"),
    (re.compile(r"/proc/[0-9]+/"), "/proc/<pid>/"),
    (re.compile(r"((?:shmid|segment id|segment|id)(?: is)?:? )[0-9]+"), r"\1<shmid>"),
]


def placeholders(text):
    for pattern, replacement in PLACEHOLDERS:
        text = pattern.sub(replacement, text)
    return text


def shown_line(line):
    """One line of output as it came, its white space visible: a space at
    the end as ·, a tab as \\t, the newline that ends it as ⏎."""
    newline = line.endswith("\n")
    body = line[:-1] if newline else line
    stripped = body.rstrip(" ")
    return cut(stripped + "·" * (len(body) - len(stripped))) + ("⏎" if newline else "")


def differing(want, got):
    """Expected and what came, line by line, as (kind, line) pairs: came as
    expected, unexpected (came, not expected) or missing (expected, did not
    come)."""
    want_lines = placeholders(want).splitlines(keepends=True)
    got_lines = placeholders(got).splitlines(keepends=True)
    pairs = []
    matcher = difflib.SequenceMatcher(None, want_lines, got_lines, autojunk=False)
    for op, i1, i2, j1, j2 in matcher.get_opcodes():
        if op == "equal":
            pairs += [("came as expected", line) for line in want_lines[i1:i2]]
        else:
            pairs += [("unexpected", line) for line in got_lines[j1:j2]]
            pairs += [("missing", line) for line in want_lines[i1:i2]]
    return pairs


def difference(want, got):
    """differing(), a row each, its white space visible."""
    rows = [f"  {kind:<16} | {shown_line(line)}" for kind, line in differing(want, got)]
    return rows or ["  " + " " * 16 + " | (nothing expected, nothing came)"]


STREAMS = {"stdout": "standard output", "stderr": "standard error"}


def closest(finding):
    """Of the outputs that would do (a finding's "expected"), the one most
    of whose lines came."""
    expected = finding.get("expected", "")
    expected = expected if isinstance(expected, list) else [expected]
    received = finding.get("received", "")
    return max(expected or [""], key=lambda e: sum(kind == "came as expected" for kind, _ in
                                                   differing(e, received))), len(expected)


def seen(finding):
    """A finding with what its cause says of an output added: its first
    unexpected and missing lines, and the first line that differs."""
    if finding.get("cause") != "output":
        return finding
    pairs = differing(closest(finding)[0], finding.get("received", ""))
    first = {}
    for kind, line in pairs:
        first.setdefault(kind, shown_line(line))
    wrong = next(((kind, line) for kind, line in pairs if kind != "came as expected"), None)
    return dict(finding, unexpected=first.get("unexpected", ""), missing=first.get("missing", ""),
                first=f"{wrong[0]}: {shown_line(wrong[1])}" if wrong else "")


def finding_rows(finding, outputs_shown):
    """What a learner reads below the cause of one finding: an output's
    lines against those expected, a run's status and output, the tool's own
    words of a check it ended."""
    cause = finding.get("cause")
    if cause == "output":
        best, count = closest(finding)
        what = STREAMS.get(finding.get("stream"), "output")
        return ([f"closest of the {count} outputs that would do:" if count > 1 else f"{what}:"]
                + difference(best, finding.get("received", "")))
    if cause == "status":
        return [f"exit status: came {finding.get('received')}, expected {finding.get('expected')}"]
    if cause == "run":
        return ([f"status {finding.get('status')}"]
                + ([] if outputs_shown else ["stdout: " + cut(causes.quoted(finding.get("received", "")))])
                + ["stderr: " + cut(causes.quoted(finding.get("stderr", "")))])
    if cause == "outputs-vary":
        return [f"the runs gave {finding.get('count')} different outputs: the output must come the same every time"]
    if cause in ("report-names-no", "no-notice"):
        return ["stderr: " + cut(causes.quoted(finding.get("received", "")))]
    if cause in ("deadline", "budget"):
        return [cut(line) for line in finding.get("said", "").split("\n") if line]
    return []


def raw(failures):
    """GoogleTest's messages as they are, for people: the first few that
    differ, each line cut and escaped, the rest counted."""
    rows, shown = [], []
    for failure in failures:
        failure = placeholders(failure)
        if failure in shown:
            continue
        shown.append(failure)
        if len(shown) <= FAILURES_SHOWN:
            lines = [cut(line) for line in failure.split("\n") if line.strip()]
            rows += lines[:LINES_SHOWN] + ([f"(… {len(lines) - LINES_SHOWN} lines more)"]
                                           if len(lines) > LINES_SHOWN else [])
    more = len(failures) - min(len(shown), FAILURES_SHOWN)
    return rows + ([f"(and {more} more failures of this check)"] if more > 0 else [])


def explain(program, test, result, verbose=False):
    """A FAIL as its learner reads it: (the cause, in their words, with its
    contract lines; the rows below it), from the check's findings; a check
    that recorded none shows GoogleTest's messages, which `verbose` adds to
    every one. The one way from a check's result to the learner's text:
    tools/check, class mode and every platform's format use it."""
    findings = []
    for finding in result.get("findings") or []:
        finding = seen(finding)
        if finding not in findings:
            findings.append(finding)
    # A run's standard output against those that would do says more than
    # the run's alone.
    outputs_shown = any(f.get("cause") == "output" and f.get("stream") == "stdout" for f in findings)
    cause = causes.cause(program, test, [{k: v for k, v in f.items() if not (
        outputs_shown and f.get("cause") == "run" and k == "received")} for f in findings])
    rows, blocks, where = [], [], ""
    for finding in findings:
        block = finding_rows(finding, outputs_shown)
        if block and (finding.get("where") or "", block) not in blocks:
            blocks.append((finding.get("where") or "", block))
            if finding.get("where") and finding["where"] != where:
                rows.append(f"({cut(finding['where'])})")
            where = finding.get("where") or where
            rows += block
    if len(rows) > LINES_SHOWN:
        rows = rows[:LINES_SHOWN] + [f"(… {len(rows) - LINES_SHOWN} lines more)"]
    more = len(result.get("failures", [])) - max(len(blocks), 1)
    if findings and more > 0 and not verbose:
        rows.append(f"(and {more} more failures of this check)")
    if verbose or not findings:
        rows += raw(result.get("failures", []))
    return cause, rows


def explain_skip(result):
    """A SKIP as its reader reads it: why the check could not run here, the
    rows of its reason."""
    why = causes.skipped(result.get("skip") or {}) or result.get("why", "")
    return [cut(row) for row in placeholders(why).split("\n") if row.strip()]
