#!/usr/bin/python3
"""The table of causes (tools/ipclab/causes.py): a row here for each of its
rows, a failure as tools/check renders it and the cause a learner must read
first; and the lines of the test's machinery that the learner's view leaves
out. Every row of the table must be reached by a row here. For a check
that ran out of time, what tools/check makes of the times of its runs (a
slow program, or a hung one: tools/ipclab/runner.py, slow_runs). And the
short reasons a teacher reads per student (tools/ipclab/grading.py): a row
here for each, as grades.csv and the console say it and as junit.xml's
suites carry it.

    python3 tests/checker/causes_test.py [unittest options]
"""
import ast
import glob
import os
import re
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tools"))
sys.dont_write_bytecode = True
from ipclab import causes, grading, gtest, runner  # noqa: E402  pylint: disable=wrong-import-position

HELD = "Held.EachProcessWritesItsOwnPartInTheOrderTheLessonFixes"
WAITING = "nudgegreet in wait() for a child to end, its child in sigsuspend() for a signal"


def run(received, status="0", signal="", stderr=""):
    return {"cause": "run", "status": status, "signal": signal, "received": received, "stderr": stderr}


def output(expected, received, stream="stdout"):
    return {"cause": "output", "stream": stream, "expected": expected, "received": received}


# (program, check, its findings as the test helper records them, the cause's beginning)
ROWS = [
    ("nudgegreet", "Nudgegreet.EarlySignalIsNeitherFatalNorLostOnOneCpu",
     [run("Hello, "), {"cause": "killed", "process": "child", "signal": "SIGUSR1", "wrote": ""}],
     "nudgegreet's child was killed by SIGUSR1 before it wrote \"World!\\n\": the parent's signal came before"),
    ("nudgegreet", "Nudgegreet.SignalJustBeforeTheWaitIsCaughtByAHandlerThatOnlyRecords",
     [run("Hello, ", "-1"), {"cause": "slept-through", "process": "child", "signal": "SIGUSR1", "call": "pause"},
      {"cause": "hang", "ms": "10000", "waiting": WAITING, "received": "Hello, "}],
     "nudgegreet's child slept through SIGUSR1: the signal came after the child had tested for it and before "
     "its pause() began"),
    ("nudgegreet", "Nudgegreet.SignalJustBeforeTheWaitIsCaughtByAHandlerThatOnlyRecords",
     [{"cause": "handler-call", "process": "child", "call": "write", "signal": "SIGUSR1"}],
     "nudgegreet's child called write inside its SIGUSR1 handler, where its contract asks for a handler that "
     "only records"),
    ("copysplit", HELD, [run("Parent"), {"cause": "killed", "process": "parent", "signal": "SIGTERM", "wrote": "Parent"},
                         {"cause": "held", "process": "child", "output": "pipe"}],
     "copysplit's parent was killed by SIGTERM after it wrote \"Parent\", where its contract says it ends by"),
    ("copysplit", HELD, [{"cause": "killed", "process": "child", "signal": "SIGUSR1", "wrote": ""}],
     "copysplit's child was killed by SIGUSR1 before it wrote, where its contract says it ends by itself"),
    ("nudgegreet", "Nudgegreet.EarlySignalIsNeitherFatalNorLostOnOneCpu", [run("Hello, END\n")],
     "nudgegreet's \"World!\\n\" never came: a SIGUSR1 sent before its child was ready"),
    ("nudgegreet", "Nudgegreet.EarlySignalIsNeitherFatalNorLostOnOneCpu", [run("World!\nHello, END\n")],
     "nudgegreet's child wrote \"World!\\n\" before the parent's \"Hello, \" was out"),
    ("copysplit", "Copysplit.X", [run("abc\t\n")], "copysplit's standard output was \"abc\\t\\n\", not what"),
    ("segduet", "Segduet.FullTextIsNeverWrittenPast", [run("x"), {"cause": "segment-unmarked"}],
     "segduet ended and left the key-2009 segment behind: its parent never marked it for removal"),
    ("segduet", "SegmentErrors.FailedWriteIsReportedByBothProcesses",
     [{"cause": "segment-left", "text": "HelloWorld!\n"}],
     "segduet ended and left a key-2009 segment behind, holding \"HelloWorld!\\n\""),
    ("segduet", "SegmentErrors.FailedWriteIsReportedByBothProcesses", [{"cause": "segment-left", "text": ""}],
     "segduet ended and left a key-2009 segment behind, where the contract says none is left"),
    ("greetordered", "Greetordered.GreetingIsInOrderOnEveryOutput",
     [{"cause": "deadline", "deadline": "10", "took": "2.0 s on average",
       "usual": "well under a second, and a check makes many runs"}],
     "the check ran out of time (10 s): greetordered is slow, not stuck: each run took 2.0 s on average, where a "
     "run of a correct version takes well under a second, and a check makes many runs (greetordered."),
    ("fetchlist", "Fetchlist.X", [{"cause": "budget", "seconds": "30", "took": "14 s on average",
                                   "usual": "about 10 s, and a check makes many runs"}],
     "the student's 30 s for all their checks ran out: fetchlist is slow, not stuck: each run took 14 s on "
     "average, where a run of a correct version takes about 10 s"),
    ("fetchlist", "Fetchlist.X", [{"cause": "budget", "seconds": "30"}],
     "the student's 30 s for all their checks ran out while this check ran"),
    ("pagewatch", "Pagewatch.X", [{"cause": "deadline", "deadline": "240"}],
     "the check ran out of time (240 s): a process of pagewatch never ended"),
    ("nudgegreet", "Nudgegreet.ChildEndsWhenItsParentDiesFirst", [{"cause": "outlived"}],
     "nudgegreet's child outlived its parent"),
    ("segduet", "Segduet.ParentWaitsForItsChildOnFailureToo", [{"cause": "parent-first"}],
     "segduet's parent ended before its child had"),
    ("nudgegreet", HELD, [run("Hello, "), {"cause": "lost-buffer", "process": "child", "text": "World!\n"},
                          {"cause": "own-parts"}],
     "nudgegreet's child printed \"World!\\n\", which came out on a terminal but never through a pipe: it was "
     "left in the stdio buffer"),
    ("nudgegreet", "Nudgegreet.GreetingIsInOrderOnEveryOutput",
     [{"cause": "hang", "ms": "10000", "waiting": WAITING, "received": "Hello, "}, run("Hello, ", "-1")],
     "nudgegreet did not end by itself (it was waiting: nudgegreet in wait() for a child to end, its child in "
     "sigsuspend() for a signal); the check ended it after 10000 ms (nudgegreet.1"),
    ("nudgegreet", "Nudgegreet.ChildEndsWhenItsParentDiesFirst",
     [{"cause": "never-slept", "waiting": "write() to descriptor 1, a full pipe"}],
     "nudgegreet's child was writing to standard output, a full pipe, when it should have been waiting for "
     "SIGUSR1: it had been woken before the parent's \"Hello, \" was out"),
    ("nudgegreet", "Nudgegreet.ChildEndsWhenItsParentDiesFirst", [{"cause": "never-slept", "waiting": "a sleep"}],
     "nudgegreet's child was never seen waiting for SIGUSR1 in sigsuspend: it was in a sleep (nudgegreet.5"),
    ("pagewatch", "PagewatchAndPagepoke.FailedCallsAreReportedByName",
     [{"cause": "unreleased", "what": "never closed ./temp_mmap.txt (close)"}],
     "pagewatch never closed ./temp_mmap.txt (close), where its contract has the mapping unmapped and the file "
     "closed at the end (pagewatch.2, pagewatch.4"),
    ("nudgegreet", "Nudgegreet.ChildEndsWhenItsParentDiesFirst", [{"cause": "never-slept", "waiting": ""}],
     "nudgegreet's child was never seen waiting for SIGUSR1"),
    ("greetordered", "WriteError.IsReportedByEveryProcessWithStatusOne",
     [{"cause": "unreported-write", "process": "child"}], "greetordered's child wrote to a full disk and did not report"),
    ("copysplit", "Copysplit.EachProcessShowsOnlyItsOwnChange", [run("", "-1", "User defined signal 1")],
     "a process of copysplit was killed by a signal (User defined signal 1)"),
    ("nudgegreet", "WriteError.IsReportedByEveryProcessWithStatusOne",
     [{"cause": "hang", "ms": "10000", "waiting": ""}],
     "a process of nudgegreet was still running, or still held standard output open, 10000 ms"),
    ("segduet", "SegmentErrors.FailedRemovalIsReported",
     [{"cause": "status", "expected": "1", "received": "0"}, {"cause": "report-names-no", "call": "shmctl"}],
     "segduet did not report the failure on standard error naming shmctl"),
    ("parleyhand", "Parley.ReadErrorIsReported", [{"cause": "report-names-no", "call": "read|fgets"}],
     "parleyhand did not report the failure on standard error naming read or fgets"),
    ("parleyhand", "Parley.FirstPartyEndingWhileWaitedForIsReported", [{"cause": "no-notice", "call": ""}],
     "parleyhand said nothing on standard error"),
    ("nudgegreet", HELD, [{"cause": "own-parts"}], "each process must write its own half"),
    ("greetordered", "ForkFailure.X", [{"cause": "hung-before"}], "an earlier run of greetordered in this check never ended"),
    ("launchfault", "Launchfault.X", [output("", "oops\n", "stderr"), output("x\n", "y\n")],
     "launchfault's standard error is not what its contract says (unexpected: oops⏎)"),
    ("greetordered", HELD, [run("World!\nHello, "), {"cause": "held", "process": "child", "output": "pipe", "where": ""},
                            output(["Hello, World!\n"], "World!\nHello, ")],
     "with its child held back (on a pipe), greetordered's output was not what its contract fixes: the order "
     "must come from waiting or signalling, not from timing (greetordered.1"),
    ("nudgegreet", "Nudgegreet.GreetingIsInOrderOnEveryOutput", [run("Hello, "), output(["Hello, World!\n"], "Hello, ")],
     "nudgegreet wrote Hello,· where its contract has Hello, World!⏎"),
    ("copysplit", "Copysplit.X", [output(["Child process has variable a = aaadef\n", "other\n"], "")],
     "copysplit's output lacks Child process has variable a = aaadef⏎"),
    ("copysplit", "Copysplit.X", [output("", "extra\n")], "copysplit wrote extra⏎, which its contract does"),
    ("greetordered", "WriteError.IsReportedByEveryProcessWithStatusOne",
     [{"cause": "status", "expected": "1", "received": "0", "where": "read-only terminal"}, run("")],
     "greetordered ended with status 0, where its contract says 1 (in the run: read-only terminal) "
     "(greetordered.5"),
    ("parleyhand", "Exchange.BothDirections",
     [{"cause": "hang", "ms": "10000", "waiting": "parleylead running, not waiting", "peer": "parleylead"},
      dict(output("", "parleylead: no second party\n", "stderr"), peer="parleylead"),
      output("User2: Received From User1: hello\n\n", "held\n")],
     "parleyhand wrote held⏎ where its contract has User2: Received From User1: hello⏎"),
    ("parleyhand", "Exchange.BothDirections",
     [{"cause": "hang", "ms": "10000", "waiting": "parleylead running, not waiting", "peer": "parleylead"}],
     "parleyhand's partner parleylead never ended (it was waiting: parleylead running, not waiting): parleyhand "
     "left it waiting"),
    ("greetordered", "Greetordered.GreetingIsInOrderOnEveryOutput", [{"cause": "outputs-vary", "count": "2"}, run("x")],
     "greetordered's runs gave 2 different outputs, where its contract fixes one"),
    ("greetordered", "Greetordered.X", [{"cause": "something no row knows"}],
     "greetordered did not do what this check holds"),
    ("greetordered", "Greetordered.X", [], "greetordered did not do what this check holds"),
]

