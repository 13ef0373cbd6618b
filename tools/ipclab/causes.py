"""What a check found, as its learner reads it: the cause first, in their
words, then what came against what was expected.

A check records what it found as data (tests/helper/run.hpp, finding()): a cause
key and its values (what came, what was expected, which process, which
call), kept as properties of its <testcase> in GoogleTest's XML report;
verdict() reads them. CAUSES says each key in the learner's words: the first
row that fits one of a check's findings is its cause, the contract lines the
check holds the program to follow in brackets. A row fits a finding of its
key when the program is the row's own (if it names one), its test of the
values holds (if it has one) and every value its sentence names is there and
not empty; where in the check it was found follows (its value "where"). A
finding of a run of one of our peers beside the program (its value "peer")
fits only a row that names the peer. SKIPS says, the same way, why a check
could not run here. shown() is the one way from a check's result to the
learner's text: tools/check, class mode and every platform's format use it.
GoogleTest's own messages are for people: no tool reads them; they are
shown as they are only where a check found nothing it could say, or for
--verbose.
"""
import difflib
import json
import re
import string
from xml.etree import ElementTree

from . import catalogue
from .text import cut, safe

LINES_SHOWN = 40            # lines of one failure shown
FAILURES_SHOWN = 4          # different failures of one check shown in full


# ------------------------------------------------------------------ the report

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


# ------------------------------------------------------------------ the cause

QUOTED = str.maketrans({"\n": "\\n", "\r": "\\r", "\t": "\\t", '"': '\\"', "\\": "\\\\"})


def quoted(text):
    """A program's text in quotes, its line ends, tabs and other controls
    shown as escapes ("World!\\n")."""
    return '"' + safe(text.translate(QUOTED)) + '"'


# (key, the cause in the learner's words[, only for this program[, a test
# of the values]]). {program} is the program under check, {NAME} a value
# of the finding, {NAME!q} the value quoted, {NAME!o} a choice of calls
# ("read|fgets") in words. First fit wins.
CAUSES = [
    ("killed", "{program}'s child was killed by SIGUSR1 before it wrote \"World!\\n\": the parent's signal came "
     "before the child was ready for it (block SIGUSR1 before the fork, and let it in only while waiting)",
     "nudgegreet", lambda v: (v.get("process"), v.get("signal"), v.get("wrote")) == ("child", "SIGUSR1", "")),
    ("slept-through", "{program}'s child slept through {signal}: the signal came after the child had tested "
     "for it and before its {call}() began, so its handler ran there and nothing woke the child again (the "
     "lost wake-up: block {signal} before the fork, and let it in only inside sigsuspend)", "nudgegreet"),
    ("handler-call", "{program}'s {process} called {call} inside its {signal} handler, where its contract asks "
     "for a handler that only records that the signal came: do the writing after the wait (stdio in a handler "
     "can deadlock or garble what the interrupted code was writing)"),
    ("killed", "{program}'s {process} was killed by {signal} after it wrote {wrote!q}, where its contract says "
     "it ends by itself"),
    ("killed", "{program}'s {process} was killed by {signal} before it wrote, where its contract says it ends "
     "by itself"),
    ("lost-buffer", "{program}'s {process} printed {text!q}, which came out on a terminal but never through a "
     "pipe: it was left in the stdio buffer when the {process} ended (_exit, unlike exit or a return from main, "
     "does not write it out)"),
    ("hang", "{program} did not end by itself (it was waiting: {waiting}); the check ended it after {ms} ms"),
    ("run", "{program}'s \"World!\\n\" never came: a SIGUSR1 sent before its child was ready ended the child or "
     "was lost (block it before the fork, and let it in only while waiting)",
     "nudgegreet", lambda v: v.get("received") in ("Hello, ", "Hello, END\n")),
    ("run", "nudgegreet's child wrote \"World!\\n\" before the parent's \"Hello, \" was out: the parent must "
     "flush its half before it signals", "nudgegreet", lambda v: v.get("received", "").startswith("World!\n")),
    ("segment-unmarked", "{program} ended and left the key-2009 segment behind: its parent never marked it for "
     "removal (shmctl with IPC_RMID)"),
    ("segment-left", "{program} ended and left a key-2009 segment behind, holding {text!q}, where its contract "
     "says none is left"),
    ("segment-left", "{program} ended and left a key-2009 segment behind, where the contract says none is left"),
    ("deadline", "the check ran out of time ({deadline} s): {program} is slow, not stuck: each run took {took}, "
     "where a run of a correct version takes {usual}"),
    ("budget", "the student's {seconds} s for all their checks ran out: {program} is slow, not stuck: each run "
     "took {took}, where a run of a correct version takes {usual}"),
    ("budget", "the student's {seconds} s for all their checks ran out while this check ran"),
    ("deadline", "the check ran out of time ({deadline} s): a process of {program} never ended, or never let "
     "go of its output"),
    ("parent-first", "{program}'s parent ended before its child had: the parent must wait for its child"),
    ("never-slept", "{program}'s child was writing to standard output, a full pipe, when it should have been "
     "waiting for SIGUSR1: it had been woken before the parent's \"Hello, \" was out (the parent must flush its "
     "half before it signals)", "nudgegreet", lambda v: v.get("waiting") == "write() to descriptor 1, a full pipe"),
    ("never-slept", "{program}'s child was never seen waiting for SIGUSR1 in sigsuspend: it was in {waiting}"),
    ("never-slept", "{program}'s child was never seen waiting for SIGUSR1 in sigsuspend, the signal let in only "
     "there: it had woken or ended before the signal it waits for was due"),
    ("outlived", "{program}'s child outlived its parent: a parent that dies first must take its child with it"),
    ("unreleased", "{program} {what}, where its contract has the mapping unmapped and the file closed at the end"),
    ("unreported-write", "{program}'s {process} wrote to a full disk and did not report its own failed write"),
    ("run", "a process of {program} was killed by a signal ({signal}) where the contract says it ends by itself"),
    ("hang", "a process of {program} was still running, or still held standard output open, {ms} ms into a run "
     "that should have ended: a process left waiting, or never waited for"),
    ("report-names-no", "{program} did not report the failure on standard error naming {call!o}"),
    ("no-notice", "{program} said nothing on standard error where its contract asks for a notice"),
    ("own-parts", "each process must write its own half of the greeting: {program}'s did not"),
    ("hung-before", "an earlier run of {program} in this check never ended"),
    ("output", "{program}'s standard error is not what its contract says ({first})",
     None, lambda v: v.get("stream") == "stderr"),
    ("held", "with its {process} held back (on a {output}), {program}'s output was not what its contract fixes: "
     "the order must come from waiting or signalling, not from timing"),
    ("output", "{program} wrote {unexpected} where its contract has {missing}"),
    ("output", "{program}'s output lacks {missing}, which its contract has"),
    ("output", "{program} wrote {unexpected}, which its contract does not have"),
    ("outputs-vary", "{program}'s runs gave {count} different outputs, where its contract fixes one"),
    ("hang", "{program}'s partner {peer} never ended (it was waiting: {waiting}): {program} left it waiting; the "
     "check ended it after {ms} ms"),
    ("run", "{program}'s standard output was {received!q}, not what its contract says",
     None, lambda v: "received" in v),
    ("status", "{program} ended with status {received}, where its contract says {expected}"),
]

