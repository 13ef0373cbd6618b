"""A record shown: as Markdown (the terminal's text and the handout), as a
self-contained HTML page that prints well, the key, and a checked answer
sheet. An output is always shown exactly, on one line in quotes with its
newlines as \\n (a last line without a newline shows as such)."""
import html
import re

from ..text import markdown as markdown_text, visible_bytes
from .model import HANG

HOW = {"pipe": "through a pipe", "terminal": "on a terminal"}


def exact(text):
    """An output on one line, every byte told apart (text.visible_bytes)."""
    return '"' + visible_bytes(text.encode("utf-8", "surrogateescape")).decode("utf-8", "surrogateescape") + '"'


def code_html(text):
    """A question's text as HTML: escaped, its `code` spans as <code>."""
    return re.sub(r"`([^`]*)`", r"<code>\1</code>", html.escape(text))


def option_text(q, option):
    return exact(option) if q["kind"] == "output" else option


def block(text):
    """An output as lines, each with its newline shown as \\n: exact, and
    readable when long (an empty output is said to be so)."""
    if not text:
        return ["(nothing at all)"]
    lines = text.encode("utf-8", "surrogateescape").split(b"\n")
    shown = [visible_bytes(line).decode("utf-8", "surrogateescape") + "\\n" for line in lines[:-1]]
    if lines[-1]:
        shown.append(visible_bytes(lines[-1]).decode("utf-8", "surrogateescape") + "   (no newline at the end)")
    return shown


def markdown(record, learner=None):
    """The exercise: the program and its questions, as Markdown."""
    title = f"Predict, then run: {record['id']}" + (f" for {markdown_text(learner)}" if learner else "")
    out = [f"# {title}", "", f"Lesson: {record['lesson']}.", "",
           "Read the program and predict, before compiling or running it, what it does. Then answer each "
           "question with the letters of every option that can come (none, one or several).", "",
           "```c", record["program"].rstrip("\n"), "```", ""]
    for number, q in enumerate(record["questions"], 1):
        out += [f"## Question {number}", "", q["text"], ""]
        for label, option in zip("abcdefgh", q["options"]):
            if q["kind"] == "output":
                out += [f"({label})", "", "```text"] + block(option) + ["```", ""]
            else:
                out.append(f"- ({label}) {option}")
        out.append("")
    out += ["Answer sheet: one line a question, e.g. `1: a c` (or `1: -` for none).", ""]
    return "\n".join(out)


def key_markdown(record):
    """The key: the right labels, then every possible outcome of each way
    of running it, with how many real runs gave it."""
    out = [f"## Key of {record['id']}", ""]
    for number, q in enumerate(record["questions"], 1):
        out.append(f"- Question {number}: {' '.join(q['answer']) or '-'}")
    out.append("")
    for mode in ("pipe", "terminal"):
        way = record["key"][mode]
        out += [f"Every outcome {HOW[mode]} ({way['runs']} real runs):", ""]
        for o in way["outcomes"]:
            end = "never ends" if o["status"] is HANG else f"exit status {o['status']}"
            left = f", {o['left']}" if o["left"] and o["status"] is not HANG else ""
            out.append(f"- `{exact(o['stdout'])}`: {end}{left}; {o['runs']} of {way['runs']} runs")
            if o.get("diagram"):
                out += ["", "  One of those runs, as tools/trace draws it:", "", "  ```mermaid"]
                out += ["  " + line for line in o["diagram"].rstrip("\n").split("\n")] + ["  ```", ""]
        out.append("")
    return "\n".join(out)


PAGE_STYLE = """
body { font-family: sans-serif; max-width: 46em; margin: 2em auto; line-height: 1.4; }
pre { background: #f4f4f4; padding: .6em; border: 1px solid #ccc; white-space: pre-wrap; }
code { font-family: monospace; }
h2 { page-break-after: avoid; margin-top: 1.4em; }
section { page-break-inside: avoid; }
li { margin: .2em 0; }
.box { display: inline-block; width: .9em; height: .9em; border: 1px solid #000; margin-right: .4em; }
@media print { body { margin: 0; max-width: none; } pre { border: 1px solid #999; } }
"""


