#!/usr/bin/python3
"""Keeps the contracts, the checks and the map between them in step:

- every test of a suite that tools/contracts.tsv names (in the built test
  executables' lists) has a line there, so that tools/check runs it as a
  check, and every line of the map names a check that exists;
- every contract line the map cites is defined in CONTRACTS.md, in its
  program's section, and each section numbers its lines 1, 2, 3 ...;
- each program's page (docs/programs/) and each "Write your own" exercise
  of EXERCISES.md links to the program's contract, and the README to each
  page; every relative link and anchor of every Markdown file leads
  somewhere;
- the README's install line names what tools/dependencies.tsv says building
  and running need.

    python3 tests/tools/contracts_test.py [unittest options]

The build directory is $IPCLAB_BUILD_DIR (default build/).
"""

import fnmatch
import functools
import glob
import os
import re
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
BUILD = os.environ.get("IPCLAB_BUILD_DIR", os.path.join(TOP, "build"))


sys.path.insert(0, os.path.join(TOP, "tools"))
sys.dont_write_bytecode = True
from ipclab import catalogue, runner  # noqa: E402  pylint: disable=wrong-import-position


def suite(name):
    """A test's or pattern's suite: Segduet for Segduet.X, Parley for Parley/Exchange.X/pipe."""
    return name.split(".")[0].split("/")[0]


@functools.lru_cache(maxsize=None)
def all_tests():
    executables = sorted(glob.glob(os.path.join(BUILD, "tests", "*_test")))
    if not executables:
        raise unittest.SkipTest(f"no test executables in {BUILD}/tests: build first")
    # Once each: an older build may still hold an executable whose tests
    # moved to another.
    return list(dict.fromkeys(t for e in executables for t in runner.list_tests(e)))


@functools.lru_cache(maxsize=None)
def checks():
    """{program: [test name, ...]}: what tools/check runs for each program."""
    tests = all_tests()
    return {p: [t for t in tests if any(fnmatch.fnmatchcase(t.lower(), q.lower()) for q in catalogue.checks_of(p))]
            for p in catalogue.NAMES}


def read(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return f.read()


@functools.lru_cache(maxsize=None)
def mapping():
    """The map's lines as (line number, pattern, program, [ids])."""
    rows = []
    for number, line in enumerate(read("tools/contracts.tsv").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 3:
            raise AssertionError(f"tools/contracts.tsv:{number}: {len(fields)} fields, not 3 separated by tabs")
        rows.append((number, fields[0], fields[1], fields[2].split(",")))
    return rows


def sections(text, heading):
    """{name: body} for each heading matched by `heading` (one group: the name)."""
    parts = re.split(heading, text)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts), 2)}


@functools.lru_cache(maxsize=None)
def contract_lines():
    """{program: [ids in order of appearance]} from CONTRACTS.md."""
    return {name: re.findall(r"(?m)^- \*\*([a-z]+\.[0-9]+)\*\*", body)
            for name, body in sections(read("CONTRACTS.md"), r"(?m)^## ([a-z]+)\n").items()}


@functools.lru_cache(maxsize=None)
def contract_text():
    """{id: the line's text, its whitespace made single spaces} from CONTRACTS.md."""
    found = re.findall(r"(?ms)^- \*\*([a-z]+\.[0-9]+)\*\* (.*?)(?=^- \*\*|^#|\Z)", read("CONTRACTS.md"))
    return {i: " ".join(text.split()) for i, text in found}


# The cases a check puts a program through that its contract must name, so
# that a learner who reads only the contract meets no case it leaves out:
# (check pattern, the contract lines the map cites for it, words each holds).
NAMED_CASES = [
    ("WriteError.*", ["greetordered.5", "nudgegreet.8", "launchfault.6"],
     ["/dev/full", "closed", "terminal opened for reading only", "ferror"]),
    ("WriteError.*", ["copysplit.6", "greetloose.6"], ["/dev/full", "closed"]),
    ("SegmentErrors.FailedWriteIsReportedByBothProcesses", ["segduet.14", "segrace.14"], ["/dev/full", "closed"]),
    ("SegmentErrors.UnusableSegmentIsReportedByBothProcesses", ["segduet.10", "segrace.10"],
     ["too small", "nobody may use", "shmget"]),
]