# (a check's result, in part, whether verbose, the rows below its cause)
SHOWN = [
    ({"findings": [output(["Hello, World!\n"], "World!\n")], "failures": ["Value of: right\n  Actual: false"]}, False,
     ["standard output:", "  unexpected       | World!⏎", "  missing          | Hello, World!⏎"]),
    ({"findings": [output(["Hello, World!\n", "World!\nHello, "], "World!\n")], "failures": []}, False,
     ["closest of the 2 outputs that would do:", "  came as expected | World!⏎", "  missing          | Hello,·"]),
    # a tab, and bytes that are not UTF-8, as they came
    ({"findings": [output("a\tb\n", "a\tb\n\udcff")], "failures": []}, False,
     ["standard output:", "  came as expected | a\\tb⏎", "  unexpected       | \\xff"]),
    ({"findings": [run("x\n", "3", stderr="e\x1b"), run("x\n", "3", stderr="e\x1b")], "failures": []}, False,
     ["status 3", 'stdout: "x\\n"', 'stderr: "e\\x1b"']),
    ({"findings": [dict(run("x\n", "3"), where="pipe"), dict(run("x\n", "3"), where="file")], "failures": []}, False,
     ["(pipe)", "status 3", 'stdout: "x\\n"', 'stderr: ""', "(file)", "status 3", 'stdout: "x\\n"', 'stderr: ""']),
    ({"findings": [run("x\n", "3", stderr="held\n"), output("y\n", "x\n")], "failures": []}, False,
     ["status 3", 'stderr: "held\\n"', "standard output:", "  unexpected       | x⏎", "  missing          | y⏎"]),
    ({"findings": [{"cause": "killed", "process": "child", "signal": "SIGTERM", "wrote": ""}],
      "failures": ["the child was killed"]}, False, []),
    ({"findings": [{"cause": "report-names-no", "call": "fork", "received": "oops\n", "where": "pipe"}],
      "failures": ["a", "b"]}, False, ["(pipe)", 'stderr: "oops\\n"', "(and 1 more failures of this check)"]),
    ({"findings": [{"cause": "killed", "process": "child", "signal": "SIGTERM", "wrote": ""}],
      "failures": ["the child was killed"]}, True, ["the child was killed"]),
    ({"findings": [{"cause": "deadline", "deadline": "10", "said": "ran out\nits last lines:\nx"}],
      "failures": ["ran out\nits last lines:\nx\nruns: 4 ended"]}, False, ["ran out", "its last lines:", "x"]),
    # no finding: GoogleTest's messages as they are, cut, each different one once
    ({"failures": ["Expected equality\n  a\tb\n", "Expected equality\n  a\tb\n", "x" * 400]}, False,
     ["Expected equality", "  a\\tb", "x" * 300 + " … 100 characters more", "(and 1 more failures of this check)"]),
]
# A student's outcome per program, as grading.grade_student makes it.
JUDGED = {"tests": [("a", "A.X")], "results": {"A.X": {"verdict": "FAIL", "failures": ["x"], "findings": [run("x")]}}}
MISSING = {"tests": [("a", "A.X")],
           "missing": "missing: no a.c, a.cc or a.cpp, and no Makefile, in the student's folder"}
