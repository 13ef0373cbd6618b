"""A failed check, as its learner reads it: GoogleTest's failure text turned
into the cause first, then what came against what was expected."""

import difflib
import re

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


def unquote(quoted):
    """A text quoted by the test helper ("a\\nb", \\xNN escapes) back to its
    characters; bytes that are not UTF-8 come back as surrogates."""
    body = quoted[1:-1]
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n == "n":
                out += b"\n"
            elif n == "r":
                out += b"\r"
            elif n == "x" and re.match(r"[0-9a-fA-F]{2}", body[i + 2:i + 4]):
                out.append(int(body[i + 2:i + 4], 16))
                i += 2
            else:
                out += n.encode("utf-8", "surrogateescape")
            i += 2
        else:
            out += c.encode("utf-8", "surrogateescape")
            i += 1
    return out.decode("utf-8", "surrogateescape")


def shown_line(line):
    """One line of output as it came, its white space visible: a space at
    the end as ·, a tab as \\t, the newline that ends it as ⏎."""
    newline = line.endswith("\n")
    body = line[:-1] if newline else line
    stripped = body.rstrip(" ")
    return cut(stripped + "·" * (len(body) - len(stripped))) + ("⏎" if newline else "")


def difference(want, got):
    """Expected and what came, line by line: each line marked came as
    expected, unexpected (came, not expected) or missing (expected, did
    not come)."""
    want_lines = placeholders(want).splitlines(keepends=True)
    got_lines = placeholders(got).splitlines(keepends=True)
    rows = []

    def mark(kind, lines):
        rows.extend(f"  {kind:<16} | {shown_line(line)}" for line in lines)
    matcher = difflib.SequenceMatcher(None, want_lines, got_lines, autojunk=False)
    for op, i1, i2, j1, j2 in matcher.get_opcodes():
        if op == "equal":
            mark("came as expected", want_lines[i1:i2])
        else:
            mark("unexpected", got_lines[j1:j2])
            mark("missing", want_lines[i1:i2])
    if not rows:
        rows.append("  " + " " * 16 + " | (nothing expected, nothing came)")
    return rows


QUOTED = r'("(?:[^"\\]|\\.)*")'
COMPARISON = re.compile(r"^Expected: \((.*)\) (==|!=|<=|>=|<|>) \((.*)\), actual: (.*) vs (.*)$")
COMPARED = {"==": "", "!=": "anything but ", "<=": "at most ", ">=": "at least ", "<": "less than ",
            ">": "more than "}


def render_failure(message):
    """One GoogleTest failure, for people: an "Expected equality" of two
    texts and a run shown with the outputs that would do become line-by-line
    differences; the rest is shown as it is."""
    lines = message.split("\n")
    shown = []
    stdout = None
    expected = []
    k = 0
    while k < len(lines):
        line = lines[k]
        k += 1
        if not line or line == "Google Test trace:":
            continue
        m = re.match(r"^/.*:[0-9]+: (.*)$", line)
        if m:  # a SCOPED_TRACE: where it happened
            shown.append(f"({m.group(1)})")
        elif COMPARISON.match(line):  # EXPECT_GE and the like: in words, without the expressions
            m = COMPARISON.match(line)
            shown.append(f"came {m.group(4)}, expected {COMPARED[m.group(2)]}{m.group(5)}")
        elif line.startswith("Value of: ") and k < len(lines) and lines[k].startswith("  Actual: "):
            k += 2  # EXPECT_TRUE's "Value of / Actual / Expected": the message says more
        elif line == "Expected equality of these values:":
            operands, values = [], []
            while k < len(lines) and lines[k].startswith("  "):
                if lines[k].startswith("    Which is: "):
                    values[-1] = lines[k][len("    Which is: "):]
                else:
                    operands.append(lines[k][2:])
                    values.append(lines[k][2:])
                k += 1
            if k < len(lines) and lines[k] == "With diff:":
                while k < len(lines) and lines[k]:
                    k += 1
            what = operands[0] if operands else "?"
            for suffix, words in ((("out", "standard_output"), "standard output"),
                                  (("err", "standard_error"), "standard error"),
                                  (("status", "exit_status"), "exit status")):
                if what.endswith("." + suffix[0]) or what == suffix[1]:
                    what = words
            if what not in ("standard output", "standard error", "exit status"):
                what = "what came"  # an expression of the test's: the message below says what it is
            if len(values) >= 2 and values[0].startswith('"') and values[1].startswith('"'):
                shown.append(f"{what}:")
                shown += difference(unquote(values[1]), unquote(values[0]))
            else:
                shown.append(f"{what}: came {values[0] if values else '?'}, "
                             f"expected {values[1] if len(values) > 1 else '?'}")
        elif re.match(r"^ *stdout: " + QUOTED, line):
            stdout = re.match(r"^ *stdout: " + QUOTED + "(.*)$", line)
            more = stdout.group(2)
            stdout = stdout.group(1)
            if not expected:
                shown.append(f"stdout: {cut(stdout)}{more}")
        elif re.match(r"^ *expected stdout: " + QUOTED + "$", line):
            expected.append(re.match(r"^ *expected stdout: " + QUOTED + "$", line).group(1))
        else:
            shown.append(cut(line))
    if stdout is not None and expected:
        shown = [s for s in shown if not s.startswith("stdout: ")]
        came = unquote(stdout)
        best = max(expected, key=lambda e: sum(r.startswith("  came as expected ") for r in
                                                difference(unquote(e), came)))
        if len(expected) > 1:
            shown.append(f"closest of the {len(expected)} outputs that would do:")
        shown += difference(unquote(best), came)
    if len(shown) > LINES_SHOWN:
        shown = shown[:LINES_SHOWN] + [f"(… {len(shown) - LINES_SHOWN} lines more)"]
    return shown


def render_failures(failures):
    """The failures of one check: the first few that differ in full, the
    rest counted."""
    rows = []
    seen = set()
    shown = 0
    for failure in failures:
        failure = placeholders(re.sub(r"^[^\n]*:[0-9]+\n", "", failure, count=1))
        if failure in seen:
            continue
        seen.add(failure)
        if shown < FAILURES_SHOWN:
            shown += 1
            rows += render_failure(failure)
    more = len(failures) - shown
    if more:
        rows.append(f"(and {more} more failures of this check)")
    return rows
