"""tools/predict: predict, then run. A small C program of processes, signals,
a segment, exec or a mapping, fresh for each learner, with questions on
what it prints; the answers are what real runs of it, in the box, gave.

  tools/predict new --family FAMILY [--seed N | --course KEY --learner ID --exercise N]
                    [--json] [--reveal] [--out FILE]
  tools/predict answer --family FAMILY (--seed N | --course KEY --learner ID --exercise N) SHEET
  tools/predict class --roster FILE --out DIR --course KEY [--family FAMILY] [--exercise N]
                      [--answers DIR] [--jobs N]

new prints the program and its questions (--out FILE writes them there
instead, as Markdown); --json prints an object with `program`, `questions`
(each with its `text` and `options`) and, with --reveal, `key`: for
`pipe` and `terminal`, `outputs` (every possible standard output, exact),
`outcomes` (each with its exit status, what is left, and how many of the
real runs gave it) and `runs`. --reveal without --json adds the answers
and the key to the text. Without --seed, a seed is drawn and printed.

A variant is the same on any machine for the same family and seed, or the
same course key, learner id and exercise number (the seed is a SHA-256 of
the three). Before a variant is shown it is verified: compiled with
cc -Wall -Wextra -Werror and run in the box (tools/ipclab/box.py) through
a pipe and on a terminal, each side held first at every fork by the fork
holder, free and shaken, until every outcome of its model has come and
none other has (a few seconds). A variant whose runs disagree with its
model is never shown: that is an error of the generator, reported as
such (status 1). Verified variants are kept in ~/.cache/ipclab/predict/,
so `answer` checks a sheet at once.

answer checks an answer sheet (a file, or - for standard input): one line
a question, `NUMBER: LABELS` (`2: a c`, `3: -` for none). It prints the
score, and for each wrong answer the real runs that contradict it.

class makes, from a roster (CSV, the learner id in the first column; a
first row naming that column is passed over), one variant per learner:
handouts (Markdown and a printable HTML page), the teacher's key, a
PrairieLearn question folder, and with --answers DIR (DIR/NAME.txt per
learner) grades.csv and per learner results.json and junit.xml. Nothing
is left half-written: DIR is made beside itself and renamed into place.

Families:
{families}

Exit status: 0 done (whatever the score), 1 a variant could not be
verified, 2 bad usage or input (an unknown family, a bad roster row or
answer sheet: the message names it). INT, TERM and HUP end every run and
remove what was being made.
"""
import argparse
import json
import os
import signal
import sys

from .. import paths, processes
from . import families, issue, questions, render, verify
from .draw import MAX_SEED, seed_of
from ..errors import Interrupted