# (what, the outcome, the short reason: "kind: programs; ...")
REASONS = [
    ("all judged", {"a": JUDGED, "b": JUDGED}, ""),
    ("did not compile", {"a": {"tests": [], "missing": "does not compile: cc -O2 -o a a.c ended with status 1:\nx"},
                         "b": JUDGED}, "did not compile: a"),
    ("no sources", {"a": MISSING, "b": MISSING}, "no sources"),
    ("missing", {"a": JUDGED, "b": MISSING}, "missing: b"),
    ("could not be copied", {p: {"tests": [], "missing": "could not be copied: the student's folder is no plain, "
                                 "reasonable source tree (x)"} for p in "ab"}, "could not be copied: a, b"),
    ("not built", {"a": {"tests": [], "missing": "not built: make a made no executable file a"}, "b": JUDGED},
     "not built: a"),
    ("a copy of our build", {"a": dict(JUDGED, ours=True), "b": JUDGED}, "a copy of our build: a"),
    ("out of time", {"a": JUDGED, "b": {"tests": [("b", "B.X")], "results": {"B.X": {"verdict": "FAIL", "failures": [
        "the check did not end within its deadline of 240 s (it was ended)"], "findings": [
            {"cause": "deadline", "deadline": "240"}]}, "B.Y": None}}}, "out of time: b"),
    ("several", {"a": {"tests": [], "missing": "does not compile: x"}, "b": MISSING, "c": dict(JUDGED, ours=True)},
     "did not compile: a; missing: b; a copy of our build: c"),
]


