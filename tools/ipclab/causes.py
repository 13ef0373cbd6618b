"""The cause of a failed check, said first and in a learner's words.

A check records what it found as data (tests/helper/run.hpp, finding()): a cause
key and its values (what came, what was expected, which process, which
call), which tools/check reads from GoogleTest's XML report (gtest.py).
CAUSES says each key in the learner's words: the first row that fits one
of a check's findings is its cause, the contract lines the check holds
the program to follow in brackets. A row fits a finding of its key when
the program is the row's own (if it names one), its test of the values
holds (if it has one) and every value its sentence names is there and not
empty; where in the check it was found follows (its value "where"). A
finding of a run of one of our peers beside the program (its value
"peer") fits only a row that names the peer. GoogleTest's own messages are for people; no tool reads them.

SKIPS says, the same way, why a check could not run here.
"""
import string

from . import catalogue
from .text import safe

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
    gtest.verdict reads them, with what the display adds to an output's)."""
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
