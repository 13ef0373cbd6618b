"""The cause of a failed check, said first and in a learner's words.

A check's failures are GoogleTest's texts: assertions, the test's own
messages, runs described. cause() reads them against the table below,
whose first row that fits says what the program did against what its
contract says; the contract lines the check holds the program to follow
in brackets. What the table does not know is said plainly as what it is
(the output, the status, the report).

internal() tells the lines of a failure that show the test's machinery
rather than the program (optional-value dumps, nanosecond counts, tool
command lines, the fork shaker's own lines): the learner's view leaves
them out, tools/check --verbose shows them.
"""
import re

from . import catalogue

# ([only for this program,] what the failures hold, the cause in the
# learner's words). {program} is the program under check; {1}, {2}... the
# pattern's groups. First fit wins.
CAUSES = [
    ("nudgegreet", r"(?m)^the child was killed by SIGUSR1 before it wrote$",
     "{program}'s child was killed by SIGUSR1 before it wrote \"World!\\n\": the parent's signal came before "
     "the child was ready for it (block SIGUSR1 before the fork, and let it in only while waiting)"),
    ("nudgegreet", r"(?m)^the child caught (SIG[A-Z0-9]+), then began to wait in ([a-z_]+)\(\), and nothing woke it$",
     "{program}'s child slept through {1}: the signal came after the child had tested for it and before its "
     "{2}() began, so its handler ran there and nothing woke the child again (the lost wake-up: block {1} "
     "before the fork, and let it in only inside sigsuspend)"),
    (r"(?m)^the (child|parent|other) called ([a-z0-9]+)(?: \((.*)\))? inside its (SIG[A-Z0-9]+) handler",
     "{program}'s {1} called {2} inside its {4} handler, where its contract asks for a handler that only "
     "records that the signal came: do the writing after the wait (stdio in a handler can deadlock or "
     "garble what the interrupted code was writing)"),
    (r"(?m)^the (child|parent) was killed by (SIG[A-Z0-9]+) (before it wrote|after it wrote .*)$",
     "{program}'s {1} was killed by {2} {3}, where its contract says it ends by itself"),
    (r"(?m)^the (child|parent)'s (\".*\") was lost at its end",
     "{program}'s {1} printed {2}, which came out on a terminal but never through a pipe: it was left in the "
     "stdio buffer when the {1} ended (_exit, unlike exit or a return from main, does not write it out)"),
    (r"(?:still running|output still held open) after ([0-9]+) ms; killed its process group\n\s*it was waiting: "
     r"([^\n]*)",
     "{program} did not end by itself (it was waiting: {2}); the check ended it after {1} ms"),
    ("nudgegreet", r'(?m)^(?:run [0-9]+: status [0-9]+\n)?stdout: "Hello, (?:END\\n)?"$',
     "{program}'s \"World!\\n\" never came: a SIGUSR1 sent before its child was ready ended the child or "
     "was lost (block it before the fork, and let it in only while waiting)"),
    ("nudgegreet", r'(?m)^(?:run [0-9]+: status [0-9]+\n)?stdout: "World!\\n',
     "nudgegreet's child wrote \"World!\\n\" before the parent's \"Hello, \" was out: the parent must "
     "flush its half before it signals"),
    (r"left the key-2009 segment behind: its parent never marked it for removal",
     "{program} ended and left the key-2009 segment behind: its parent never marked it for removal "
     "(shmctl with IPC_RMID)"),
    (r"(?m)^seg(?:duet|race) left (.+)$",
     "{program} ended and left a key-2009 segment behind, holding {1}, where its contract says none is left"),
    (r"a key-2009 segment was left behind",
     "{program} ended and left a key-2009 segment behind, where the contract says none is left"),
    (r"did not end within its deadline of ([0-9.]+) s: every run of the program ended, but each run took "
     r"([^,;]+), where a run of a correct version takes ([^;]+);",
     "the check ran out of time ({1} s): {program} is slow, not stuck: each run took {2}, where a run of a "
     "correct version takes {3}"),
    (r"the student's ([0-9.]+) s for all their checks ran out: every run of the program ended, but each run "
     r"took ([^,;]+), where a run of a correct version takes ([^;]+);",
     "the student's {1} s for all their checks ran out: {program} is slow, not stuck: each run took {2}, "
     "where a run of a correct version takes {3}"),
    (r"did not end within its deadline of ([0-9.]+) s",
     "the check ran out of time ({1} s): a process of {program} never ended, or never let go of its output"),
    (r"ended before its held child",
     "{program}'s parent ended before its child had: the parent must wait for its child"),
    ("nudgegreet", r"the child never slept in sigsuspend: it was in write\(\) to descriptor 1, a full pipe",
     "{program}'s child was writing to standard output, a full pipe, when it should have been waiting for "
     "SIGUSR1: it had been woken before the parent's \"Hello, \" was out (the parent must flush its half before "
     "it signals)"),
    (r"the child never slept in sigsuspend: it was in ([^\n]*)",
     "{program}'s child was never seen waiting for SIGUSR1 in sigsuspend: it was in {1}"),
    (r"the child never slept in sigsuspend",
     "{program}'s child was never seen waiting for SIGUSR1 in sigsuspend, the signal let in only "
     "there: it had woken or ended before the signal it waits for was due"),
    (r"the child outlived its parent",
     "{program}'s child outlived its parent: a parent that dies first must take its child with it"),
    (r"(?m)^[a-z]+: (never (?:unmapped|closed) .*)$",
     "{program} {1}, where its contract has the mapping unmapped and the file closed at the end"),
    (r"the (parent|child) wrote .* to the full disk, and must report its own failure",
     "{program}'s {1} wrote to a full disk and did not report its own failed write"),
    (r"killed by signal [0-9]+ \(([^)]*)\)",
     "a process of {program} was killed by a signal ({1}) where the contract says it ends by itself"),
    (r"(?:still running|output still held open) after ([0-9]+) ms",
     "a process of {program} was still running, or still held standard output open, {1} ms into a run "
     "that should have ended: a process left waiting, or never waited for"),
    (r"the report on standard error names no ([a-z_|]+)",
     "{program} did not report the failure on standard error naming {1}"),
    (r"no notice on standard error",
     "{program} said nothing on standard error where its contract asks for a notice"),
    (r"the child must write ",
     "each process must write its own half of the greeting: {program}'s did not"),
    (r"not run, since an earlier run of this test timed out",
     "an earlier run of {program} in this check never ended"),
    (r"(?m)^standard error:\n(?:  came as expected[^\n]*\n)*  (unexpected|missing) +\| ([^\n]*)",
     "{program}'s standard error is not what its contract says ({1}: {2})"),
    (r"\([a-z]+ with its (child|parent) held back, on an? ([a-z]+)\)",
     "with its {1} held back (on a {2}), {program}'s output was not what its contract fixes: the order "
     "must come from waiting or signalling, not from timing"),
    (r"(?ms)^  unexpected +\| ([^\n]*)\n.*?^  missing +\| ([^\n]*)$",
     "{program} wrote {1} where its contract has {2}"),
    (r"(?m)^  missing +\| (.*)$", "{program}'s output lacks {1}, which its contract has"),
    (r"(?m)^  unexpected +\| (.*)$", "{program} wrote {1}, which its contract does not have"),
    (r'(?m)^(?:run [0-9]+: status [0-9]+\n)?stdout: "(.*)"$',
     "{program}'s standard output was \"{1}\", not what its contract says"),
    (r"exit status: came (-?[0-9]+), expected (-?[0-9]+)",
     "{program} ended with status {1}, where its contract says {2}"),
]
_CAUSES = [(row[0] if len(row) == 3 else None, re.compile(row[-2]), row[-1]) for row in CAUSES]

