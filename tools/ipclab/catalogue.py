"""The programs, and the checks that hold each to its contract.

tools/catalogue.tsv lists the programs in teaching order with what staging
each needs; tools/contracts.tsv maps each check (a GoogleTest name pattern)
to the contract lines it enforces, and so to the programs it checks: a line
owned by a program checks that program; a line owned by * checks every
program whose contract lines it cites."""
import collections
import fnmatch
import os
import re

from . import paths

Program = collections.namedtuple("Program", "name title runs partners settings")
ContractLine = collections.namedtuple("ContractLine", "number pattern owner ids")


class CatalogueError(Exception):
    pass


def _rows(name, fields):
    path = os.path.join(paths.TOOLS, name)
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().splitlines(), 1):
            if not line.strip() or line.startswith("#"):
                continue
            row = line.split("\t")
            if len(row) != fields:
                raise CatalogueError(f"tools/{name}:{number}: {len(row)} fields, not {fields} separated by tabs")
            yield number, row


def _read_programs():
    programs = []
    for _, (name, title, runs, partners, settings) in _rows("catalogue.tsv", 5):
        pairs = [] if settings == "-" else [s.split("=", 1) for s in settings.split(",")]
        programs.append(Program(name, title, "" if runs == "-" else runs,
                                [] if partners == "-" else partners.split(","), dict(pairs)))
    return programs


PROGRAMS = _read_programs()
NAMES = [p.name for p in PROGRAMS]
BY_NAME = {p.name: p for p in PROGRAMS}
# Programs that make System V segments (their catalogue entry names a key).
SEGMENTS = {p.name for p in PROGRAMS if "key" in p.settings}


def contract_map():
    """tools/contracts.tsv's lines, in order."""
    return [ContractLine(number, pattern, owner, ids.split(","))
            for number, (pattern, owner, ids) in _rows("contracts.tsv", 3)]


def lines_checking(program, mapping=None):
    """The lines of the map that check `program`."""
    return [line for line in (mapping or contract_map())
            if line.owner == program or (line.owner == "*" and any(i.startswith(program + ".") for i in line.ids))]


def checks_of(program, mapping=None):
    """The GoogleTest name patterns of the checks of `program`."""
    return [line.pattern for line in lines_checking(program, mapping)]


def contract_ids(program, test, mapping=None):
    """The contract lines of `program` that `test` enforces, in the map's order."""
    ids = []
    for line in lines_checking(program, mapping):
        if fnmatch.fnmatchcase(test, line.pattern):
            ids += [i for i in line.ids if i.startswith(program + ".") and i not in ids]
    return ids


# The checks of a failure's report (its message, status and silence on
# standard output), by their test names; every other check is a trace.
ROBUSTNESS = re.compile(r"(Fail|Error|Report|Refuse|Stale)")


def kind_of(test):
    return "robustness" if ROBUSTNESS.search(test) else "trace"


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
