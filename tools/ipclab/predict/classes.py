"""A class from a roster: a verified variant per learner, drawn from the
course key, the learner's id and the exercise number.

OUT gets, made whole in a folder beside it and renamed into place:

  handouts/NAME.md, NAME.html   each learner's exercise (no key)
  key.json, key.md              the teacher's key: every learner's variant,
                                the right labels and every outcome with
                                its runs
  prairielearn/predict-FAMILY/  a PrairieLearn question: info.json,
                                question.html, server.py (generate picks
                                a variant of pool.json, the class's
                                verified ones; grade gives a point a
                                question) and pool.json
  with --answers DIR (DIR/NAME.txt, answer sheets):
  grades.csv                    one row a learner: each question 1 or 0,
                                score, max_score, and why a sheet was not
                                read
  results/NAME/results.json, junit.xml   as tools/check's class mode
                                writes them (tools/ipclab/platforms.py)

NAME is the learner's id where it is a plain file name, else the id with
every other character as _ and a short hash of the id after it. Made again
into the same OUT (to grade the sheets), a class keeps each learner's
variant as its key.json has it: the questions the handouts showed."""
import concurrent.futures
import csv
import hashlib
import json
import os
import re
import shutil
import tempfile
import uuid
from xml.etree import ElementTree

from .. import platforms
from ..text import csv_cell
from . import families, issue, questions, render, verify
from .draw import seed_of

HEADER_WORDS = {"id", "learner", "learner_id", "student", "student_id", "login", "user", "username", "name"}
MAX_ID = 100
MAX_LEARNERS = 2000


class BadRoster(Exception):
    """A roster that cannot be used; the message names the line."""