class Reasons(unittest.TestCase):
    def test_each_short_reason_is_said_and_reaches_junit(self):
        for what, outcome, said in REASONS:
            self.assertEqual(grading.short_reason(outcome), said, what)
            # junit.xml: each program's suite has the kind it is listed under as its property "reason"
            expected = {p: "no sources" for p in outcome} if said == "no sources" else {
                p: kind for kind, _, programs in (part.partition(": ") for part in said.split("; ") if part)
                for p in programs.split(", ")}
            tests = [{"program": p, "test": "A.X", "extra_data": {}, "result": {}, "verdict": "FAIL",
                      "cause": "", "output": "x"} for p in outcome]
            suites = grading.junit(tests, grading.program_reasons(outcome)).getroot().iter("testsuite")
            self.assertEqual({s.get("name"): p.get("value") for s in suites for p in s.iter("property")
                              if p.get("name") == "reason"}, expected, what)


class Causes(unittest.TestCase):
    def test_each_failure_says_its_cause_first(self):
        reached = set()
        for program, test, findings, start in ROWS:
            said, _ = causes.explain(program, test, {"findings": findings, "failures": []})
            self.assertTrue(said.startswith(start), f"{program} {test} {findings}:\n  {said}\n  not {start}")
            seen = [causes.seen(f) for f in findings]
            reached |= {i for i, row in enumerate(causes.CAUSES) if any(causes.fits(row, program, f) for f in seen)}
        unreached = [causes.CAUSES[i][1] for i in range(len(causes.CAUSES)) if i not in reached]
        self.assertEqual(unreached, [], "rows of the table no row here reaches")

    def test_the_learner_sees_what_was_found(self):
        for result, verbose, rows in SHOWN:
            self.assertEqual(causes.explain("copysplit", "Copysplit.X", result, verbose)[1], rows, result)

    def test_no_tool_reads_what_the_tests_say(self):
        # The tests' own words, as their failures say them, with no finding:
        # the cause is the plain one, whatever the words.
        for program, test, findings, start in ROWS:
            said = [f"{program}: {value}" for f in findings for value in f.values() if isinstance(value, str)]
            result = {"findings": [], "failures": ["\n".join(said + [start])]}
            self.assertTrue(causes.explain(program, test, result)[0].startswith(
                f"{program} did not do what this check holds it to"), start)


