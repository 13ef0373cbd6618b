#!/usr/bin/python3
"""Tests of tools/predict, in three groups, each a CTest test of its own:

  model   the families and the model alone (no run): a thousand distinct
          programs a family, each clean under -Wall -Wextra -Werror and
          short, the answers a sheet gives, bad input refused; and a
          record whose key is the model's: its questions, handout,
          feedback, the commands on it, rosters
  kernel  real runs judge the model: a variant of every family, drawn to
          hold its family's lesson, verified in the box
  generator  a variant whose model is wrong is never issued; the same
          inputs give the same bytes, whatever Python's hash seed
  class   a class from a roster: handouts, key, PrairieLearn question
          (its generate and grade run here), grades from answer sheets,
          and rosters with a bad row refused with nothing written

    python3 tests/tools/predict_test.py GROUP [unittest options]

The kernel, generator and class groups need the box (bubblewrap) and the fork holder
(build/tools/hold); without them they end with status 77 (skipped).
"""
import csv
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PREDICT = os.path.join(TOP, "tools", "predict")
SKIPPED = 77
sys.path.insert(0, os.path.join(TOP, "tools"))
sys.dont_write_bytecode = True
from ipclab import box, errors, paths  # noqa: E402  pylint: disable=wrong-import-position
from ipclab.predict import families, issue, model, questions, render, verify  # noqa: E402  pylint: disable=wrong-import-position


def first_seed(family, **wanted):
    """The first seed whose variant of `family` has the parameters wanted."""
    for seed in range(5000):
        params = families.make(family, seed).params
        if all(params[k] == v for k, v in wanted.items()):
            return seed
    raise AssertionError(f"no {family} variant with {wanted} in 5000 seeds")


def predict(*args, env=None, stdin=None):
    done = subprocess.run([sys.executable, PREDICT] + list(args), input=stdin, capture_output=True, text=True,
                          env=dict(os.environ, **(env or {})), timeout=600, check=False)
    return done.returncode, done.stdout, done.stderr


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="predict-test.")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        # every verified variant of a test is kept in a cache of its own
        patcher = unittest.mock.patch.dict(os.environ, {"XDG_CACHE_HOME": os.path.join(self.scratch, "cache")})
        patcher.start()
        self.addCleanup(patcher.stop)


# ------------------------------------------------------------------ model