def page(record, learner=None):
    """The exercise as one HTML page: no script, nothing fetched."""
    e = html.escape
    title = f"Predict, then run: {record['id']}" + (f" for {learner}" if learner else "")
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">', f"<title>{e(title)}</title>",
             f"<style>{PAGE_STYLE}</style></head><body>", f"<h1>{e(title)}</h1>",
             f"<p>Lesson: {e(record['lesson'])}.</p>",
             "<p>Read the program and predict, before compiling or running it, what it does. Then tick, for each "
             "question, every option that can come (none, one or several).</p>",
             f"<pre><code>{e(record['program'])}</code></pre>"]
    for number, q in enumerate(record["questions"], 1):
        parts += ["<section>", f"<h2>Question {number}</h2>", f"<p>{code_html(q['text'])}</p>", "<ul>"]
        for label, option in zip("abcdefgh", q["options"]):
            shown = f"<pre>{e(chr(10).join(block(option)))}</pre>" if q["kind"] == "output" else e(option)
            parts.append(f'<li><span class="box"></span>({label}) {shown}</li>')
        parts += ["</ul>", "</section>"]
    parts += ["</body></html>", ""]
    return "\n".join(parts)


def feedback(record, marks):
    """What a learner reads of a checked sheet: the score, then for each
    wrong answer the real runs that contradict it."""
    right = sum(m["right"] for m in marks)
    out = [f"{right} of {len(marks)} right ({record['id']})."]
    for m in marks:
        q = record["questions"][m["number"] - 1]
        if m["right"]:
            out.append(f"Question {m['number']}: right.")
            continue
        given = ("you gave no answer" if m["given"] is None else
                 f"you chose {' '.join(m['given']) if m['given'] else 'none'}")
        out.append(f"Question {m['number']}: wrong: {given}; the real runs allow "
                   f"{' '.join(m['wanted']) or 'none of them'}.")
        out += contradiction(record, q, set(m["given"] or ()), set(m["wanted"]))
        drawn = one_drawn(record, q, set(m["wanted"]) - set(m["given"] or ()))
        if drawn:
            out += [f"  One run {HOW[q['mode']]} that gave {exact(drawn['stdout'])}, as tools/trace draws it "
                    "(Mermaid, as docs/watching.md shows how to view):"]
            out += ["    " + line for line in drawn["diagram"].rstrip("\n").split("\n")]
    return "\n".join(out) + "\n"


def one_drawn(record, q, left_out):
    """An outcome of the question's way with a diagram: one of an option
    wrongly left out first, else the one most runs gave; or None."""
    way = record["key"][q["mode"]]["outcomes"]
    drawn = [o for o in way if o.get("diagram")]
    for label, option in zip("abcdefgh", q["options"]):
        for o in drawn:
            if label in left_out and outcome_is(q, o, option):
                return o
    return max(drawn, key=lambda o: o["runs"], default=None)


def contradiction(record, q, given, wanted):
    """The runs that contradict each option chosen wrongly or left out."""
    way = record["key"][q["mode"]]
    lines = []
    for label, option in zip("abcdefgh", q["options"]):
        if (label in given) == (label in wanted):
            continue
        lines.append(f"  ({label}) {option_text(q, option)}: {what_runs_say(record, q, option)}")
    lines.append(f"  The runs {HOW[q['mode']]} gave:")
    for o in way["outcomes"]:
        end = "never ended" if o["status"] is HANG else f"status {o['status']}"
        lines.append(f"    {o['runs']:>3} x {exact(o['stdout'])} ({end}" + (f", {o['left']}" if o["left"] and
                                                                             o["status"] is not HANG else "") + ")")
    return lines


def what_runs_say(record, q, option):
    """Whether `option` can come, as the real runs say: how many gave it."""
    way = record["key"][q["mode"]]
    runs = [o for o in way["outcomes"] if outcome_is(q, o, option)]
    if not runs:
        return (f"never came in {way['runs']} runs {HOW[q['mode']]}, nor can it in any order of the "
                "processes' steps.")
    return f"it can come; it came in {sum(o['runs'] for o in runs)} of {way['runs']} runs {HOW[q['mode']]}."


def outcome_is(q, outcome, option):
    if q["kind"] == "output":
        return outcome["stdout"] == option
    if q["kind"] == "lines":
        return str(outcome["stdout"].count("\n")) == option
    if q["kind"] == "status":
        return ("it never ends" if outcome["status"] is HANG else str(outcome["status"])) == option
    return outcome["status"] is not HANG and outcome["left"].split(": ", 1)[-1] == option