class Findings(unittest.TestCase):
    XML = ('<testsuites><testsuite name="S"><testcase name="T" classname="S" status="run">'
           '<properties><property name="finding.2" value="{second}"/><property name="finding.1" value="{first}"/>'
           '{skip}</properties>{failure}</testcase></testsuite></testsuites>')

    def verdict(self, first='{"cause":"x"}', second='{"cause":"y"}', skip="", failure=""):
        xml = self.XML.format(first=first.replace('"', "&quot;"), second=second.replace('"', "&quot;"),
                              skip=skip, failure=failure)
        return causes.verdict(gtest.test_case(xml.encode(), "S.T"))

    def test_a_finding_comes_back_as_the_test_recorded_it(self):
        # Each byte a code point (tests/helper/run.cpp, json_text): a tab, a byte that is not UTF-8, a UTF-8 character.
        result = self.verdict(first=r'{"cause":"output","received":"a\u0009b\u00ff\u00c3\u00a9",'
                                    r'"expected":["1","2"]}', failure='<failure message="m">at:1&#x0A;said</failure>')
        self.assertEqual(result["verdict"], "FAIL")
        self.assertEqual(result["findings"], [{"cause": "output", "received": "a\tb\udcffé", "expected": ["1", "2"]},
                                              {"cause": "y"}])
        self.assertEqual(result["failures"], ["said"])
        self.assertEqual(self.verdict(first="not json", failure="<failure>x</failure>")["findings"], [{"cause": "y"}])

    def test_a_skip_for_want_of_a_place_is_said_from_its_key(self):
        skip = '<property name="skip" value="{&quot;reason&quot;:&quot;place&quot;,&quot;needs&quot;:' \
               '&quot;a private PID namespace&quot;,&quot;why&quot;:&quot;no namespaces&quot;}"/>'
        result = self.verdict(skip=skip, failure="<failure>at:1&#x0A;a failure after the skip</failure>"
                                                 "<skipped>at:2&#x0A;whatever it says</skipped>")
        self.assertEqual(result["verdict"], "SKIP")
        self.assertEqual(causes.explain_skip(result),
                         ["needs a private PID namespace, which this place cannot give: no namespaces"])
        lacking = '<property name="skip" value="{&quot;reason&quot;:&quot;lacking&quot;,&quot;needs&quot;:' \
                  '&quot;/usr/bin/strace&quot;}"/>'
        other = self.verdict(skip=lacking, failure="<skipped>at:2&#x0A;whatever it says</skipped>")
        self.assertEqual(causes.explain_skip(other), ["needs /usr/bin/strace, which this machine lacks"])


