"""The questions of a variant, and answers checked against its key.

Every question is a choice of any number of options, labelled a, b, c...:
the right answer is exactly the set of options the real runs can give. The
options are the key's own outcomes and the outcomes of the same program
under a belief learners hold (model.MISTAKES: the buffer is not copied by
fork, stdout is not buffered, exec writes the buffer first, a private
mapping never sees another's change, a signal waits until the receiver is
ready, one side always runs first), and the other way of running it:
the mistakes a learner makes, not random text.

An answer sheet is text, one line a question, `NUMBER: LABELS`, the labels
separated by spaces or commas (`2: a c`), or `NUMBER: -` for none; blank
lines and lines starting with # are passed over. A question left out is
unanswered (wrong)."""
import re

from .draw import Draw
from .model import HANG, MISTAKES, Model

MAX_OPTIONS = 6
LABELS = "abcdefgh"
HOW = {"pipe": "through a pipe (`./program | cat`)", "terminal": "on a terminal (`./program`)"}


class BadAnswers(Exception):
    """An answer sheet not in the form above; the message names the line."""


def status_text(status):
    return "it never ends" if status is HANG else f"{status}"


def mistaken(variant, mode):
    """The outcomes each belief in MISTAKES predicts, in that order, then
    those of the programs the variant may be misread as."""
    found = []
    for mistake in MISTAKES:
        found += Model(variant.code, variant.shm, variant.file, mistakes=[mistake]).outcomes(mode)
    for code in variant.misread:
        found += Model(code, variant.shm, variant.file).outcomes(mode)
    return found


def choose(draw, right, wrong):
    """Options: every right one, then wrong ones (first come first) up to
    MAX_OPTIONS, shuffled by `draw`; and the labels of the right ones."""
    options = list(dict.fromkeys(right))
    for w in dict.fromkeys(wrong):
        if len(options) >= max(MAX_OPTIONS, len(right) + 1):
            break
        if w not in options:
            options.append(w)
    options = draw.shuffled(sorted(options, key=repr))
    correct = [LABELS[i] for i, o in enumerate(options) if o in right]
    return options, correct


def near_misses(outputs):
    """Outputs a learner may take for these: each with its lines in the
    other order, with its last line twice, without its last line."""
    found = []
    for text in outputs:
        lines = text.splitlines(keepends=True)
        found += ["".join(reversed(lines)), text + (lines[-1] if lines else ""), "".join(lines[:-1])]
    return [t for t in found if t]


def lines_of(text):
    return text.count("\n")


def make(variant, key, seed):
    """The questions: a list of dicts with `text`, `mode` (or None),
    `kind`, `options` (texts shown) and `answer` (labels)."""
    draw = Draw(f"questions:{variant.family}:{seed}")
    questions = []
    wrong = {mode: mistaken(variant, mode) for mode in ("pipe", "terminal")}
    pipe_right = [o["stdout"] for o in key["pipe"]["outcomes"]]
    counts = sorted({lines_of(t) for t in pipe_right})
    near = [c + d for c in counts for d in (1, -1, 2)] + [lines_of(o[0]) for o in wrong["pipe"]]
    options, correct = choose(draw, counts, [n for n in near if n >= 0])
    questions.append({"kind": "lines", "mode": "pipe", "text": f"Run {HOW['pipe']}: how many lines (newline "
                      "characters) can its standard output hold? Choose every number that can come.",
                      "options": [str(o) for o in options], "answer": correct})
    for mode in ("pipe", "terminal"):
        right = [o["stdout"] for o in key[mode]["outcomes"]]
        other = [o["stdout"] for o in key["terminal" if mode == "pipe" else "pipe"]["outcomes"]]
        options, correct = choose(draw, right, [o[0] for o in wrong[mode]] + other + near_misses(right))
        questions.append({"kind": "output", "mode": mode, "text": f"Run {HOW[mode]}: which of these can be its "
                          "whole standard output? Choose every one that can come.",
                          "options": options, "answer": correct})
    right = [o["status"] for o in key["pipe"]["outcomes"]]
    statuses = [o[1] for o in wrong["pipe"]] + [0, 1, HANG] + [s + 1 for s in right if s is not HANG]
    options, correct = choose(draw, right, statuses)
    questions.append({"kind": "status", "mode": "pipe", "text": f"Run {HOW['pipe']}: with which exit status "
                      "can it end? Choose every one that can come.",
                      "options": [status_text(o) for o in options], "answer": correct})
    if variant.left:
        right = [o["left"] for o in key["pipe"]["outcomes"] if o["status"] is not HANG]
        guesses = [o[2] for o in wrong["pipe"]] + ["segments: 0", "segments: 1", "segments: 2"]
        if variant.file is not None:
            guesses = [o[2] for o in wrong["pipe"]] + ["file: " + variant.file]
        options, correct = choose(draw, right, [g for g in guesses if g.split(":")[0] == right[0].split(":")[0]])
        questions.append({"kind": "left", "mode": "pipe", "text": variant.left + " Choose every one that can be.",
                          "options": [o.split(": ", 1)[1] for o in options], "answer": correct})
    return questions


def read_answers(text, questions):
    """{question number: set of labels} from an answer sheet's text."""
    answers = {}
    for at, line in enumerate(text.split("\n"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r"([0-9]{1,3})\s*[:.)]\s*(.*)", line)
        if m is None:
            raise BadAnswers(f"line {at}: not 'NUMBER: LABELS' (e.g. '2: a c', or '2: -' for none)")
        number, given = int(m.group(1)), m.group(2).strip()
        if not 1 <= number <= len(questions):
            raise BadAnswers(f"line {at}: there is no question {number} (questions 1 to {len(questions)})")
        if number in answers:
            raise BadAnswers(f"line {at}: question {number} is answered twice")
        labels = set() if given == "-" else set(re.split(r"[\s,]+", given.lower())) - {""}
        allowed = set(LABELS[:len(questions[number - 1]["options"])])
        if not labels and given != "-" or labels - allowed:
            raise BadAnswers(f"line {at}: question {number} takes labels from "
                             f"{', '.join(sorted(allowed))} (or '-' for none), not '{given}'")
        answers[number] = labels
    return answers


def score(questions, answers):
    """One dict a question: number, right (bool), given, wanted."""
    marks = []
    for number, q in enumerate(questions, 1):
        given = answers.get(number)
        marks.append({"number": number, "right": given is not None and given == set(q["answer"]),
                      "given": sorted(given) if given is not None else None, "wanted": list(q["answer"])})
    return marks
