#!/usr/bin/python3
"""Tests of grading a whole class, in three groups, each a CTest test:

  class    tools/check --class over a class folder: right, wrong, not
           compiling, empty, a Makefile, and a hostile folder name; its CSV,
           JSON and JUnit XML read back
  bundle   tools/autograder/run_autograder in a temporary AUTOGRADER_ROOT
  install  the installed commands (check, outcomes, trace, the tour's
           histograms and diagrams) run from another directory: installed
           under a temporary prefix, and as root the Debian package
           installed for real (removed after)

    python3 tests/checker/class_test.py GROUP [unittest options]

The build under test is $IPCLAB_BUILD_DIR (CTest sets it).
"""

import csv
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from xml.etree import ElementTree

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
BUILD = os.environ.get("IPCLAB_BUILD_DIR") or os.path.join(TOP, "build")
QUICK = ["--checks", "* on *"]  # the greeting's order, fork failure, launchcount's terminal line
WRONG = '#include <stdio.h>\nint main(void) { puts("Hello World!"); return 0; }\n'
ORDERED = ('#include <stdio.h>\n#include <sys/wait.h>\n#include <unistd.h>\n'
           'int main(void) { if (fork() == 0) { printf("Hello, "); return 0; } wait(NULL); printf("World!\\n"); '
           'return 0; }\n')
HOSTILE = os.fsdecode(b'-x, "q"\n=1\xff')
SPLIT = "a;=1\u202eb"  # a formula after ';', a right-to-left override
SPLIT_SHOWN = "a;'=1\\u202eb"  # as grades.csv shows it
HANG = "#include <unistd.h>\nint main(void) { for (;;) pause(); }\n"
SLOW = ORDERED.replace("wait(NULL);", "wait(NULL); sleep(2);")  # in order, two seconds a run
FORMULA_CHARS = ("=", "+", "-", "@")
WAITING = ("waiting-1", "waiting-2", "waiting-3")  # students whose compiles only wait
ONE_OF_MANY = re.compile(r"\b1 (students|checks|runs|programs)\b")  # a count of one with a plural noun
MARKDOWN_ESCAPE = re.compile(r"\\[!-/:-@\[-`{-~]")


def run(argv, **kwargs):
    r = subprocess.run(argv, capture_output=True, timeout=600, **kwargs)
    return r.returncode, r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ipclab-class-test.")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)