# (the last line the test process wrote of its runs, seconds from it to the
# check's end, the mean run in seconds when the program was only slow, or None)
RUN_TIMES = [
    ("ended 4 total_ms 8000 longest_ms 2050 timed_out 0 running 1 oldest_ms 500", 1.0, 2.0),
    ("ended 4 total_ms 8000 longest_ms 2050 timed_out 0 running 0 oldest_ms 0", 0.2, 2.0),
    # quick runs, then one that never ended
    ("ended 2 total_ms 40 longest_ms 25 timed_out 0 running 1 oldest_ms 10", 100.0, None),
    ("ended 2 total_ms 40 longest_ms 25 timed_out 0 running 0 oldest_ms 0", 100.0, None),
    # a run that reached its own deadline
    ("ended 3 total_ms 16000 longest_ms 10000 timed_out 1 running 1 oldest_ms 100", 0.5, None),
    ("ended 0 total_ms 0 longest_ms 0 timed_out 0 running 1 oldest_ms 9000", 0.1, None),
    ("ended 4 total_ms 8000", 0.1, None),
]


class SlowOrHung(unittest.TestCase):
    def test_a_slow_program_is_told_from_a_hung_one(self):
        for line, since, mean in RUN_TIMES:
            slow = runner.slow_runs({"line": line, "at": 100.0}, 100.0 + since)
            self.assertEqual(slow and slow["mean"], mean, line)
        self.assertIsNone(runner.slow_runs({}, 100.0))
        slow = runner.slow_runs({"line": RUN_TIMES[0][0], "at": 100.0}, 101.0)
        self.assertIn("each run took 2.0 s on average, where a run of a correct version takes well under a second",
                      runner.slow_words(slow, "greetordered"))
        self.assertIn("where a run of a correct version takes at least 10 s", runner.slow_words(slow, "fetchlist"))


# A text in double quotes in C++ (raw strings, the tests' own patterns, left out).
CPP_TEXT = re.compile(r'(?<![A-Za-z0-9_)])"((?:[^"\\\n]|\\.)*)"')


def tests_words():
    """What the checks and their helper say in their messages: each text in
    double quotes of tests/checks and tests/helper."""
    said = set()
    for path in glob.glob(os.path.join(TOP, "tests", "checks", "*.[ch]pp")) + glob.glob(
            os.path.join(TOP, "tests", "helper", "*.[ch]pp")):
        with open(path, encoding="utf-8") as f:
            text = re.sub(r'R"\((.*?)\)"', "", f.read(), flags=re.S)
        said |= {m.group(1) for m in CPP_TEXT.finditer(text)}
    return said


def tools_phrases(path):
    """The phrases of four words or more in a module's texts (a regular
    expression's between its operators), its docstrings and its own
    sentences to be filled in ("{program} ...") left out."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    docs = {id(n.body[0].value) for n in ast.walk(tree) if isinstance(n, (ast.Module, ast.FunctionDef, ast.ClassDef))
            and n.body and isinstance(n.body[0], ast.Expr)}
    for node in ast.walk(tree):
        if (isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in docs
                and not re.search(r"\{[a-z_]*(![a-z])?\}", node.value)):
            for phrase in re.split(r"\\.|[()\[\]{}?*+|^$]", node.value):
                if phrase.strip(" .,:;").count(" ") >= 3:
                    yield node.lineno, phrase.strip(" .,:;")


class NoSentences(unittest.TestCase):
    def test_no_tool_matches_the_tests_sentences(self):
        # A tool that looked for a test's words would change its verdict
        # when the test is reworded: the tools read findings.
        said = tests_words()
        found = [f"{os.path.relpath(path, TOP)}:{line}: {phrase!r}"
                 for path in sorted(glob.glob(os.path.join(TOP, "tools", "ipclab", "**", "*.py"), recursive=True))
                 for line, phrase in tools_phrases(path) if any(phrase in s for s in said)]
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
