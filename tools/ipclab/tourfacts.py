"""The tour's facts as data (./tour --facts FILE): one JSON object a line,
appended as the tour goes, so that a tour cut short leaves the facts it had.
Every line has "fact" (its kind) and, inside a program's section,
"section"; its other members are strings, whole numbers and true or false.
A program's output is escaped as tools/outcomes escapes it (--tsv), so an
output the tour ran once and a row of its histograms read the same; other
text as text.safe makes it fit to show. The file is UTF-8, and no string
holds a control character but a newline."""
import json
import os

from .text import safe, visible_bytes


def member(word):
    """One NAME=TEXT, NAME:=NUMBER (or true, false), NAME<=FILE (the
    file's bytes, escaped as an output) argument as (NAME, value)."""
    for mark, read in ((":=", json.loads), ("<=", output_of), ("=", safe)):
        name, found, value = word.partition(mark)
        if found and name.isidentifier():
            return name, read(value)
    raise ValueError(f"not NAME=TEXT, NAME:=NUMBER nor NAME<=FILE: {word!r}")


def output_of(path):
    """A file's bytes, escaped as tools/outcomes shows an output."""
    with open(path, "rb") as file:
        return visible_bytes(file.read()).decode("utf-8", "backslashreplace")


def measured(fact, path):
    """The lines for a measurement tools/outcomes wrote (--json): the
    histogram, then each of its outputs and each exit status other than 0."""
    with open(path, encoding="utf-8") as file:
        runs = json.load(file)
    failed = sum(status["count"] for status in runs["statuses"])
    yield dict(fact, fact="histogram", runs=runs["runs"], where=runs["where"], shaken=runs["seed"] is not None,
               distinct=len(runs["outputs"]), failed_runs=failed, stderr_runs=runs["stderr_runs"])
    for row in runs["outputs"]:
        yield dict(fact, fact="outcome", output=row["output"], count=row["count"])
    for status in runs["statuses"]:
        yield dict(fact, fact="status", status=status["status"], count=status["count"])


def lines(kind, words):
    """The lines a fact of this kind makes: one, or for "histogram" (its
    measured<=... naming tools/outcomes' --json file) one for each row."""
    fact = {"fact": kind}
    source = None
    for word in words:
        name, found, path = word.partition("@=")
        if found and name == "measured":
            source = path
            continue
        name, value = member(word)
        fact[name] = value
    if source is not None:
        return list(measured(fact, source))
    return [fact]


def append(path, kind, words):
    """Appends the fact's lines to the file at `path`, in one write."""
    text = "".join(json.dumps(line, ensure_ascii=False) + "\n" for line in lines(kind, words))
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)