class ClassFolder(Scratch):
    def test_every_student_scored_out_of_the_same_checks(self):
        students = os.path.join(self.dir, "class")
        os.makedirs(os.path.join(students, "right"))
        for program in ("greetordered", "launchcount"):
            shutil.copy(os.path.join(TOP, program + ".cpp"), os.path.join(students, "right"))
        write(os.path.join(students, "wrong", "greetordered.c"), WRONG)
        write(os.path.join(students, "broken", "greetordered.cpp"), "int main( { return 0 }\n")
        os.makedirs(os.path.join(students, "empty"))
        write(os.path.join(students, HOSTILE, "hello.c"), ORDERED)
        write(os.path.join(students, HOSTILE, "Makefile"), "greetordered: hello.c\n\tcc -o greetordered hello.c\n")
        # 8 KB to upload, 3 GB long: no source tree, and not written out in full.
        write(os.path.join(students, "sparse", "greetordered.c"), ORDERED)
        with open(os.path.join(students, "sparse", "core"), "wb") as f:
            f.truncate(3 << 30)
        # A Makefile that fills the compile folder: it may not pass its bound.
        write(os.path.join(students, "filler", "hello.c"), ORDERED)
        write(os.path.join(students, "filler", "Makefile"), "greetordered: hello.c\n\tfor i in 1 2 3 4 5 6; do "
              "head -c 64000000 /dev/zero >big$$i || exit 1; done\n\tcc -o greetordered hello.c\n")
        os.makedirs(os.path.join(students, SPLIT, *["d"] * 40))
        shutil.copy(os.path.join(TOP, "greetordered.cpp"), os.path.join(students, SPLIT))  # too deep to copy: missing, with the reason
        write(os.path.join(students, "copied", "Makefile"), "greetordered: prebuilt\n\tcp prebuilt greetordered\n")
        shutil.copy(os.path.join(BUILD, "greetordered"), os.path.join(students, "copied", "prebuilt"))
        os.symlink(os.path.join(students, "right"), os.path.join(students, "link"))  # not a student's own
        # Three whose compiles wait 20 s: waiting is no load, so they are
        # checked at once, more of them than this machine's two CPUs.
        for name in WAITING:
            write(os.path.join(students, name, "hello.c"), ORDERED)
            write(os.path.join(students, name, "Makefile"), "greetordered: hello.c\n\tsleep 20\n"
                  "\tcc -o greetordered hello.c\n")
        write(os.path.join(self.dir, "weights"), "# launchcount counts double\nlaunchcount/* 2\n")
        out = os.path.join(self.dir, "out")
        status, said = run([os.path.join(TOP, "tools", "check"), "--class", students, "--report", out,
                            "--weights", os.path.join(self.dir, "weights")] + QUICK + ["greetordered", "launchcount"],
                           env=dict(os.environ, IPCLAB_BUILD_DIR=BUILD))
        self.assertEqual(status, 0, said)
        names = ["right", "wrong", "broken", "empty", "sparse", "filler", HOSTILE, SPLIT, "copied", *WAITING]
        self.assertEqual(sorted(os.listdir(out)), sorted(names + ["grades.csv"]))

        with open(os.path.join(out, "grades.csv"), encoding="utf-8", newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["student", "greetordered passed", "greetordered total", "launchcount passed",
                                   "launchcount total", "passed", "total", "score", "max_score", "reason",
                                   "copies of our build"])
        grades = {row[0]: [float(x) for x in row[1:-2]] + row[-1:] for row in rows[1:]}
        reasons = {row[0]: row[-2] for row in rows[1:]}
        self.assertEqual(reasons, {"right": "", "wrong": "missing: launchcount", "empty": "no sources",
                                   "broken": "did not compile: greetordered; missing: launchcount",
                                   "sparse": "could not be copied: greetordered, launchcount",
                                   "filler": "did not compile: greetordered; missing: launchcount",
                                   SPLIT_SHOWN: "could not be copied: greetordered, launchcount",
                                   "copied": "a copy of our build: greetordered; missing: launchcount",
                                   "'-x, \"q\"\\n=1\\xff": "missing: launchcount",
                                   **{name: "missing: launchcount" for name in WAITING}})
        self.assertIn("broken: 0 of 3 checks passed (did not compile: greetordered; missing: launchcount)", said)
        self.assertEqual(len(rows), 13, rows)
        self.assertGreaterEqual(int(re.search(r"\(at most ([0-9]+) at once\)", said).group(1)), len(WAITING), said)
        self.assertEqual(grades["right"], [2, 2, 1, 1, 3, 3, 4, 4, ""])
        # In order, but a failed fork goes unreported; no launchcount.
        for name in ["'-x, \"q\"\\n=1\\xff", *WAITING]:
            self.assertEqual(grades[name], [1, 2, 0, 1, 1, 3, 1, 4, ""], name)
        for name in ("wrong", "broken", "empty", "sparse", "filler", SPLIT_SHOWN):
            self.assertEqual(grades[name], [0, 2, 0, 1, 0, 3, 0, 4, ""], name)
        self.assertEqual(grades["copied"][-1], "greetordered")
        with open(os.path.join(out, "grades.csv"), encoding="utf-8") as f:
            for line in f:  # split as a spreadsheet might, whatever the quotes
                for cell in line.replace(";", ",").replace("\t", ",").split(","):
                    self.assertFalse(cell.strip(' "').startswith(FORMULA_CHARS), line)

        for name in names:
            with open(os.path.join(out, name, "results.json"), encoding="utf-8") as f:
                results = json.load(f)
            tests = results["tests"]
            self.assertEqual(results["score"], sum(t["score"] for t in tests), name)
            self.assertEqual([t["max_score"] for t in tests], [1, 1, 2], name)
            cases = list(ElementTree.parse(os.path.join(out, name, "junit.xml")).iter("testcase"))
            self.assertEqual([c.find("failure") is None for c in cases], [t["score"] > 0 for t in tests], name)
        with open(os.path.join(out, "sparse", "results.json"), encoding="utf-8") as f:
            self.assertIn("no plain, reasonable source tree", json.load(f)["tests"][0]["output"])
        with open(os.path.join(out, SPLIT, "results.json"), encoding="utf-8") as f:
            self.assertIn("could not be copied: the student's folder is no plain, reasonable source tree",
                          json.load(f)["output"])
        with open(os.path.join(out, "copied", "results.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["extra_data"]["our_build"], ["greetordered"])
        self.assertEqual([(p.get("name"), p.get("value")) for p in ElementTree.parse(
            os.path.join(out, "copied", "junit.xml")).iter("property")],
            [("our_build", "a byte-identical copy of our own build"), ("reason", "a copy of our build"),
             ("reason", "missing")])
        self.assertEqual([p.get("value") for p in ElementTree.parse(os.path.join(out, "empty", "junit.xml")).iter(
            "property")], ["no sources", "no sources"])
        with open(os.path.join(out, "broken", "results.json"), encoding="utf-8") as f:
            broken = json.load(f)["tests"][0]
        self.assertIn("does not compile: c++ -std=c++20 -O2 -I/ipclab -o greetordered greetordered.cpp",
                      broken["output"])
        self.assertIn("error:", broken["output"])
        failure = next(ElementTree.parse(os.path.join(out, "broken", "junit.xml")).iter("failure"))
        self.assertIn("error:", failure.text)
        # A check's failure: its plain cause, no path of the machine that graded.
        with open(os.path.join(out, "wrong", "junit.xml"), encoding="utf-8") as f:
            junit = f.read()
        failure = next(ElementTree.fromstring(junit).iter("failure"))
        self.assertRegex(failure.get("message"), r"^greetordered wrote .* where its contract has .*\(greetordered\.1")
        self.assertNotIn(TOP, junit)

    def test_links_at_every_slot_name_take_no_slot(self):
        # A program or a Makefile under a box's uid may write every folder
        # every uid may write: links at every slot lock's name in /run/lock
        # (in a mount namespace of this test's, /run fresh) leave the
        # machine's slots free.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("box slots are the machine's only as root")
        plant = ("import os, sys; sys.path.insert(0, sys.argv[1]); from ipclab import slots\n"
                 "for slot in range(slots.SLOTS):\n"
                 "    os.symlink('/nowhere', f'/run/lock/ipclab-box-slot-{slot}')\n"
                 "print(slots.take_slot())\n")
        status, said = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs none /run && mkdir -m 1777 /run/lock && "
                            'exec python3 -c "$0" "$1"', plant, os.path.join(TOP, "tools")])
        self.assertEqual((status, said.strip()), (0, "0"), said)


