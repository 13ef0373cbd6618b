"""A variant as it is issued: drawn, verified, with its questions and its
key, kept so that an answer is checked in a moment.

A record is a dict: id (FAMILY-SEED), family, seed, lesson, program (the C
text), questions (text, options, and the answer labels), key (per way of
running it: every possible standard output, and each outcome with its exit
status, what is left and how many runs gave it), runs (how many) and
seconds (the verification's). Records are kept in
$XDG_CACHE_HOME/ipclab/predict/ (~/.cache/ipclab/predict/), one JSON file
each, written whole or not at all."""
import json
import os
import tempfile

from . import families, questions, verify
from .draw import MAX_SEED


VERSION = 2  # of a record's form and of how its questions are drawn: a kept one of another is made again


class Unknown(Exception):
    """An unknown family or a seed out of range; the message says which."""


def check(family, seed):
    if family not in families.FAMILIES:
        raise Unknown(f"no family named '{family}' (families: {', '.join(families.FAMILIES)})")
    if not 0 <= seed < MAX_SEED:
        raise Unknown(f"a seed is a whole number from 0 to {MAX_SEED - 1}, not {seed}")


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "ipclab", "predict")


def cache_path(family, seed):
    return os.path.join(cache_dir(), f"{family}-{seed}.json")


def make(family, seed, jobs=2):
    """A verified record (verify.Disagree when the runs disagree with the
    model: never issued)."""
    check(family, seed)
    variant = families.make(family, seed)
    key, seconds = verify.verify(variant, jobs=jobs)
    return {"version": VERSION, "id": f"{family}-{seed}", "family": family, "seed": seed, "lesson": families.LESSONS[family],
            "program": variant.source, "questions": questions.make(variant, key, seed), "key": key,
            "runs": sum(key[m]["runs"] for m in key), "seconds": round(seconds, 2)}


def load(family, seed):
    """The kept record, or None."""
    check(family, seed)
    try:
        with open(cache_path(family, seed), encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    if record.get("version") != VERSION or record.get("program") != families.make(family, seed).source:
        return None  # made by another version of this tool or of the families
    return record


def write_json(path, value):
    """`value` as JSON at `path`, whole or not at all."""
    write_text(path, json.dumps(value, ensure_ascii=False, indent=1) + "\n")


def write_text(path, text):
    """`text` at `path`, whole or not at all (a file beside it, renamed)."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, scratch = tempfile.mkstemp(prefix=".predict.", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(scratch, 0o644)
        os.replace(scratch, path)
    except BaseException:
        os.unlink(scratch)
        raise


def get(family, seed, jobs=2):
    """The record of (family, seed): kept, or made now and kept."""
    record = load(family, seed)
    if record is None:
        record = make(family, seed, jobs=jobs)
        try:
            write_json(cache_path(family, seed), record)
        except OSError:
            pass  # a cache that cannot be written only costs time
    return record
