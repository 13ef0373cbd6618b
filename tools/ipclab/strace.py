"""Reading strace's record of a run: the lines of one or more records
(one per party), strace's split calls joined, each call's name, arguments,
result and duration, and the pieces of its text the tools look into.

A record is what `strace OPTIONS -o LOG PROGRAM` writes, OPTIONS being the
ones below: -f follows every process the program starts, -ttt stamps each
line with the time its call began, -T adds how long it took, -y names the
file behind each descriptor, -q leaves out strace's notes on attaching and
-s 256 keeps enough of each string to read.
"""

import heapq
import re

OPTIONS = ["-f", "-ttt", "-T", "-q", "-y", "-s", "256"]

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(.*?)(?:\s+<(\d+\.\d+)>)?$", re.S)
UNFINISHED = " <unfinished ...>"
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$", re.S)


class Record:
    """One system call (joined when strace split it), signal delivery or end."""

    def __init__(self, pid, kind, start, end, seq, text):
        self.pid, self.kind, self.start, self.end, self.seq = pid, kind, start, end, seq
        self.text = text          # the call as strace wrote it, joined
        self.name = self.args = self.ret = ""
        self.dur = end - start
        self.first_seq = seq      # where its first line was (a split call's start)

    @property
    def finish(self):
        """When the call returned: a line's timestamp is when the call began."""
        return max(self.end, self.start + self.dur)


# Calls that send a signal: it goes at once, whenever strace sees the call return.
SENDS = re.compile(r"^(kill|tkill|tgkill|pidfd_send_signal|rt_sigqueueinfo|rt_tgsigqueueinfo)\(")


def read_lines(paths):
    """Lines of one or more records (one per party). One record's order is the
    order strace saw; records of several parties are merged by the time each
    line's call ended (its timestamp is when it began, -T adds how long), so
    a call that waited for the other party comes after what it waited for.
    A call that sends a signal counts from when it began: the signal is sent
    at once, and the other party's strace may record its arrival (and what
    followed) before the sender's strace comes back to see the call return."""
    files = []
    for path in paths:
        rows = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = LINE.match(line.rstrip("\n"))
                if m:
                    took = re.search(r" <(\d+\.\d+)>$", m.group(3))
                    sends = SENDS.match(m.group(3))
                    ended = float(m.group(2)) + (float(took.group(1)) if took and not sends else 0.0)
                    rows.append((ended, int(m.group(1)), float(m.group(2)), m.group(3)))
        files.append(rows)
    return [(pid, ts, text) for _, pid, ts, text in heapq.merge(*files, key=lambda row: row[0])]


def join_calls(lines):
    """Joins strace's "call(args <unfinished ...>" and "<... call resumed>rest"
    pairs into one record per call, and parses every record."""
    held = {}      # pid -> (start, seq, text before the split)
    records = []
    for seq, (pid, ts, text) in enumerate(lines):
        if text.endswith(UNFINISHED):
            held[pid] = (ts, seq, text[: -len(UNFINISHED)])
            continue
        m = RESUMED.match(text)
        if m:
            start, first, head = held.pop(pid, (ts, seq, m.group(1) + "("))
            record = Record(pid, "call", start, ts, seq, head + m.group(2))
            record.first_seq = first
        elif text.startswith("+++"):
            for stuck in [held.pop(pid)] if pid in held else []:
                # the call never returned: the process ended inside it
                record = Record(pid, "call", stuck[0], ts, stuck[1], stuck[2] + ") = ?")
                records.append(parse(record))
            record = Record(pid, "end", ts, ts, seq, text)
        elif text.startswith("---"):
            record = Record(pid, "signal", ts, ts, seq, text)
        else:
            record = Record(pid, "call", ts, ts, seq, text)
        records.append(parse(record))
    for pid, (start, seq, head) in held.items():
        records.append(parse(Record(pid, "call", start, start, seq, head + ") = ?")))
    records.sort(key=lambda r: r.seq)
    return records


def parse(record):
    if record.kind != "call":
        return record
    m = CALL.match(record.text)
    if not m:
        record.kind = "other"
        return record
    record.name, record.args, record.ret = m.group(1), m.group(2), m.group(3)
    if m.group(4):
        record.dur = float(m.group(4))
    return record


def split_args(args):
    """Top-level arguments: commas inside quotes, brackets and braces do not split."""
    parts, depth, quoted, escaped, current = [], 0, False, False, ""
    for ch in args:
        if quoted:
            current += ch
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                quoted = False
            continue
        if ch == '"':
            quoted = True
        elif ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def fd_of(arg):
    """fd number and path from "3</tmp/x>" (strace -y)."""
    m = re.match(r"^(-?\d+)(?:<(.*)>)?$", arg)
    return (int(m.group(1)), m.group(2) or "") if m else (None, "")


def number(ret):
    m = re.match(r"^(0x[0-9a-f]+|-?\d+)", ret)
    return int(m.group(1), 0) if m else None


def failed(ret):
    return ret.startswith("-1 ") or ret.startswith("?")


def signal_name(text):
    m = re.search(r"\b(SIG[A-Z0-9+]+)", text)
    return m.group(1) if m else "?"


def plain(record):
    """The record's text as strace writes it without -T and -y: no time a
    call took, no path after a descriptor (outside the call's strings)."""
    text = re.sub(r"\s+<\d+\.\d+>$", "", record.text)
    return "".join(part if part.startswith('"') else re.sub(r"(?<=\w)<[^<>]*>", "", part)
                   for part in re.split(r'("(?:[^"\\]|\\.)*")', text))
