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
import os
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tools"))
sys.dont_write_bytecode = True
from ipclab import causes, grading, runner  # noqa: E402  pylint: disable=wrong-import-position

HELD = "Held.EachProcessWritesItsOwnPartInTheOrderTheLessonFixes"
# (program, check, the failure's rendered lines, the cause's beginning)
ROWS = [
    ("nudgegreet", "Nudgegreet.EarlySignalIsNeitherFatalNorLostOnOneCpu",
     ["run 6: status 0", 'stdout: "Hello, "', "the child was killed by SIGUSR1 before it wrote",
      "(nudgegreet run again, its child held back at the fork)"],
     "nudgegreet's child was killed by SIGUSR1 before it wrote \"World!\\n\": the parent's signal came before"),
    ("nudgegreet", "Nudgegreet.SignalJustBeforeTheWaitIsCaughtByAHandlerThatOnlyRecords",
     ["nudgegreet: status -1, killed by signal 9 (Killed), timed out", 'stdout: "Hello, "',
      "the child caught SIGUSR1, then began to wait in pause(), and nothing woke it",
      "(SIGUSR1 sent in the child's last moment before its wait, on a pipe)"],
     "nudgegreet's child slept through SIGUSR1: the signal came after the child had tested for it and before "
     "its pause() began"),
    ("nudgegreet", "Nudgegreet.SignalJustBeforeTheWaitIsCaughtByAHandlerThatOnlyRecords",
     ['the child called write ("World!\\n") inside its SIGUSR1 handler, where a handler may only record that '
      "the signal came", "(SIGUSR1 sent in the child's last moment before its wait, on a terminal)"],
     "nudgegreet's child called write inside its SIGUSR1 handler, where its contract asks for a handler that "
     "only records"),
    ("copysplit", HELD, ["copysplit: status 0", "the parent was killed by SIGTERM after it wrote \"Parent\"",
                         "(copysplit with its child held back, on a pipe)"],
     "copysplit's parent was killed by SIGTERM after it wrote \"Parent\", where its contract says it ends by"),
    ("nudgegreet", "Nudgegreet.EarlySignalIsNeitherFatalNorLostOnOneCpu", ["run 6: status 0", 'stdout: "Hello, END\\n"'],
     "nudgegreet's \"World!\\n\" never came: a SIGUSR1 sent before its child was ready"),
    ("nudgegreet", "Nudgegreet.EarlySignalIsNeitherFatalNorLostOnOneCpu",
     ["run 0: status 0", 'stdout: "World!\\nHello, END\\n"'],
     "nudgegreet's child wrote \"World!\\n\" before the parent's \"Hello, \" was out"),
    ("copysplit", "Copysplit.X", ['stdout: "abc"'], "copysplit's standard output was \"abc\", not what"),
    ("segduet", "Segduet.FullTextIsNeverWrittenPast",
     ["segduet ended and left the key-2009 segment behind: its parent never marked it for removal (x)"],
     "segduet ended and left the key-2009 segment behind: its parent never marked it for removal"),
    ("segduet", "Segduet.ExactTraceOnEveryOutputAndNoSegmentLeft",
     ['what came: came ("HelloWorld!\\n"), expected (nullopt)', "a key-2009 segment was left behind, with this text"],
     "segduet ended and left a key-2009 segment behind"),
    ("segduet", "SegmentErrors.FailedWriteIsReportedByBothProcesses", ["segduet left HelloWorld!"],
     "segduet ended and left a key-2009 segment behind, holding HelloWorld!"),
    ("greetordered", "Greetordered.GreetingIsInOrderOnEveryOutput",
     ["the check did not end within its deadline of 10 s: every run of the program ended, but each run took 2.0 s "
      "on average, where a run of a correct version takes well under a second, and a check makes many runs; "
      "everything in its sandbox was ended", "runs: 4 ended, 2.0 s on average, the longest 2.1 s, 8.1 s in all"],
     "the check ran out of time (10 s): greetordered is slow, not stuck: each run took 2.0 s on average, where a "
     "run of a correct version takes well under a second, and a check makes many runs (greetordered."),
    ("fetchlist", "Fetchlist.X",
     ["ended after 31 s: the student's 30 s for all their checks ran out: every run of the program ended, but each "
      "run took 14 s on average, where a run of a correct version takes about 10 s, and a check makes many "
      "runs; everything in its sandbox was ended"],
     "the student's 30 s for all their checks ran out: fetchlist is slow, not stuck: each run took 14 s on "
     "average, where a run of a correct version takes about 10 s"),
    ("pagewatch", "Pagewatch.X", ["the check did not end within its deadline of 240 s (...)"],
     "the check ran out of time (240 s): a process of pagewatch never ended"),
    ("nudgegreet", "Nudgegreet.ChildEndsWhenItsParentDiesFirst", ["on one CPU: the child outlived its parent"],
     "nudgegreet's child outlived its parent"),
    ("segduet", "Segduet.ParentWaitsForItsChildOnFailureToo", ["segduet ended before its held child"],
     "segduet's parent ended before its child had"),
    ("nudgegreet", HELD, ["nudgegreet: status 0", 'the child\'s "World!\\n" was lost at its end: written on a '
                          "terminal, where each line goes out at its newline, never through a pipe"],
     "nudgegreet's child printed \"World!\\n\", which came out on a terminal but never through a pipe: it was "
     "left in the stdio buffer"),
    ("nudgegreet", "Nudgegreet.GreetingIsInOrderOnEveryOutput",
     ["/run/programs/nudgegreet: still running after 10000 ms; killed its process group",
      "  it was waiting: nudgegreet in wait() for a child to end, its child in sigsuspend() for a signal",
      '  stdout so far: "Hello, "', "nudgegreet on a pipe: status -1, timed out: ended by the test"],
     "nudgegreet did not end by itself (it was waiting: nudgegreet in wait() for a child to end, its child in "
     "sigsuspend() for a signal); the check ended it after 10000 ms (nudgegreet.1"),
    ("nudgegreet", "Nudgegreet.ChildEndsWhenItsParentDiesFirst",
     ["the child never slept in sigsuspend: it was in write() to descriptor 1, a full pipe"],
     "nudgegreet's child was writing to standard output, a full pipe, when it should have been waiting for "
     "SIGUSR1: it had been woken before the parent's \"Hello, \" was out"),
    ("nudgegreet", "Nudgegreet.ChildEndsWhenItsParentDiesFirst",
     ["the child never slept in sigsuspend: it was in a sleep"],
     "nudgegreet's child was never seen waiting for SIGUSR1 in sigsuspend: it was in a sleep (nudgegreet.5"),
    ("pagewatch", "PagewatchAndPagepoke.FailedCallsAreReportedByName",
     ["pagewatch: never closed ./temp_mmap.txt (close)", "(pagewatch close)"],
     "pagewatch never closed ./temp_mmap.txt (close), where its contract has the mapping unmapped and the file "
     "closed at the end (in the run: pagewatch close) (pagewatch.2, pagewatch.4"),
    ("nudgegreet", "Nudgegreet.ChildEndsWhenItsParentDiesFirst", ["the child never slept in sigsuspend"],
     "nudgegreet's child was never seen waiting for SIGUSR1"),
    ("greetordered", "WriteError.IsReportedByEveryProcessWithStatusOne",
     ['greetordered: the child wrote "Hello, " to the full disk, and must report its own failure to write'],
     "greetordered's child wrote to a full disk and did not report"),
    ("copysplit", "Copysplit.EachProcessShowsOnlyItsOwnChange",
     ["status -1, killed by signal 10 (User defined signal 1)"], "a process of copysplit was killed by a signal "
     "(User defined signal 1)"),
    ("nudgegreet", "WriteError.IsReportedByEveryProcessWithStatusOne",
     ["/run/programs/nudgegreet: still running after 10000 ms; killed its process group", "(/dev/full)"],
     "a process of nudgegreet was still running, or still held standard output open, 10000 ms"),
    ("segduet", "SegmentErrors.FailedRemovalIsReported",
     ["exit status: came 0, expected 1", "segduet: the report on standard error names no shmctl"],
     "segduet did not report the failure on standard error naming shmctl"),
    ("parleyhand", "Parley.ReadErrorIsReported", ["parleyhand: the report on standard error names no read|fgets"],
     "parleyhand did not report the failure on standard error naming read or fgets"),
    ("parleyhand", "Parley.FirstPartyEndingWhileWaitedForIsReported", ["parleyhand: no notice on standard error"],
     "parleyhand said nothing on standard error"),
    ("nudgegreet", HELD, ['nudgegreet: the child must write "World!'], "each process must write its own half"),
    ("greetordered", "ForkFailure.X", ["/run/programs/greetordered: not run, since an earlier run of this test "
                                       "timed out"], "an earlier run of greetordered in this check never ended"),
    ("launchfault", "Launchfault.X", ["standard error:", "  unexpected       | oops⏎"],
     "launchfault's standard error is not what its contract says (unexpected: oops⏎)"),
    ("greetordered", HELD, ["greetordered: status 0", "(greetordered with its child held back, on a pipe)",
                            "  unexpected       | World!⏎", "  missing          | Hello, World!⏎"],
     "with its child held back (on a pipe), greetordered's output was not what its contract fixes"),
    ("nudgegreet", "Nudgegreet.GreetingIsInOrderOnEveryOutput",
     ["nudgegreet on a pipe: status 0", "  unexpected       | Hello,·", "  missing          | Hello, World!⏎"],
     "nudgegreet wrote Hello,· where its contract has Hello, World!⏎"),
    ("copysplit", "Copysplit.X", ["  missing          | Child process has variable a = aaadef⏎"],
     "copysplit's output lacks Child process"),
    ("copysplit", "Copysplit.X", ["  unexpected       | extra⏎"], "copysplit wrote extra⏎, which its contract does"),
    ("greetordered", "WriteError.IsReportedByEveryProcessWithStatusOne",
     ["exit status: came 0, expected 1", "greetordered", "(read-only terminal)"],
     "greetordered ended with status 0, where its contract says 1 (in the run: read-only terminal) "
     "(greetordered.5"),
    ("greetordered", "Greetordered.X", ["something no row knows"], "greetordered did not do what this check holds"),
]