class Model(unittest.TestCase):
    def test_a_thousand_distinct_clean_short_programs_a_family(self):
        for family in families.FAMILIES:
            with self.subTest(family=family):
                sources = {families.make(family, seed).source for seed in range(2500)}
                self.assertGreaterEqual(len(sources), 1000)
                with tempfile.TemporaryDirectory() as scratch:
                    for seed in range(4):
                        source = families.make(family, seed).source
                        self.assertLessEqual(source.count("\n"), 32, source)
                        verify.compile_program(source, scratch)

    def test_outcomes_of_each_lesson(self):
        # (family, parameters, way, the outputs every interleaving gives, from the words drawn)
        rows = [
            ("forks", dict(n=1, newline=False, flush=False, shape="tree", tail=False, sep="\n"), "pipe",
             lambda w: {f"{w[0]} {w[1]}0\n{w[0]} {w[1]}0\n"}),
            ("forks", dict(n=1, newline=True, flush=False, shape="tree", tail=False, sep="\n"), "terminal",
             lambda w: {f"{w[0]}\n{w[1]}0\n{w[1]}0\n"}),
            ("order", dict(by="nothing", flush=False, before=""), "pipe", lambda w: {f"{w[1]}\n{w[2]}\n"}),
            ("order", dict(by="nothing", flush=True, before=""), "terminal",
             lambda w: {f"{w[1]}\n{w[2]}\n", f"{w[2]}\n{w[1]}\n"}),
            ("order", dict(by="signal", flush=False, before=""), "pipe", lambda w: {f"{w[1]}\n{w[2]}\n"}),
            ("signals", dict(wait="pause", handler="before", flush=False), "pipe", lambda w: {"", f"{w[1]}\n{w[0]}\n"}),
            ("signals", dict(wait="suspend", handler="none", flush=True), "pipe", lambda w: {f"{w[0]}\n{w[2]} 10\n"}),
            ("segment", dict(wait="before", append=True), "pipe", lambda w: {f"{w[0]}{w[1]}\n"}),
            ("exec", dict(fork=True, child_path="echo", child_end="return", newline=False, flush=False, wait=True,
                          path="/bin/echo"), "pipe", lambda w: {f"{w[0]} {w[2]}\n"}),
            ("mapping", dict(kind="MAP_PRIVATE", poke="", wait="before"), "pipe",
             lambda w: {w[1] + w[0][len(w[1]):] + "\n"}),
            ("mapping", dict(kind="MAP_PRIVATE", poke="X", wait="before"), "pipe", lambda w: {"X" + w[0][1:] + "\n"}),
        ]
        for family, wanted, way, expected in rows:
            with self.subTest(family=family, params=wanted, way=way):
                v = families.make(family, first_seed(family, **wanted))
                got = {o[0] for o in model.Model(v.code, v.shm, v.file).outcomes(way)}
                self.assertEqual(got, expected(v.params["words"]))

    def test_what_is_left(self):
        for remove, left in ((True, "segments: 0"), (False, "segments: 1")):
            v = families.make("segment", first_seed("segment", remove=remove))
            self.assertEqual({o[2] for o in model.Model(v.code, v.shm, v.file).outcomes("pipe")}, {left})
        v = families.make("mapping", first_seed("mapping", kind="MAP_SHARED", poke="#", wait="before"))
        w0, w1 = v.params["words"]
        self.assertEqual({o[2] for o in model.Model(v.code, v.shm, v.file).outcomes("pipe")},
                         {"file: " + w1 + w0[len(w1):] + "\n"})

    def test_answer_sheets(self):
        qs = [{"options": ["x", "y", "z"], "answer": ["a", "c"]}, {"options": ["x", "y"], "answer": []}]
        rows = [  # (sheet, marks, or the line an error names)
            ("1: a c\n2: -\n", [True, True]),
            ("# mine\n\n1) c, a\n", [True, False]),
            ("1: a\n2: b\n", [False, False]),
            ("1: a c d\n", "line 1"),
            ("2: a\n2: b\n", "line 2"),
            ("3: a\n", "line 1"),
            ("1 a c\n", "line 1"),
            ("1:\n", "line 1"),
        ]
        for sheet, want in rows:
            with self.subTest(sheet=sheet):
                if isinstance(want, str):
                    with self.assertRaisesRegex(questions.BadAnswers, "^" + want + ":"):
                        questions.read_answers(sheet, qs)
                else:
                    marks = questions.score(qs, questions.read_answers(sheet, qs))
                    self.assertEqual([m["right"] for m in marks], want)

    def test_bad_input(self):
        rows = [  # (arguments, what the message names)
            (["new", "--family", "threads", "--seed", "1"], "no family named 'threads'"),
            (["new", "--family", "forks", "--seed", "x1"], "seed"),
            (["new", "--family", "forks", "--course", "c", "--learner", "a\x01b"], "--learner must be printable"),
            (["new", "--family", "forks", "--seed", "1", "--learner", "a"], "--seed does not go with"),
            (["answer", "--family", "forks", "sheet"], "needs the variant's --seed"),
        ]
        for args, said in rows:
            with self.subTest(args=args):
                status, out, err = predict(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertIn(said, err)

    def test_seeds_of_learners(self):
        from ipclab.predict.draw import seed_of
        self.assertEqual(seed_of("k", "ann", 1), seed_of("k", "ann", 1))
        self.assertEqual(len({seed_of("k", "ann", 1), seed_of("k", "ann", 2), seed_of("k", "bob", 1),
                              seed_of("j", "ann", 1)}), 4)
        self.assertEqual(seed_of("k", "ann", 1), 64079446193366971)  # the same on every machine, for ever


def modelled(family, seed):
    """A record as issue.make makes it, its key from the model alone (each
    outcome seen once): for what does not need real runs."""
    variant = families.make(family, seed)
    key = {}
    for way in ("pipe", "terminal"):
        outcomes = [{"stdout": o[0], "status": o[1], "left": o[2], "runs": 1, "diagram": None}
                    for o in model.Model(variant.code, variant.shm, variant.file).outcomes(way)]
        key[way] = {"outputs": sorted({o["stdout"] for o in outcomes}), "outcomes": outcomes, "runs": len(outcomes)}
    return {"version": issue.VERSION, "id": f"{family}-{seed}", "family": family, "seed": seed,
            "lesson": families.LESSONS[family],
            "program": variant.source, "questions": questions.make(variant, key, seed), "key": key, "runs": 2,
            "seconds": 0}


class Record(Scratch):
    """A record and what is made of it, without runs (its key from the model)."""

    def test_questions_right_options_are_the_outcomes(self):
        for family in families.FAMILIES:
            for seed in range(6):
                with self.subTest(family=family, seed=seed):
                    record = modelled(family, seed)
                    for q in record["questions"]:
                        self.assertEqual(len(set(q["options"])), len(q["options"]))
                        self.assertLessEqual(len(q["options"]), questions.MAX_OPTIONS + 1)
                        right = {o for label, o in zip(questions.LABELS, q["options"]) if label in q["answer"]}
                        if q["kind"] == "output":
                            self.assertEqual(right, set(record["key"][q["mode"]]["outputs"]))
                            self.assertGreater(len(q["options"]), len(right))  # a wrong one to choose
                        if q["kind"] == "lines":
                            self.assertEqual(right, {str(t.count("\n")) for t in record["key"]["pipe"]["outputs"]})

    def test_an_output_shown_exactly(self):
        rows = [  # (output, its lines as shown)
            ("a\nb\n", ["a\\n", "b\\n"]),
            ("a\nb", ["a\\n", "b   (no newline at the end)"]),
            ("", ["(nothing at all)"]),
            ("a \n\n", ["a \\n", "\\n"]),
            ("\x1b[2J\n", ["\\x1b[2J\\n"]),
        ]
        for output, shown in rows:
            with self.subTest(output=output):
                self.assertEqual(render.block(output), shown)

    def test_feedback_names_the_runs(self):
        record = modelled("order", first_seed("order", by="nothing", flush=True, before=""))
        q = record["questions"][2]  # which outputs on a terminal: both orders
        self.assertEqual(len(q["answer"]), 2)
        wrong = [label for label in questions.LABELS[:len(q["options"])] if label not in q["answer"]][0]
        marks = questions.score(record["questions"], {3: {q["answer"][0], wrong}})
        said = render.feedback(record, marks)
        self.assertIn(f"0 of {len(record['questions'])} right", said)
        self.assertRegex(said, rf"\({wrong}\) .*: never came in 2 runs on a terminal")
        self.assertRegex(said, rf"\({q['answer'][1]}\) .*: it can come; it came in 1 of 2 runs on a terminal")
        self.assertIn("Question 1: wrong: you gave no answer", said)

    def test_the_handout_holds_no_answer(self):
        record = modelled("mapping", 3)
        for text in (render.markdown(record, "ann"), render.page(record, "ann")):
            self.assertIn(record["program"].split("\n")[-3].strip().replace('"', ""), text.replace("&quot;", ""))
            self.assertNotIn("Key", text)
            self.assertNotIn("runs", text)
        self.assertIn("Question 1: " + " ".join(record["questions"][0]["answer"]), render.key_markdown(record))

    def test_the_commands_on_a_kept_record(self):
        seed = 11
        record = modelled("exec", seed)
        issue.write_json(issue.cache_path("exec", seed), record)
        status, out, err = predict("new", "--family", "exec", "--seed", str(seed), "--json")
        self.assertEqual(status, 0, err)
        shown = json.loads(out)
        self.assertEqual((shown["program"], len(shown["questions"])), (record["program"], len(record["questions"])))
        self.assertNotIn("key", shown)
        self.assertNotIn("answer", shown["questions"][0])
        status, out, err = predict("new", "--family", "exec", "--seed", str(seed), "--json", "--reveal")
        self.assertEqual(json.loads(out)["key"]["pipe"]["outputs"], record["key"]["pipe"]["outputs"])
        sheet = "".join(f"{n}: {' '.join(q['answer']) or '-'}\n" for n, q in enumerate(record["questions"], 1))
        status, out, err = predict("answer", "--family", "exec", "--seed", str(seed), "-", stdin=sheet)
        self.assertEqual((status, out.split("\n")[0]), (0, f"{len(record['questions'])} of "
                                                           f"{len(record['questions'])} right (exec-{seed})."))
        target = os.path.join(self.scratch, "ex.md")
        status, out, err = predict("new", "--family", "exec", "--seed", str(seed), "--out", target)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), render.markdown(record))
        self.assertEqual(os.listdir(self.scratch).count("ex.md"), 1)
        self.assertEqual([n for n in os.listdir(self.scratch) if n.startswith(".predict")], [])

    def test_a_kept_record_of_another_program_is_not_used(self):
        record = modelled("forks", 5)
        issue.write_json(issue.cache_path("forks", 5), dict(record, program=record["program"] + "\n"))
        self.assertIsNone(issue.load("forks", 5))
        issue.write_json(issue.cache_path("forks", 5), record)
        self.assertEqual(issue.load("forks", 5), record)

    def test_rosters_and_names(self):
        from ipclab.predict import classes
        rows = [  # (roster, the learners read)
            (b"id,name\nann,Ann\nbob,Bob\n", ["ann", "bob"]),
            (b"ann\n\nname\n", ["ann", "name"]),
            (b"Student\n\"x, y\",1\n", ["x, y"]),
        ]
        for text, learners in rows:
            with self.subTest(roster=text):
                path = os.path.join(self.scratch, "roster.csv")
                with open(path, "wb") as f:
                    f.write(text)
                self.assertEqual(classes.read_roster(path), learners)
        names = [classes.file_name(n) for n in ("ann", "a/b", "a_b", "a b", "..", "grades.csv")]
        self.assertEqual(names[0], "ann")
        self.assertEqual(len(set(names)), len(names))
        self.assertTrue(all(re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9._-]*", n) for n in names), names)


# ----------------------------------------------------------------- kernel

# A variant of each family that holds its lesson (a fault in that part of
# the model gives outcomes the kernel does not).
KERNEL_SAMPLE = [
    ("forks", dict(newline=False, flush=False, shape="tree", sep="\n")),
    ("order", dict(by="nothing", flush=True, before="\n")),
    ("signals", dict(wait="pause", handler="before", flush=True)),
    ("segment", dict(wait="after", remove=False, append=True)),
    ("exec", dict(fork=True, child_path="echo", child_end="return", newline=False, flush=False, wait=True,
                  path="/bin/echo")),
    ("mapping", dict(kind="MAP_PRIVATE", poke="", wait="after")),
]


class Kernel(Scratch):
    def test_every_family_verified_by_real_runs(self):
        for family, wanted in KERNEL_SAMPLE:
            with self.subTest(family=family):
                variant = families.make(family, first_seed(family, **wanted))
                key, seconds = verify.verify(variant, diagrams=False)
                for way in ("pipe", "terminal"):
                    self.assertTrue(all(o["runs"] > 0 for o in key[way]["outcomes"]), key[way])
                self.assertLess(seconds, 60 * int(os.environ.get("IPCLAB_TEST_TIMEOUT", "240")) / 240)


class Generator(Scratch):
    @unittest.mock.patch.object(verify, "MAX_RUNS", 12)
    def test_a_variant_whose_model_is_wrong_is_never_issued(self):
        def read_before_wait(code):  # the parent's read taken for racing the child's write
            at = code.index(("wait",))
            return code[:at] + (code[at + 1], code[at]) + code[at + 2:]
        # (family, parameters, the wrong model's mistakes, its steps, what the runs say of it)
        rows = [
            ("order", dict(by="nothing", flush=True, before=""), ["parent_first"], None,
             "which the model does not have"),
            ("segment", dict(wait="after"), ["child_first"], None, "which the model does not have"),
            ("segment", dict(wait="before"), [], read_before_wait, "never came in 12 runs"),
        ]
        for family, wanted, mistakes, steps, said in rows:
            with self.subTest(family=family, wrong=mistakes or steps.__name__):
                variant = families.make(family, first_seed(family, **wanted))
                if steps:
                    variant.code = steps(variant.code)
                with unittest.mock.patch.object(verify, "Model", lambda *a: model.Model(*a, mistakes=mistakes)):
                    with self.assertRaisesRegex(verify.Disagree, said):
                        verify.verify(variant, diagrams=False)
        # A model that takes the head for written before the fork: the
        # command says so and issues nothing.
        seed = first_seed("forks", newline=False, flush=False)

        def head_flushed(draw):
            v = families.forks(draw)
            v.code = v.code[:1] + (("flush",),) + v.code[1:]
            return v
        with unittest.mock.patch.dict(families.FAMILIES, {"forks": head_flushed}):
            from ipclab.predict import cli
            with unittest.mock.patch("sys.stdout"), unittest.mock.patch("sys.stderr") as err:
                status = cli.main(["new", "--family", "forks", "--seed", str(seed)])
        self.assertEqual(status, 1)
        self.assertIn("disagree with its model", "".join(str(c) for c in err.write.call_args_list))
        self.assertFalse(os.path.exists(issue.cache_path("forks", seed)))

    def test_the_same_inputs_give_the_same_bytes(self):
        def shown(hash_seed, cache):
            args = ["new", "--family", "order", "--course", "OS-101", "--learner", "ann", "--exercise", "3",
                    "--json", "--reveal"]
            status, out, err = predict(*args, env={"PYTHONHASHSEED": hash_seed, "XDG_CACHE_HOME": cache})
            self.assertEqual(status, 0, err)
            made = json.loads(out)
            for way in made["key"].values():  # the counts are the runs', not the variant's
                for o in way["outcomes"]:
                    o.pop("runs")
                    o.pop("diagram")
                way.pop("runs")
            made.pop("verification")
            return json.dumps(made, sort_keys=True)
        first = shown("1", os.path.join(self.scratch, "one"))
        self.assertEqual(first, shown("2", os.path.join(self.scratch, "two")))
        self.assertIn('"program"', first)


# ------------------------------------------------------------------ class

# What docs.prairielearn.com lists for a question's info.json, and for the
# elements question.html uses (their deprecated attributes left out).
PL_INFO = {"uuid", "type", "title", "topic", "tags", "authors", "gradingMethod", "singleVariant",
           "showCorrectAnswer", "partialCredit", "externalGradingOptions", "dependencies", "comment"}
PL_ELEMENTS = {
    "pl-question-panel": set(),
    "pl-code": {"language", "copy-code-button", "directory", "highlight-lines", "highlight-lines-color",
                "normalize-whitespace", "prevent-select", "show-line-numbers", "source-file-name", "style-name"},
    "pl-checkbox": {"allow-blank", "answers-name", "detailed-help-text", "display", "hide-answer-panel",
                    "hide-help-text", "hide-letter-keys", "hide-score-badge", "max-correct", "max-select",
                    "min-correct", "min-select", "number-answers", "order", "partial-credit",
                    "show-number-correct", "weight"},
    "pl-answer": {"correct", "feedback"},
}


class Class(Scratch):
    def roster(self, rows, name="roster.csv"):
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as f:
            f.write(rows)
        return path

    def test_a_class_with_answer_sheets(self):
        roster = self.roster(b"id,name\nann,Ann\nbob/2,Bob\ncy,Cy\n")
        sheets = os.path.join(self.scratch, "sheets")
        os.makedirs(sheets)
        out = os.path.join(self.scratch, "out")
        # Made once to learn the answers, then again with the sheets.
        status, said, err = predict("class", "--roster", roster, "--out", out, "--course", "OS", "--family", "segment")
        self.assertEqual(status, 0, err)
        with open(os.path.join(out, "key.json"), encoding="utf-8") as f:
            key = {e["learner"]: e for e in json.load(f)["learners"]}
        self.assertEqual(len({e["record"]["program"] for e in key.values()}), 3)
        ann = key["ann"]["record"]["questions"]
        with open(os.path.join(sheets, "ann.txt"), "w", encoding="utf-8") as f:
            f.write("".join(f"{n}: {' '.join(q['answer']) or '-'}\n" for n, q in enumerate(ann, 1)))
        with open(os.path.join(sheets, key["bob/2"]["file"] + ".txt"), "w", encoding="utf-8") as f:
            f.write("1: a\n2: b\n")
        with open(os.path.join(sheets, "cy.txt"), "w", encoding="utf-8") as f:
            f.write("1: q\n")
        # The sheets are graded against the key the handouts came with.
        with open(os.path.join(out, "key.json"), encoding="utf-8") as f:
            made = json.load(f)
        ann_q1 = made["learners"][0]["record"]["questions"][0]
        ann_q1["answer"] = [label for label in "abcdef"[:len(ann_q1["options"])] if label not in ann_q1["answer"]]
        with open(os.path.join(out, "key.json"), "w", encoding="utf-8") as f:
            json.dump(made, f)
        status, said, err = predict("class", "--roster", roster, "--out", out, "--course", "OS", "--family", "segment",
                                    "--answers", sheets)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(out)), ["grades.csv", "handouts", "key.json", "key.md", "prairielearn",
                                                   "results"])
        with open(os.path.join(out, "grades.csv"), encoding="utf-8") as f:
            rows = {r["learner"]: r for r in csv.DictReader(f)}
        self.assertEqual((rows["ann"]["q1"], rows["ann"]["score"], rows["ann"]["max_score"]),
                         ("0", str(len(ann) - 1), str(len(ann))))
        self.assertEqual(rows["bob/2"]["reason"], "")
        self.assertIn("line 1", rows["cy"]["reason"])
        self.assertEqual(rows["cy"]["score"], "0")
        with open(os.path.join(out, "results", "ann", "results.json"), encoding="utf-8") as f:
            results = json.load(f)
        self.assertEqual(results["score"], len(ann) - 1)
        self.assertEqual(len(os.listdir(os.path.join(out, "handouts"))), 6)
        with open(os.path.join(out, "handouts", "ann.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertNotIn("<script", page)
        self.assertNotIn("http", page)
        with open(os.path.join(out, "key.json"), encoding="utf-8") as f:  # the records the pool was made of
            self.prairielearn(os.path.join(out, "prairielearn", "predict-segment"), json.load(f)["learners"])

    def prairielearn(self, folder, learners):
        # Only what PrairieLearn's documentation (docs.prairielearn.com)
        # lists: an element or attribute it does not know stops the
        # question, and pl-checkbox refuses correct answers set beside it.
        with open(os.path.join(folder, "info.json"), encoding="utf-8") as f:
            info = json.load(f)
        self.assertLessEqual({"uuid", "type", "title", "topic"}, set(info))
        self.assertLessEqual(set(info), PL_INFO)
        self.assertEqual((info["type"], info.get("partialCredit", True)), ("v3", True))
        with open(os.path.join(folder, "question.html"), encoding="utf-8") as f:
            page = f.read()
        for element, attributes in re.findall(r"<(pl-[a-z-]+)([^>]*)>", page):
            with self.subTest(element=element):
                given = dict(re.findall(r'([a-z-]+)="([^"]*)"', attributes))
                self.assertLessEqual(set(given), PL_ELEMENTS[element])
                if element == "pl-checkbox":  # the labels a, b, c... of the handouts and the key
                    self.assertEqual(given.get("order"), "fixed")
        spec = importlib.util.spec_from_file_location("server", os.path.join(folder, "server.py"))
        server = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(server)
        self.assertLessEqual({n for n in vars(server) if callable(vars(server)[n]) and n.islower()},
                             {"generate", "prepare", "render", "parse", "grade", "file"})
        data = {"params": {}, "correct_answers": {}}
        server.generate(data)
        self.assertEqual(data["correct_answers"], {})
        record = next(e["record"] for e in learners if e["record"]["id"] == data["params"]["id"])
        for number, (q, shown) in enumerate(zip(record["questions"], data["params"]["questions"]), 1):
            self.assertNotIn(shown["name"], data["params"])
            self.assertEqual([label for label, o in zip("abcdefgh", shown["options"]) if o["correct"] == "true"],
                             q["answer"] or ["none correct: pl-checkbox refuses it"])

    def test_a_bad_roster_is_refused_and_nothing_written(self):
        rows = [  # (roster, what the message names)
            (b"id\nann\n\x1b[31mbob\n", "line 3: the learner id is not printable"),
            (b"ann\n,x\n", "line 2: no learner id"),
            (b"ann\nbob\nann\n", "line 3: learner 'ann' is already on line 1"),
            (b"ann\n\xff\xfe\n", "line 2: the learner id is not printable"),
            (b"id\n", "no learners"),
        ]
        for rows_, said in rows:
            with self.subTest(roster=rows_):
                out = os.path.join(self.scratch, "out")
                status, _, err = predict("class", "--roster", self.roster(rows_), "--out", out, "--course", "k")
                self.assertEqual(status, 2)
                self.assertIn(said, err)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([n for n in os.listdir(self.scratch) if n.startswith(".predict")], [])


def main():
    group = sys.argv[1] if len(sys.argv) > 1 else ""
    cases = {"model": (Model, Record), "kernel": (Kernel,), "generator": (Generator,), "class": (Class,)}
    if group not in cases:
        sys.exit("usage: predict_test.py model|kernel|generator|class [unittest options]")
    if group != "model":
        try:
            box.detect()
        except errors.Refused as e:
            skip(str(e))
        if not os.access(os.path.join(paths.build_dir(), "tools", "hold"), os.X_OK):
            skip("the fork holder is not built (cmake --build --preset default)")
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[2:], defaultTest=[c.__name__ for c in cases[group]],
                            exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


def skip(reason):
    print("SKIPPED: " + reason)
    where = os.environ.get("IPCLAB_SKIPPED_DIR")
    if where:
        name = "Predict." + sys.argv[1]
        os.makedirs(where, exist_ok=True)
        with open(os.path.join(where, name), "w", encoding="utf-8") as file:
            file.write(f"{name}\n{reason}\n")
    sys.exit(SKIPPED)


if __name__ == "__main__":
    main()