class Contracts(unittest.TestCase):
    longMessage = False  # our messages say it all; no reprs of whole files

    def test_every_program_has_its_lines_numbered_in_order(self):
        lines = contract_lines()
        for program in catalogue.NAMES:
            self.assertTrue(program in lines, f"CONTRACTS.md has no section '## {program}'")
            expected = [f"{program}.{n}" for n in range(1, len(lines[program]) + 1)]
            self.assertTrue(lines[program], f"CONTRACTS.md: {program} has no numbered lines")
            self.assertEqual(lines[program], expected, f"CONTRACTS.md: {program}'s lines are not numbered 1, 2, 3 ...")

    def test_a_program_of_the_catalogue_has_every_piece(self):
        # A line of tools/catalogue.tsv is a program only with all of its
        # pieces: each one missing is named at once, not when the tour or a
        # learner meets it.
        tour = read("tour")
        exercises = sections(read("EXERCISES.md"), r"(?m)^## [0-9]+\. ([a-z]+)\n")
        try:
            checked = {p: tests for p, tests in checks().items()}
        except unittest.SkipTest:
            checked = None  # not built: the pieces a build makes are not judged
        missing = {}
        for program in catalogue.NAMES:
            pieces = {
                f"its source {program}.cpp": os.path.exists(os.path.join(TOP, program + ".cpp")),
                f"a section '## {program}' of numbered lines in CONTRACTS.md": bool(contract_lines().get(program)),
                "lines in tools/contracts.tsv": bool(catalogue.checks_of(program)),
                f"its page docs/programs/{program}.md": os.path.exists(
                    os.path.join(TOP, "docs", "programs", program + ".md")),
                "an exercise in EXERCISES.md": program in exercises,
                f"a tour section (section_{program})": f"\nsection_{program}() {{" in tour,
            }
            if checked is not None:
                pieces["a check in a check executable (tests/checks/)"] = bool(checked.get(program))
            if [piece for piece, there in pieces.items() if not there]:
                missing[program] = [piece for piece, there in pieces.items() if not there]
        self.assertEqual(missing, {}, "programs of tools/catalogue.tsv without all their pieces:\n" + "\n".join(
            f"  {program} lacks " + "; ".join(pieces) for program, pieces in missing.items()))

    def test_every_test_of_a_checked_suite_is_mapped(self):
        # The checks of a program are the map's lines: a new test in one of
        # the suites the map names is run as a check only once it has its line.
        suites = {suite(pattern) for _, pattern, _, _ in mapping()}
        unmapped = [t for t in all_tests() if suite(t) in suites
                    and not any(fnmatch.fnmatchcase(t, pattern) for _, pattern, _, _ in mapping())]
        self.assertEqual(unmapped, [], "tests with no line in tools/contracts.tsv citing their program's "
                         "contract: " + ", ".join(unmapped))

    def test_every_map_line_names_a_check_and_cites_lines_that_exist(self):
        defined = {i for ids in contract_lines().values() for i in ids}
        for number, pattern, owner, ids in mapping():
            where = f"tools/contracts.tsv:{number}"
            programs = list(checks()) if owner == "*" else [owner]
            self.assertTrue(owner == "*" or owner in checks(), f"{where}: '{owner}' is not one of the programs")
            self.assertTrue(any(fnmatch.fnmatchcase(t, pattern) for p in programs for t in checks()[p]),
                            f"{where}: '{pattern}' matches no check of {owner}")
            for i in ids:
                self.assertTrue(i in defined, f"{where}: {i} is not a line of CONTRACTS.md")
                self.assertTrue(owner == "*" or i.startswith(owner + "."),
                                f"{where}: {i} is not a line of {owner}'s contract")

    def test_every_case_a_check_makes_is_named_in_its_contract(self):
        for pattern, ids, words in NAMED_CASES:
            cited = {i for _, p, _, cites in mapping() if p == pattern for i in cites}
            for i in ids:
                self.assertIn(i, cited, f"tools/contracts.tsv: {pattern} does not cite {i}")
                missing = [w for w in words if w not in contract_text().get(i, "")]
                self.assertEqual(missing, [], f"CONTRACTS.md: {i} does not name what {pattern} does: "
                                 + ", ".join(missing))

    def test_each_programs_page_and_exercise_link_its_contract(self):
        exercises = sections(read("EXERCISES.md"), r"(?m)^## [0-9]+\. ([a-z]+)\n")
        for program in catalogue.NAMES:
            page = f"docs/programs/{program}.md"
            self.assertTrue(os.path.exists(os.path.join(TOP, page)), f"{page}: no page for {program}")
            self.assertTrue(f"(../../CONTRACTS.md#{program})" in read(page), f"{page} does not link its contract")
            self.assertTrue(f"(docs/programs/{program}.md)" in read("README.md"), f"README.md does not link {page}")
            link = f"(CONTRACTS.md#{program})"
            own = re.search(r"\*Write your own\*(?:[^\n]|\n(?![0-9]+\. |## ))*", exercises.get(program, ""))
            self.assertTrue(own and link in own.group(0),
                            f"EXERCISES.md: {program}'s 'Write your own' does not link {link}")

    def test_every_relative_link_and_anchor_resolves(self):
        def slug(heading):
            return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")

        def anchors(path):
            text = re.sub(r"(?ms)^```.*?^```", "", read(path))
            return {slug(h) for h in re.findall(r"(?m)^#+ (.*)$", text)}
        broken = []
        pages = [f for f in glob.glob(os.path.join(TOP, "**", "*.md"), recursive=True)
                 if "/build/" not in f and "/node_modules/" not in f]
        for page in pages:
            where = os.path.relpath(page, TOP)
            text = re.sub(r"(?ms)^```.*?^```", "", read(where))
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                file = os.path.normpath(os.path.join(os.path.dirname(where), path)) if path else where
                if not os.path.exists(os.path.join(TOP, file)):
                    broken.append(f"{where}: {target}: no such file")
                elif anchor and file.endswith(".md") and anchor not in anchors(file):
                    broken.append(f"{where}: {target}: no such heading")
        self.assertEqual(broken, [], "links that lead nowhere:\n" + "\n".join(broken))

    def test_counts_the_pages_give_are_the_real_ones(self):
        # A count a page states as fact is checked here; one from a single
        # run says "for example, on one machine".
        stated = re.search(r"programs \(([0-9]+) checks", read("docs/teaching.md"))
        self.assertTrue(stated, "docs/teaching.md no longer says how many checks a student's programs have")
        self.assertEqual(int(stated.group(1)), sum(len(tests) for tests in checks().values()),
                         "docs/teaching.md: the count of checks is not the checker's")

    def test_the_catalogues_settings_are_the_sources_own(self):
        # The tour and tools/trace stage each run from the catalogue; the
        # programs keep their own constants, which the catalogue must repeat.
        settings = {p.name: p.settings for p in catalogue.PROGRAMS}
        self.assertIn(f'"{settings["fetchlist"]["url"]}"', read("fetchlist.cpp"))
        for name in ("segduet", "segrace"):
            self.assertIn(f"greeting_key = {settings[name]['key']};", read(f"{name}.cpp"))
        self.assertIn(f"exchange_key = {settings['parleyhand']['key']};", read("peers/exchange.hpp"))

    def test_readme_install_line_is_the_dependency_list(self):
        needed = [line.split("\t")[0] for line in read("tools/dependencies.tsv").splitlines()
                  if re.match(r"[a-z]", line) and set(line.split("\t")[1].split(",")) & {"build", "run"}]
        commands = re.findall(r"(?m)^sudo apt-get install (.*)$", read("README.md"))
        self.assertTrue(commands, "README.md has no 'sudo apt-get install' line")
        self.assertEqual(sorted(commands[0].split()), sorted(needed),
                         "README.md's install line is not tools/dependencies.tsv's build and run packages")

    def test_what_runs_need_the_debian_package_brings(self):
        # The installed commands start these (fetchlist and its check need
        # git): the package depends on each, or at least recommends it.
        rows = [line.split("\t") for line in read("tools/dependencies.tsv").splitlines() if re.match(r"[a-z]", line)]
        self.assertEqual([r[0] for r in rows if "run" in r[1].split(",") and r[2] not in ("depends", "recommends")],
                         [], "tools/dependencies.tsv: needed at run time, but not in the Debian package")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