# Why a check could not run here, by the reason key of its skip.
SKIPS = {
    "place": "needs {needs}, which this place cannot give",
    "lacking": "needs {needs}, which this machine lacks",
}

UNKNOWN = "{program} did not do what this check holds it to"


class Values(dict):
    """A finding's values for a sentence; of a list (the outputs that
    would do), the first."""

    def text(self, name):
        value = self.get(name, "")
        return value[0] if isinstance(value, list) and value else value if isinstance(value, str) else ""


class Sentence(string.Formatter):
    """A sentence of CAUSES filled in: each value as text fit to show."""

    def get_value(self, key, args, kwargs):
        return kwargs.text(key) if key != "program" else kwargs["program"]

    def convert_field(self, value, conversion):
        if conversion == "o":
            return safe(value.replace("|", " or "))
        return quoted(value) if conversion == "q" else safe(value)


SENTENCE = Sentence()


def named(words):
    """The values a sentence names."""
    return {field for _, field, _, _ in SENTENCE.parse(words) if field and field != "program"}


def fits(row, program, finding):
    key, words, only, test = (tuple(row) + (None, None))[:4]
    values = Values(finding)
    return (finding.get("cause") == key and only in (None, program) and (test is None or test(values))
            and all(values.text(name) for name in named(words))
            and (not values.text("peer") or "peer" in named(words)))


def said(words, program, finding):
    return SENTENCE.vformat(words, (), Values(finding, program=program))


def cause(program, test, findings):
    """One line: what went wrong, in the learner's words, with the contract
    lines the check holds `program` to; `findings` are the check's (as
    verdict() reads them, with what the display adds to an output's)."""
    text, where = next(((said(row[1], program, finding), Values(finding).text("where")) for row in CAUSES
                        for finding in findings if fits(row, program, finding)), (None, ""))
    if text is None:
        text = UNKNOWN.format(program=program)
    if where and where not in text:
        text += f" (in the run: {safe(where)})"
    ids = catalogue.contract_ids(program, test)
    return text + (f" ({', '.join(ids)})" if ids else "")


def skipped(skip):
    """Why a check could not run here, from its skip's reason key; None for
    a reason this table does not know."""
    words = SKIPS.get(skip.get("reason"))
    if words is None:
        return None
    values = Values(skip)
    return SENTENCE.vformat(words, (), values) + (f": {values.text('why')}" if values.text("why") else "")


# ------------------------------------------------------------------ below the cause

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
                + ([] if outputs_shown else ["stdout: " + cut(quoted(finding.get("received", "")))])
                + ["stderr: " + cut(quoted(finding.get("stderr", "")))])
    if cause == "outputs-vary":
        return [f"the runs gave {finding.get('count')} different outputs: the output must come the same every time"]
    if cause in ("report-names-no", "no-notice"):
        return ["stderr: " + cut(quoted(finding.get("received", "")))]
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
    every one."""
    findings = []
    for finding in result.get("findings") or []:
        finding = seen(finding)
        if finding not in findings:
            findings.append(finding)
    # A run's standard output against those that would do says more than
    # the run's alone.
    outputs_shown = any(f.get("cause") == "output" and f.get("stream") == "stdout" for f in findings)
    first = cause(program, test, [{k: v for k, v in f.items() if not (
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
    return first, rows


def explain_skip(result):
    """A SKIP as its reader reads it: why the check could not run here, the
    rows of its reason."""
    why = skipped(result.get("skip") or {}) or result.get("why", "")
    return [cut(row) for row in placeholders(why).split("\n") if row.strip()]


def shown(program, test, result, verbose=False):
    """A check's result as its learner reads it: (the cause of a FAIL, or
    None; the rows below it). A SKIP's rows say why it could not run here,
    an OK has none."""
    if result["verdict"] == "FAIL":
        return explain(program, test, result, verbose)
    if result["verdict"] == "SKIP":
        return None, explain_skip(result)
    return None, []