INTERNAL = [re.compile(p) for p in (
    r"expected \(nullopt\)",                    # an optional value's dump; the next line says it in words
    r"^came [0-9]+ns, ",                        # a duration in nanoseconds; the message says it in words
    r"^/usr/bin/strace |^/\S*/strace ",         # the tracer's own command line
    r"^(?:[a-z ]+\| )?process [0-9]+ fork [0-9]+: [a-z]+ sleeps",  # the fork shaker's own lines
    r"^Failed$",                                # GoogleTest's word for ADD_FAILURE
    r"\brun [0-9]+: [0-9]+: ",                  # a helper's exit-status legend
    r"^runs: [0-9]+ ended, ",                   # the runs' times, when a check ran out of time
)]
SHAKER = re.compile(r'\("(?:child|parent|process) [0-9]+", "process [0-9]+ fork [0-9]+: [a-z]+ sleeps [0-9]+ us\\n"\),? ?')


def cause(program, test, failures):
    """One line: what went wrong, in the learner's words, with the contract
    lines the check holds `program` to; `failures` are the rendered lines."""
    text = "\n".join(failures) + "\n"
    said = found = None
    for only, pattern, words in _CAUSES:
        found = pattern.search(text) if only in (None, program) else None
        if found:
            said = words.replace("{program}", program)
            for number, group in enumerate(found.groups(), 1):
                said = said.replace("{" + str(number) + "}", (group or "").replace("|", " or "))
            break
        found = None
    if said is None:
        said = f"{program} did not do what this check holds it to"
    where = next((line.strip()[1:-1] for line in failures
                  if re.fullmatch(r"\((?!and |… )[^()]+\)", line.strip())), None)
    if where and where not in said and (found is None or where not in found.group(0)):
        said += f" (in the run: {where})"
    ids = catalogue.contract_ids(program, test)
    return said + (f" ({', '.join(ids)})" if ids else "")


def internal(line):
    """Whether a rendered line shows the test's machinery, not the program."""
    return any(p.search(line) for p in INTERNAL)


LEFT = re.compile(r"^(\s*)what came: came \((.*)\), expected \(nullopt\)$")


def for_learner(rows):
    """The rendered lines a learner sees by default: the machinery left out,
    the fork shaker's lines taken out of what the processes wrote; what an
    optional value held (a segment's text left behind) said as such."""
    return [LEFT.sub(r"\1what was left: \2", row) if LEFT.match(row) else SHAKER.sub("", row)
            for row in rows if LEFT.match(row) or not internal(row.strip())]