# (a rendered line, whether the learner sees it)
SHOWN = [
    ("came 2, expected (nullopt)", False),
    ("came 3360886ns, expected at least 1s", False),
    ("/usr/bin/strace -f -qq -e trace=write -o /tmp/x /run/programs/nudgegreet: still running after 100", False),
    ("Failed", False),
    ("run 0: 1: bytes from 27 on changed, 3: not removed", False),
    ("runs: 4 ended, 2.0 s on average, the longest 2.1 s, 8.1 s in all", False),
    ("exit status: came 0, expected 1", True),
    ("  missing          | Hello, World!⏎", True),
    ("(read-only terminal)", True),
]

# A student's outcome per program, as grading.grade_student makes it.
JUDGED = {"tests": [("a", "A.X")], "results": {"A.X": {"verdict": "FAIL", "failures": ["stdout: \"x\""]}}}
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
    ("cannot be shaken", {"a": dict(JUDGED, unshakeable="it is statically linked"), "b": JUDGED},
     "cannot be shaken: a"),
    ("a copy of our build", {"a": dict(JUDGED, ours=True), "b": JUDGED}, "a copy of our build: a"),
    ("out of time", {"a": JUDGED, "b": {"tests": [("b", "B.X")], "results": {"B.X": {"verdict": "FAIL", "failures": [
        "the check did not end within its deadline of 240 s (it was ended)"]}, "B.Y": None}}}, "out of time: b"),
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
        for program, test, lines, start in ROWS:
            said = causes.cause(program, test, lines)
            self.assertTrue(said.startswith(start), f"{program} {test} {lines}:\n  {said}\n  not {start}")
            text = "\n".join(lines) + "\n"
            reached |= {i for i, (only, pattern, _) in enumerate(causes._CAUSES)  # pylint: disable=protected-access
                        if only in (None, program) and pattern.search(text)}
        unreached = [causes.CAUSES[i][-2] for i in range(len(causes.CAUSES)) if i not in reached]
        self.assertEqual(unreached, [], "rows of the table no row here reaches")

    def test_the_learner_sees_the_program_not_the_test(self):
        for line, seen in SHOWN:
            self.assertEqual(causes.for_learner([line]) == [line], seen, line)
        shaken = ('they wrote: { ("child 5", "process 0 fork 1: child sleeps 2000000 us\\n"), '
                  '("parent 1", "Hello, ") }')
        self.assertEqual(causes.for_learner([shaken]), ['they wrote: { ("parent 1", "Hello, ") }'])
        left = 'what came: came ("HelloWorld!\\n"), expected (nullopt)'
        self.assertEqual(causes.for_learner([left]), ['what was left: "HelloWorld!\\n"'])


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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