def read_roster(path):
    """The learners' ids, in the roster's order."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise BadRoster(f"{path}: {e.strerror}") from None
    text = data.decode("utf-8", "surrogateescape")
    ids, seen = [], {}
    reader = csv.reader(text.splitlines())
    for row in reader:
        at = reader.line_num
        if not row or not "".join(row).strip():
            continue
        learner = row[0].strip()
        if not ids and not seen and learner.lower() in HEADER_WORDS:
            seen[None] = at
            continue
        if not learner:
            raise BadRoster(f"{path}, line {at}: no learner id in the first column")
        if not learner.isprintable() or any(0xDC80 <= ord(c) <= 0xDCFF for c in learner):
            raise BadRoster(f"{path}, line {at}: the learner id is not printable text "
                            "(a control character, or bytes that are not UTF-8)")
        if len(learner) > MAX_ID:
            raise BadRoster(f"{path}, line {at}: a learner id of more than {MAX_ID} characters")
        if learner in seen:
            raise BadRoster(f"{path}, line {at}: learner '{learner}' is already on line {seen[learner]}")
        seen[learner] = at
        ids.append(learner)
    if not ids:
        raise BadRoster(f"{path}: no learners in it")
    if len(ids) > MAX_LEARNERS:
        raise BadRoster(f"{path}: more than {MAX_LEARNERS} learners")
    return ids


def file_name(learner):
    """The learner's id as one file name (see the module's note)."""
    if re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,63}", learner):
        return learner
    plain = re.sub(r"[^A-Za-z0-9._-]", "_", learner)[:40].lstrip(".-") or "learner"
    return f"{plain}-{hashlib.sha256(learner.encode('utf-8', 'surrogateescape')).hexdigest()[:8]}"


def kept_records(out):
    """{learner: record} of the key a class made before in `out`: what its
    handouts showed, so that sheets are graded against the questions the
    learners saw, whatever has changed in this tool since."""
    try:
        with open(os.path.join(out, "key.json"), encoding="utf-8") as f:
            return {e["learner"]: e["record"] for e in json.load(f)["learners"]}
    except (OSError, ValueError, KeyError, TypeError):
        return {}


def records_for(learners, course, exercise, family, jobs, progress, kept):
    """{learner: verified record}: the one `kept` for the same variant, or
    one verified now, two at a time (runs wait far more than they compute)."""
    seeds = {learner: seed_of(course, learner, exercise) for learner in learners}
    records = {}
    for learner in learners:
        old = kept.get(learner)
        if old and old.get("id") == f"{family}-{seeds[learner]}" and \
                old.get("program") == families.make(family, seeds[learner]).source:
            records[learner] = old
            progress(learner, old)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        futures = {pool.submit(issue.get, family, seeds[learner]): learner for learner in learners
                   if learner not in records}
        for future in concurrent.futures.as_completed(futures):
            learner = futures[future]
            try:
                records[learner] = future.result()
            except verify.Disagree as e:
                raise verify.Disagree(f"learner {csv_cell(learner)}'s variant: {e}") from None
            progress(learner, records[learner])
    except BaseException:
        verify.STOP.set()  # no variant starts another run; those running end with their boxes
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    return records


# ------------------------------------------------------------ PrairieLearn

# question.html, server.py and info.json hold to PrairieLearn's documented
# elements, attributes and functions (docs.prairielearn.com: pl-checkbox,
# pl-code, question server.py, question info.json). Each question is a
# pl-checkbox of its own, graded by the element itself, all or nothing
# (partial-credit "off"), weight 1; the question's score is then their
# weighted average, a share a question (info.json's partialCredit). The
# element makes the correct answers from each pl-answer's `correct`, and
# refuses a question whose generate set them too; `order="fixed"` keeps
# the labels a, b, c... of the handouts and the key.
QUESTION_HTML = """<pl-question-panel>
<p>Predict, then run. Read the program and predict, before compiling or running it, what it does;
then tick, for each question, every option that can come (none, one or several).</p>
<pl-code language="c">{{params.program}}</pl-code>
</pl-question-panel>
{{#params.questions}}
<p><b>Question {{number}}.</b> {{{text}}}</p>
<pl-checkbox answers-name="{{name}}" order="fixed" partial-credit="off" allow-blank="true" weight="1">
{{#options}}
  <pl-answer correct="{{correct}}" feedback="{{feedback}}">{{shown}}</pl-answer>
{{/options}}
</pl-checkbox>
{{/params.questions}}
"""

SERVER_PY = '''"""A predict-then-run question: generate picks one variant of the verified
pool (pool.json, beside this file: each variant's program, questions and
which options the real runs gave). Each question is a pl-checkbox that
grades itself, all or nothing; the score is their share."""
import json
import os
import random

POOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pool.json")


def generate(data):
    with open(POOL, encoding="utf-8") as f:
        variant = random.choice(json.load(f))
    data["params"]["id"] = variant["id"]
    data["params"]["program"] = variant["program"]
    data["params"]["questions"] = [dict(q, number=n, name="q%d" % n) for n, q in enumerate(variant["questions"], 1)]
'''


def prairielearn(folder, family, course, records):
    """The question folder for one family, its pool the class's variants."""
    os.makedirs(folder)
    pool = {}
    for record in records:
        pool[record["id"]] = {"id": record["id"], "program": record["program"], "questions": [
            {"text": render.code_html(q["text"]),
             "options": [{"shown": render.option_text(q, o), "correct": "true" if label in q["answer"] else "false",
                          "feedback": render.what_runs_say(record, q, o)}
                         for label, o in zip(questions.LABELS, q["options"])]}
            for q in record["questions"]]}
    info = {"uuid": str(uuid.uuid5(uuid.NAMESPACE_URL, f"ipclab-predict:{course}:{family}")),
            "title": f"Predict, then run: {family}", "topic": "Processes and IPC",
            "tags": ["ipclab", "predict", family], "type": "v3", "singleVariant": False, "partialCredit": True}
    issue.write_json(os.path.join(folder, "info.json"), info)
    issue.write_json(os.path.join(folder, "pool.json"), [pool[k] for k in sorted(pool)])
    for name, text in (("question.html", QUESTION_HTML), ("server.py", SERVER_PY)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)


# ------------------------------------------------------------------ grades

def grade_sheet(record, path):
    """(marks, why not read or None) of one learner's sheet."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read(1 << 16)
    except FileNotFoundError:
        return None, "no answer sheet"
    except (OSError, UnicodeDecodeError) as e:
        return None, f"the answer sheet cannot be read: {getattr(e, 'strerror', None) or 'not UTF-8 text'}"
    try:
        answers = questions.read_answers(text, record["questions"])
    except questions.BadAnswers as e:
        return None, f"the answer sheet is not in the form asked: {e}"
    return questions.score(record["questions"], answers), None


def write_results(folder, learner, record, marks, why):
    """results.json and junit.xml of one learner, by platforms' writers."""
    tests = []
    suite = ElementTree.Element("testsuite", name=record["id"])
    for number, q in enumerate(record["questions"], 1):
        right = marks is not None and marks[number - 1]["right"]
        if marks is None:
            output = why
        elif right:
            output = "right"
        else:
            mark = marks[number - 1]
            output = "\n".join(render.contradiction(record, q, set(mark["given"] or ()), set(mark["wanted"])))
        entry = platforms.test_entry("predict", f"Question{number}", f"{record['id']}: question {number}",
                                     "OK" if right else "FAIL", output, 1 if right else 0, 1, 0)
        entry["tags"] = ["predict", record["family"], q["kind"]]
        entry["extra_data"] = {"learner": learner, "exercise": record["id"], "question": number}
        tests.append(entry)
        case = ElementTree.SubElement(suite, "testcase", name=f"Question{number}", classname=record["id"],
                                      time="0")
        if not right:
            ElementTree.SubElement(case, "failure", message=output.split("\n", 1)[0]).text = output
    summary = f"{learner}: {sum(t['score'] for t in tests)} of {len(tests)} questions right ({record['id']})"
    if why:
        summary += f"; {why}"
    platforms.write_within(os.path.join(folder, "results.json"), lambda cap: platforms.as_json(
        platforms.common(tests, summary, 0, {"exercise": record["id"]}, cap)))
    platforms.write_within(os.path.join(folder, "junit.xml"), lambda cap: platforms.junit([suite], None, cap))
    return tests


def grades(out, learners, records, answers_dir):
    most = max(len(r["questions"]) for r in records.values())
    rows = []
    for learner in learners:
        record = records[learner]
        name = file_name(learner)
        marks, why = grade_sheet(record, os.path.join(answers_dir, name + ".txt"))
        tests = write_results(os.path.join(out, "results", name), learner, record, marks, why)
        cells = [t["score"] for t in tests] + [""] * (most - len(tests))
        rows.append([csv_cell(learner), record["id"]] + cells
                    + [sum(t["score"] for t in tests), len(tests), csv_cell(why or "")])
    with open(os.path.join(out, "grades.csv"), "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["learner", "exercise"] + [f"q{n}" for n in range(1, most + 1)]
                        + ["score", "max_score", "reason"])
        writer.writerows(rows)
    return rows


# -------------------------------------------------------------------- all

def make_class(options, say):
    learners = read_roster(options["roster"])
    out = os.path.abspath(options["out"])
    if os.path.exists(out) and not (os.path.isdir(out) and (not os.listdir(out)
                                                            or os.path.isfile(os.path.join(out, "key.json")))):
        raise BadRoster(f"{options['out']}: exists, and is not an empty folder nor one this command made")
    if options["answers"] and not os.path.isdir(options["answers"]):
        raise BadRoster(f"--answers {options['answers']}: no such folder")
    say(f"{len(learners)} learners: verifying a {options['family']} variant for each")
    done = [0]

    def progress(learner, record):
        done[0] += 1
        say(f"  [{done[0]}/{len(learners)}] {csv_cell(learner)}: {record['id']} "
            f"({record['runs']} runs, {record['seconds']} s)")
    records = records_for(learners, options["course"], options["exercise"], options["family"], options["jobs"],
                          progress, kept_records(out))
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".predict-class.", dir=parent)
    try:
        write_all(work, learners, records, options)
        os.chmod(work, 0o755)
        if os.path.isdir(out):
            aside = tempfile.mkdtemp(prefix=".predict-old.", dir=parent)
            os.rename(out, os.path.join(aside, "old"))
            os.rename(work, out)
            shutil.rmtree(aside, ignore_errors=True)
        else:
            os.rename(work, out)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    say(f"Handouts, key and PrairieLearn question in {options['out']}"
        + (", grades in grades.csv" if options["answers"] else ""))
    return records


def write_all(work, learners, records, options):
    os.makedirs(os.path.join(work, "handouts"))
    key = {"course_exercise": options["exercise"], "family": options["family"], "learners": []}
    key_md = [f"# Key: {options['family']}, exercise {options['exercise']}", ""]
    for learner in learners:
        record, name = records[learner], file_name(learner)
        for suffix, text in ((".md", render.markdown(record, learner)), (".html", render.page(record, learner))):
            with open(os.path.join(work, "handouts", name + suffix), "w", encoding="utf-8") as f:
                f.write(text)
        key["learners"].append({"learner": learner, "file": name, "record": record})
        key_md += [f"# {render.markdown_text(learner)} ({name})", "", render.key_markdown(record)]
    issue.write_json(os.path.join(work, "key.json"), key)
    with open(os.path.join(work, "key.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(key_md))
    prairielearn(os.path.join(work, "prairielearn", f"predict-{options['family']}"), options["family"],
                 options["course"], [records[learner] for learner in learners])
    if options["answers"]:
        grades(work, learners, records, options["answers"])