class Bundle(Scratch):
    """One row per kind of submission: every one ends with a result that
    says why. Files: {path: text, or ("link", target), or ("sparse", size)};
    None: no submission folder at all. said: in the top-level output;
    score: the common platform's (None: not gradable, no score)."""
    ROWS = [
        # case, files, arguments, said, score
        ("one folder", {"mine/greetordered.cpp": "ours"}, [], "one folder, mine", 2),
        ("nothing submitted", None, [], "Not graded: nothing was submitted", 0),
        ("only hidden files", {".DS_Store": ""}, [], "Not graded: nothing was submitted", 0),
        ("one link", {"mine": ("link", "/usr/include")}, [], "Not graded: the submission is one link (mine)", 0),
        ("too large", {"greetordered.cpp": "ours", "core": ("sparse", 65 << 20)}, [],
         "Not graded: the submission is too large: core: more than 16 MiB in all", 0),
        ("nothing compiles", {"greetordered.cpp": "int main( {\n"}, [], "does not compile: c++ -std=c++20", 0),
        ("wrong output", {"greetordered.c": WRONG}, [], "greetordered: 0 of 2 checks passed", 0),
        # No namespaces: root grades in a box of uids and rlimits; anyone
        # else cannot, and the submission is not gradable, with the reason.
        ("no namespaces", {"greetordered.cpp": "ours"}, ["NO-BOX"],
         "greetordered: 2 of 2 checks passed" if os.geteuid() == 0 else
         "Not graded: the grader could not run here: no box can be made here", 2 if os.geteuid() == 0 else None),
        ("runs out the clock", {"Makefile": "greetordered:\n\tsleep 100\n"}, ["--budget", "3"],
         "greetordered: not checked: the grader's 3 s ran out", 0),
        ("outlasts the time left", {"greetordered.c": HANG}, ["--budget", "17"],
         "the student's 1 s for all their checks ran out", 0),
        # About 9 s for the checks: a few runs end, each in 2 s, before they run out.
        ("slow in every run", {"greetordered.c": SLOW}, ["--budget", "25"],
         "greetordered is slow, not stuck: each run took", 0),
        ("prairielearn", {"greetordered.cpp": "ours"}, ["--layout", "prairielearn"], "greetordered: 2 of 2", 1),
        # A build that is not there, or lacks a test executable: not
        # gradable (a check left out would grade on fewer checks), with the
        # commands that make it from nothing: the configure step is run.
        ("nothing built", {"greetordered.cpp": "ours"}, ["BUILD", "none"],
         "Not graded: the grader could not run here: nothing is built in", None),
        ("a test executable missing", {"greetordered.cpp": "ours"}, ["BUILD", "checks_slow_test"],
         "lacks the test executable checks_slow_test (in tests/), whose tests are the checks; make it: cmake -S", None),
        # --help writes nothing, in a bundle just unzipped (ipclab beside
        # run_autograder) and where ipclab is nowhere.
        ("help, unzipped", None, ["HELP", "ipclab"], "usage: run_autograder [-h]", None),
        ("help, alone", None, ["HELP", ""], "run_autograder: grades one submission", None),
        # Plain text (no field says Markdown), and the fork failure check
        # both programs have: one JUnit test case each, named apart.
        ("prairielearn, a wrong output", {"greetordered.c": WRONG, "greetloose.cpp": "ours"},
         ["--layout", "prairielearn", "greetloose"], "greetordered: 0 of 2 checks passed", round(1 / 3, 6)),
    ]

    def submit(self, files):
        root = os.path.join(self.dir, "submission")
        for path, what in (files or {}).items():
            path = os.path.join(root, path)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if what == "ours":
                shutil.copy(os.path.join(TOP, os.path.basename(path)), path)
            elif isinstance(what, str):
                write(path, what)
            elif what[0] == "link":
                os.symlink(what[1], path)
            else:
                with open(path, "wb") as f:
                    f.truncate(what[1])

    def test_every_submission_gets_a_result_that_says_why(self):
        for case, files, argv, said, score in self.ROWS:
            with self.subTest(case):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                self.submit(files)
                env = dict(os.environ, IPCLAB_BUILD_DIR=BUILD, AUTOGRADER_ROOT=self.dir,
                           CG_JUNIT_XML_LOCATION=os.path.join(self.dir, "junit", "junit.xml"))
                if argv == ["NO-BOX"]:  # a bwrap that cannot make a namespace, first in PATH
                    write(os.path.join(self.dir, "bin", "bwrap"), "#!/bin/sh\necho no namespaces here >&2\nexit 1\n")
                    os.chmod(os.path.join(self.dir, "bin", "bwrap"), 0o755)
                    env["PATH"] = os.path.join(self.dir, "bin") + ":" + env["PATH"]
                    argv = []
                if "prairielearn" in argv:
                    argv = argv + ["--root", self.dir]
                    os.rename(os.path.join(self.dir, "submission"), os.path.join(self.dir, "student"))
                grader = os.path.join(TOP, "tools", "autograder", "run_autograder")
                if argv[:1] == ["BUILD"]:
                    env["IPCLAB_BUILD_DIR"] = self.build_lacking(argv[1])
                    argv = []
                if argv[:1] == ["HELP"]:
                    grader = self.unzipped(argv[1])
                    argv = ["--help"]
                programs = ["greetordered"] + [a for a in argv if a == "greetloose"]
                argv = [a for a in argv if a not in programs]
                r = subprocess.run([grader] + argv + QUICK + programs, env=env, capture_output=True,
                                   text=True, timeout=600)
                self.assertEqual(r.returncode, 0, r.stderr)
                path = os.path.join(self.dir, "results", "results.json")
                if argv == ["--help"]:
                    self.assertIn(said, r.stdout)
                    self.assertFalse(os.path.exists(os.path.dirname(path)), "--help wrote a result")
                    continue
                self.assertLess(os.path.getsize(path), 1000 * 1000)
                with open(path, encoding="utf-8") as f:
                    results = json.load(f)
                self.assertIn(said, results["output"] + "".join(t["output"] for t in results["tests"]), results)
                if case == "nothing built":
                    self.configure_as_told(results["output"], env["IPCLAB_BUILD_DIR"])
                failures = list(ElementTree.parse(env["CG_JUNIT_XML_LOCATION"]).iter("failure"))
                self.assertEqual(bool(failures), score not in (1, 2), case)
                cases = [(c.get("classname"), c.get("name"))
                         for c in ElementTree.parse(env["CG_JUNIT_XML_LOCATION"]).iter("testcase")]
                self.assertEqual(len(set(cases)), len(cases), cases)
                self.assertIsNone(ONE_OF_MANY.search(r.stdout), r.stdout)
                if "prairielearn" in argv:
                    points = [(t["points"], t["max_points"]) for t in results["tests"]]
                    self.assertEqual((results["gradable"], results["score"]), (True, score), results)
                    self.assertEqual(round(sum(p for p, _ in points) / sum(m for _, m in points), 6), score, results)
                    outputs = [t["output"] for t in results["tests"]]
                    self.assertEqual([o for o in outputs if MARKDOWN_ESCAPE.search(o)], [], results)
                    self.assertEqual(any(re.search(r"^  unexpected +\| ", o, re.M) for o in outputs), score < 1)
                    continue
                self.assertEqual(results.get("score"), score, results)
                self.assertEqual(results["extra_data"]["gradable"], score is not None)
                last = r.stdout.rstrip("\n").split("\n")[-1]
                self.assertEqual(json.loads(last) if score is not None else last,
                                 {"scores": {"greetordered": score}} if score is not None else last, r.stdout)
                for test in (t for t in results["tests"] if "skipped" not in t["tags"]):  # a SKIP has no status
                    self.assertEqual((test["status"], test["tags"][0], test["number"][:13]),
                                     ("passed" if test["score"] else "failed", "greetordered", "greetordered."))
                tables = [t["output"] for t in results["tests"] if t["output_format"] == "md"]
                self.assertEqual(any("| unexpected | Hello World\\!" in t for t in tables), case == "wrong output",
                                 results)

    def build_lacking(self, executable):
        """A build directory: none at all, as in a fresh clone ("none"), or
        ours without one test executable (links to the rest)."""
        build = os.path.join(self.dir, "build")
        if executable == "none":
            return build
        os.makedirs(os.path.join(build, "tests"))
        for folder in ("", "tests"):
            for name in os.listdir(os.path.join(BUILD, folder)):
                if name not in ("tests", executable):
                    os.symlink(os.path.join(BUILD, folder, name), os.path.join(build, folder, name))
        return build

    def configure_as_told(self, said, build):
        """tools/check, run by hand from elsewhere, says the same commands;
        the first of them (configuring) makes the build directory whose list
        of test executables the checker reads."""
        found = re.search(r"first: (.*?) && cmake --build ", said)
        self.assertTrue(found, said)
        status, output = run([os.path.join(TOP, "tools", "check"), "greetordered"], cwd=self.dir,
                             env=dict(os.environ, IPCLAB_BUILD_DIR=build))
        self.assertEqual(status, 2, output)
        self.assertIn(found.group(0), output)
        status, output = run(shlex.split(found.group(1)))
        self.assertEqual(status, 0, output)
        self.assertTrue(os.path.isfile(os.path.join(build, "tests", "check-executables")), output)

    def unzipped(self, beside):
        """run_autograder copied to a folder of its own, with ipclab (a link
        to this tree) named `beside` it."""
        folder = os.path.join(self.dir, "unzipped")
        os.makedirs(folder)
        shutil.copy(os.path.join(TOP, "tools", "autograder", "run_autograder"), folder)
        if beside:
            os.symlink(TOP, os.path.join(folder, beside))
        return os.path.join(folder, "run_autograder")

    def test_each_file_stays_under_a_megabyte(self):
        sys.path.insert(0, os.path.join(TOP, "tools"))
        from ipclab import platforms  # pylint: disable=import-outside-toplevel
        tests = [platforms.test_entry("pagewatch", "Pagewatch.X", "x", "FAIL", "y" * 100000, 0, 1, 0)] * 100
        path = os.path.join(self.dir, "results.json")
        platforms.write_within(path, lambda cap: platforms.as_json(platforms.common(tests, "", 0, {}, cap)))
        self.assertLess(os.path.getsize(path), 1000 * 1000)
        with open(path, encoding="utf-8") as f:
            self.assertIn("(… cut here: ", json.load(f)["tests"][-1]["output"])

    def test_the_result_is_written_after_each_program(self):
        self.submit({"greetordered.cpp": "ours", "launchcount.c": HANG})
        path = os.path.join(self.dir, "results", "results.json")
        grader = subprocess.Popen([os.path.join(TOP, "tools", "autograder", "run_autograder"), "--budget", "200"]
                                  + QUICK + ["greetordered", "launchcount"], stdout=subprocess.DEVNULL,
                                  env=dict(os.environ, IPCLAB_BUILD_DIR=BUILD, AUTOGRADER_ROOT=self.dir))
        self.addCleanup(grader.wait)
        self.addCleanup(grader.terminate)
        # launchcount never ends: until the grader is stopped, only the
        # result written after greetordered can be there.
        while not os.path.exists(path):
            self.assertIsNone(grader.poll(), "the grader ended before it wrote a result")
            time.sleep(0.1)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["score"], 2)
        grader.terminate()
        self.assertEqual(grader.wait(timeout=120), 128 + signal.SIGTERM)
        with open(path, encoding="utf-8") as f:
            results = json.load(f)
        self.assertIn("Interrupted by SIGTERM", results["output"])
        self.assertNotIn("could not run here", results["output"])  # stopped is not the grader failing
        self.assertEqual(results["score"], 2)