class Usage(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(f"{self.prog}: {message}")


def seed_value(text):
    if not text.isdigit() or len(text) > 18:
        raise argparse.ArgumentTypeError(f"a seed is a whole number from 0 to {MAX_SEED - 1}, not '{text}'")
    return int(text)


def manual():
    listed = "\n".join(f"  {name:<9} {lesson}" for name, lesson in families.LESSONS.items())
    return paths.named(__doc__.format(families=listed))


def parser():
    p = Parser(prog=paths.command("predict"), description=manual(),
               formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = p.add_subparsers(dest="command", required=True, parser_class=Parser)
    for name in ("new", "answer"):
        c = commands.add_parser(name, description=manual(), formatter_class=argparse.RawDescriptionHelpFormatter)
        c.add_argument("--family", required=True, metavar="FAMILY", help=", ".join(families.FAMILIES))
        c.add_argument("--seed", type=seed_value)
        c.add_argument("--course", metavar="KEY")
        c.add_argument("--learner", metavar="ID")
        c.add_argument("--exercise", type=int, default=1, metavar="N")
        if name == "new":
            c.add_argument("--json", action="store_true")
            c.add_argument("--reveal", action="store_true")
            c.add_argument("--out", metavar="FILE")
        else:
            c.add_argument("sheet", metavar="SHEET")
    c = commands.add_parser("class", description=manual(), formatter_class=argparse.RawDescriptionHelpFormatter)
    c.add_argument("--roster", required=True, metavar="FILE")
    c.add_argument("--out", required=True, metavar="DIR")
    c.add_argument("--course", required=True, metavar="KEY")
    c.add_argument("--family", default="forks", metavar="FAMILY", help=", ".join(families.FAMILIES))
    c.add_argument("--exercise", type=int, default=1, metavar="N")
    c.add_argument("--answers", metavar="DIR")
    c.add_argument("--jobs", type=int, default=2, metavar="N")
    return p


def printable(text, what):
    if not text or not text.isprintable() or any(0xDC80 <= ord(c) <= 0xDCFF for c in text):
        raise Usage(f"{what} must be printable text (no control characters, UTF-8), not {text!r}")
    return text


def chosen_seed(options):
    """The seed asked for, or drawn from course, learner and exercise, or
    at random (said)."""
    given = [options.get("course"), options.get("learner")]
    if options.get("seed") is not None:
        if any(g is not None for g in given):
            raise Usage("--seed does not go with --course and --learner")
        return options["seed"]
    if all(g is not None for g in given):
        return seed_of(printable(given[0], "--course"), printable(given[1], "--learner"), options["exercise"])
    if any(g is not None for g in given):
        raise Usage("--course and --learner go together")
    return int.from_bytes(os.urandom(8), "big") % MAX_SEED


def known_family(name):
    if name not in families.FAMILIES:
        raise Usage(f"no family named '{name}' (families: {', '.join(families.FAMILIES)})")
    return name


def new(options):
    family = known_family(options["family"])
    random_seed = options.get("seed") is None and options.get("course") is None
    seed = chosen_seed(options)
    record = issue.get(family, seed)
    if options["json"]:
        shown = {"id": record["id"], "family": family, "seed": seed, "program": record["program"],
                 "questions": [{"number": n, "text": q["text"], "kind": q["kind"], "mode": q["mode"],
                                "options": [{"label": label, "text": o} for label, o in zip("abcdefgh", q["options"])]}
                               for n, q in enumerate(record["questions"], 1)]}
        if options["reveal"]:
            for q, full in zip(shown["questions"], record["questions"]):
                q["answer"] = full["answer"]
            shown["key"] = record["key"]
            shown["verification"] = {"runs": record["runs"], "seconds": record["seconds"]}
        text = json.dumps(shown, ensure_ascii=False, indent=1) + "\n"
    else:
        text = render.markdown(record) + (render.key_markdown(record) if options["reveal"] else "")
    if options["out"]:
        issue.write_text(options["out"], text)
        sys.stdout.write(f"{record['id']}: written to {options['out']}\n")
    else:
        sys.stdout.write(text)
    if random_seed:
        sys.stderr.write(f"predict: seed {seed} ({paths.command('predict')} new --family {family} "
                         f"--seed {seed} gives it again)\n")
    return 0


def answer(options):
    family = known_family(options["family"])
    if options.get("seed") is None and options.get("course") is None:
        raise Usage("answer needs the variant's --seed, or --course, --learner and --exercise")
    seed = chosen_seed(options)
    record = issue.get(family, seed)
    try:
        if options["sheet"] == "-":
            text = sys.stdin.read()
        else:
            with open(options["sheet"], encoding="utf-8") as f:
                text = f.read(1 << 16)
    except (OSError, UnicodeDecodeError) as e:
        raise Usage(f"{options['sheet']}: {getattr(e, 'strerror', None) or 'not UTF-8 text'}") from None
    try:
        answers = questions.read_answers(text, record["questions"])
    except questions.BadAnswers as e:
        raise Usage(f"{options['sheet']}: {e}") from None
    sys.stdout.write(render.feedback(record, questions.score(record["questions"], answers)))
    return 0


def make_class(options):
    from . import classes  # the platforms' writers: only a class needs them (an answer is checked at once)
    known_family(options["family"])
    printable(options["course"], "--course")
    if not 1 <= options["jobs"] <= 16:
        raise Usage("--jobs takes a number from 1 to 16")
    try:
        classes.make_class(options, lambda line: print(line, flush=True))
    except classes.BadRoster as e:
        raise Usage(str(e)) from None
    return 0


def main(argv):
    for sig in processes.ENDING_SIGNALS:
        signal.signal(sig, processes.interrupted_once)
    try:
        options = vars(parser().parse_args(argv))
        return {"new": new, "answer": answer, "class": make_class}[options["command"]](options)
    except Usage as e:
        said = str(e)
        sys.stderr.write(f"{said if said.startswith(paths.command('predict')) else 'predict: ' + said}\n")
        return 2
    except issue.Unknown as e:
        sys.stderr.write(f"predict: {e}\n")
        return 2
    except verify.Disagree as e:
        sys.stderr.write(f"predict: the real runs of this variant disagree with its model, so it is not "
                         f"issued (a fault of the generator, not yours): {e}\n")
        return 1
    except verify.Failed as e:
        sys.stderr.write(f"predict: the variant cannot be verified here: {e}\n")
        return 1
    except Interrupted as e:
        verify.STOP.set()
        signal.signal(e.signum, signal.SIG_DFL)
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