class Installed(Scratch):
    """The installed commands, run from another folder as a user runs them,
    on a tree installed under a scratch prefix and (as root, with dpkg) on
    the Debian package installed for real, where our box covers everything
    named ipclab under /usr: the tools show our programs they run, and a
    learner's program under check still cannot run ours."""

    # command, its arguments (DIR: a scratch folder), what its output holds
    ROWS = [
        ("check", ["--checks", "*terminal*", "launchcount"], "in all          1 of   1 check passed"),
        # 20 runs, each with a greeting: none ended without starting.
        ("outcomes", ["greetloose", "20"], "greetloose: 20 runs on"),
        ("trace", ["greetordered"], 'write(1, "Hello, ") = 7'),
        ("tour", ["--only", "greetloose", "--runs", "10", "--diagrams", "DIR"], "greetloose: DIR/greetloose.mmd"),
    ] + [(tool, ["--help"], f"usage: ipclab-{tool} ") for tool in ("check", "outcomes", "trace", "tour", "predict")]

    def run_installed(self, prefix):
        env = {k: v for k, v in os.environ.items() if not k.startswith("IPCLAB_")}
        elsewhere = tempfile.mkdtemp(prefix="elsewhere.", dir=self.dir)
        for tool, argv, said in self.ROWS:
            with self.subTest(tool=tool, argv=argv):
                folder = tempfile.mkdtemp(prefix="diagrams.", dir=self.dir)
                argv = [folder if a == "DIR" else a for a in argv]
                status, out = run([os.path.join(prefix, "bin", "ipclab-" + tool)] + argv, cwd=elsewhere, env=env)
                self.assertEqual(status, 0, out)
                self.assertIn(said.replace("DIR", folder), out)
                # Said as installed: no path of a clone (tools/trace, ./tour, build/).
                self.assertNotRegex(out, r"(?<![\w/.-])(tools/|\./tour\b|build/)")
                if tool in ("outcomes", "tour") and argv != ["--help"]:  # histograms of greetings, none failed
                    # Either order: which one a loaded machine gives is chance.
                    self.assertRegex(out, r'"(Hello, World!\\n|World!\\nHello, )"')
                    self.assertNotIn("ended with status", out)
        # A learner's program that runs our installed one in its place is
        # not let see it: the check fails.
        learner = os.path.join(self.dir, "learner")
        write(os.path.join(learner, "ours.c"), '#include <unistd.h>\nint main(void) { execl("%s", "greetordered", '
              '(char *)0); return 127; }\n' % os.path.join(prefix, "libexec", "ipclab", "greetordered"))
        status, out = run(["cc", "-o", os.path.join(learner, "greetordered"), os.path.join(learner, "ours.c")])
        self.assertEqual(status, 0, out)
        status, out = run([os.path.join(prefix, "bin", "ipclab-check"), "--programs", learner, "--checks", "*in order*",
                           "greetordered"], cwd=elsewhere, env=env)
        self.assertEqual(status, 1, out)

    def test_installed_under_a_prefix_runs_from_elsewhere(self):
        prefix = os.path.join(self.dir, "prefix")
        status, said = run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.assertEqual(status, 0, said)
        self.run_installed(prefix)
        env = {k: v for k, v in os.environ.items() if not k.startswith("IPCLAB_")}
        # A few runs a histogram: the installed paths are the point, not the spread.
        status, said = run([os.path.join(prefix, "bin", "ipclab-tour"), "--quick", "--runs", "10"], cwd=self.dir,
                           env=env)
        self.assertEqual(status, 0, said)
        self.assertIn(os.path.join(prefix, "libexec", "ipclab", "launchcount") + " | cat\n", said)
        self.assertIn(" launchcount.cpp\n", said)  # wc's counts of the source it was given
        self.assertNotIn("not built", said)

    def test_the_debian_package_installed_runs_from_elsewhere(self):
        package = self.debian_package()
        fields = dict(line.split(": ", 1) for line in run(["dpkg-deb", "-f", package, "Depends", "Recommends"])[1]
                      .splitlines())
        depends, recommends = ([p.strip() for p in fields.get(f, "").split(",") if p.strip()]
                               for f in ("Depends", "Recommends"))
        with open(os.path.join(TOP, "tools", "dependencies.tsv"), encoding="utf-8") as f:
            rows = [line.split("\t") for line in f if re.match(r"[a-z]", line)]
        self.assertEqual((sorted(p for p in depends if p not in ("libc6", "libstdc++6", "gcc")), sorted(recommends)),
                         (sorted(r[0] for r in rows if r[2] == "depends"),
                          sorted(r[0] for r in rows if r[2] == "recommends")))
        if os.geteuid() != 0:
            self.skip("installing the Debian package needs root; the install under a prefix ran")
        if run(["dpkg-query", "-W", "-f", "${Status}", "ipclab"])[1].startswith("install ok"):
            self.skip("ipclab is installed on this machine already: it is neither replaced nor removed")
        status, said = run(["dpkg", "-i", package])
        self.addCleanup(run, ["dpkg", "-r", "ipclab"])
        self.assertEqual(status, 0, said)
        self.run_installed("/usr")

    def debian_package(self):
        """The Debian package of the build under test, made by cpack."""
        for tool in ("cpack", "dpkg", "dpkg-deb", "dpkg-query"):
            if shutil.which(tool) is None:
                self.skip(f"{tool} is not installed: no Debian package here; the install under a prefix ran")
        status, said = run(["cpack", "-G", "DEB", "-B", os.path.join(self.dir, "package")], cwd=BUILD)
        self.assertEqual(status, 0, said)
        found = [n for n in os.listdir(os.path.join(self.dir, "package")) if n.endswith(".deb")]
        self.assertEqual(len(found), 1, said)
        return os.path.join(self.dir, "package", found[0])

    def skip(self, reason):
        """Skips, saying why in CTest's summary too (tests/helper/skipped_reasons.py)."""
        where = os.environ.get("IPCLAB_SKIPPED_DIR")
        if where:
            os.makedirs(where, exist_ok=True)
            with open(os.path.join(where, "Class.install"), "w", encoding="utf-8") as f:
                f.write(f"Class.install (the Debian package installed)\n{reason}\n")
        self.skipTest(reason)


def main():
    cases = {"class": ClassFolder, "bundle": Bundle, "install": Installed}
    group = sys.argv[1] if len(sys.argv) > 1 else ""
    if group not in cases:
        sys.exit("usage: class_test.py class|bundle|install [unittest options]")
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[2:], defaultTest=cases[group].__name__, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
