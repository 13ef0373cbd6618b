"""The pictures of a traced run: its repeated calls folded, the Mermaid
sequence diagram and the trace-event timeline, and convert, which writes
them (and the page) from strace's logs."""

import json
import sys

from . import calls
from . import page as pages
from .errors import Stop
from .strace import join_calls, read_lines, signal_name
from .text import path_text as shown
from .trace_model import Event, Model, base

FOLD_AT = 3             # repetitions of the same calls that make a note
DRAW_LIMIT = 400        # arrows and notes a diagram draws at most: the first ones and
DRAW_TAIL = 40          # the last DRAW_TAIL, with a note of how many are left out between
SLICE_LIMIT = 5000      # slices of one process a timeline holds at most (first and last halves)


# ------------------------------------------------------------------ folding


def fold(events):
    """Folds a long run of the same calls by one process (a busy-wait, the
    sleeps, fifty writes of the same text) into one note: its count, what the
    calls were and how long the run took. A run never spans another
    process's event, so the order stays the kernel's."""
    events.sort(key=lambda e: (getattr(e, "order", e.record.seq), e.record.seq))
    stretches = []    # consecutive events of one process
    for event in events:
        if stretches and stretches[-1][0].record.pid == event.record.pid:
            stretches[-1].append(event)
        else:
            stretches.append([event])
    replaced = {}     # id(first event) -> note; ids of folded events
    dropped = set()
    for own in stretches:
        i = 0
        while i < len(own):
            best = None
            for period in (1, 2, 3):
                keys = [e.fold_key for e in own[i:i + period]]
                if len(keys) < period or None in keys:
                    break
                count = 1
                while [e.fold_key for e in own[i + count * period:i + (count + 1) * period]] == keys:
                    count += 1
                if count >= FOLD_AT and (best is None or count * period > best[0] * best[1]):
                    best = (count, period)
            if best is None:
                i += 1
                continue
            count, period = best
            run = own[i:i + count * period]
            first, last = run[0].record, run[-1].record
            seconds = last.finish - first.start
            what = ", then ".join(getattr(e, "fold_text", e.text) for e in run[:period])
            if period > 1:
                what = "[" + what + "]"
            took = "%.3f s" % seconds if seconds >= 1 else "%.3f ms" % (seconds * 1e3)
            text = "%d × %s, in %s" % (count, what, took)
            note = Event(first, run[0].source, None, text)
            note.order = getattr(run[0], "order", first.seq)
            note.fold = True
            replaced[id(run[0])] = note
            dropped.update(id(e) for e in run[1:])
            i += count * period
    result = []
    for event in events:
        if id(event) in dropped:
            continue
        result.append(replaced.get(id(event), event))
    return result


# ------------------------------------------------------------------ Mermaid


MERMAID_CODES = {"#": "#35;", ";": "#59;", "<": "#lt;", ">": "#gt;", "%": "#37;", "&": "#38;"}


def mermaid_text(text):
    """A text Mermaid shows as it is, whatever a program wrote: ';' and a line
    end end a statement, '#' starts an entity, '<' and '>' would be taken for
    HTML and '&' for an HTML entity, and '%%' anywhere starts a directive
    ("%%{init: ...}%%" restyles the whole diagram) or a comment. Each is
    written as Mermaid's entity code; other control characters as a space."""
    return "".join(MERMAID_CODES.get(ch, " " if ch < " " or ch == "\x7f" else ch) for ch in text)


def to_mermaid(model, title):
    events = fold(list(model.events))
    lines = ["sequenceDiagram", "    %% " + mermaid_text(title)]
    for pid in model.order:
        lines.append("    participant p%d as %s" % (pid, mermaid_text(model.label(pid))))
    for shmid in model.segment_order:
        lines.append("    participant s%d as segment key %s (id %d)" % (shmid, model.segments[shmid], shmid))
    for path, ident in model.files.items():
        lines.append("    participant %s as file %s" % (ident, mermaid_text(base(path))))
    for name, label in sorted(model.uses.items(), key=lambda item: (item[0][:6], item[0])):
        lines.append("    participant %s as %s" % (name, mermaid_text(label)))
    for shmid in model.segment_order:
        if shmid not in model.removed:
            events.append(Event(model.records[-1], "s%d" % shmid, None, "not marked for removal: outlives the run"))
    if len(events) > DRAW_LIMIT:
        # A diagram of a hundred thousand arrows shows nothing: the start and
        # the end of the run are drawn, and how much is left out between.
        left_out = events[DRAW_LIMIT - DRAW_TAIL:len(events) - DRAW_TAIL]
        note = Event(left_out[0].record, left_out[0].source, None,
                     "… %d more calls not drawn: a diagram draws the first %d and the last %d, the timeline more"
                     % (len(left_out), DRAW_LIMIT - DRAW_TAIL, DRAW_TAIL))
        events = events[:DRAW_LIMIT - DRAW_TAIL] + [note] + events[len(events) - DRAW_TAIL:]
    for event in events:
        text = mermaid_text(event.text)
        if event.target is None:
            lines.append("    Note over %s: %s" % (event.source, text))
        else:
            lines.append("    %s%s%s: %s" % (event.source, event.arrow, event.target, text))
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------ trace-event JSON


def process_names(model):
    """The timeline's rows: a process each, named and in the diagram's order."""
    out = []
    for index, pid in enumerate(model.order):
        name = model.label(pid)
        out.append({"name": "process_name", "ph": "M", "pid": pid, "tid": pid, "args": {"name": name}})
        out.append({"name": "process_sort_index", "ph": "M", "pid": pid, "tid": pid, "args": {"sort_index": index}})
        out.append({"name": "thread_name", "ph": "M", "pid": pid, "tid": pid, "args": {"name": name}})
    return out


def handler_end(later_records, r, us):
    """When the handler of signal record `r` ended: its rt_sigreturn's end,
    or the delivery's own end when another signal or nothing came first."""
    for later in later_records:
        if later.kind == "call" and later.name == "rt_sigreturn":
            return us(later.start) + round(later.dur * 1e6)
        if later.kind == "signal":
            break
    return us(r.end)


def to_timeline(model, title):
    def us(t):
        """Whole microseconds since the first call: strace's own resolution."""
        return round((t - model.t0) * 1e6)

    out = process_names(model)
    first_slice = {}
    handler_slices = {}   # id(signal record) -> ts
    by_pid = {}
    kept = set()          # ids of the records that have a slice
    half = SLICE_LIMIT // 2
    for r in model.records:
        by_pid.setdefault(r.pid, []).append(r)
    for pid, own in by_pid.items():
        for i, r in enumerate(own):
            if half <= i < len(own) - half:
                # a process's first and last calls; one mark for those between
                if i == half:
                    out.append({"name": "%d calls not shown" % (len(own) - 2 * half), "cat": "syscall", "ph": "i",
                                "s": "t", "ts": us(r.start), "pid": pid, "tid": pid})
                continue
            kept.add(id(r))
            if r.kind == "call":
                slice_ = {"name": r.name, "cat": "syscall", "ph": "X", "ts": us(r.start), "dur": round(r.dur * 1e6),
                          "pid": pid, "tid": pid, "args": {"call": r.text[:400]}}
            elif r.kind == "signal":
                # the handler runs from the delivery to its rt_sigreturn
                end = handler_end(own[i + 1:], r, us)
                slice_ = {"name": signal_name(r.text), "cat": "syscall", "ph": "X", "ts": us(r.start),
                          "dur": end - us(r.start), "pid": pid, "tid": pid, "args": {"signal": r.text}}
                handler_slices[id(r)] = slice_["ts"]
            else:
                slice_ = {"name": r.text.strip("+ "), "cat": "syscall", "ph": "i", "s": "t", "ts": us(r.start),
                          "pid": pid, "tid": pid}
            first_slice.setdefault(pid, slice_["ts"])
            out.append(slice_)
    flow = 0
    for event in model.events:
        r = event.record
        target = None
        name = None
        if r.kind == "call" and r.name in ("clone", "clone3", "fork", "vfork") and event.target != event.source:
            target = int(event.target[1:])
            name = "fork"
            end_ts = first_slice.get(target)
        elif getattr(event, "signal", None):
            target, name = event.signal
            end_ts = None
            for later in by_pid.get(target, []):
                if later.kind == "signal" and later.seq > r.seq and signal_name(later.text) == name:
                    end_ts = handler_slices.get(id(later))
                    break
        if target is None or end_ts is None or id(r) not in kept:
            continue
        flow += 1
        out.append({"name": name, "cat": "syscall", "ph": "s", "id": flow, "ts": us(r.start), "pid": r.pid, "tid": r.pid})
        out.append({"name": name, "cat": "syscall", "ph": "f", "bp": "e", "id": flow, "ts": end_ts, "pid": target, "tid": target})
    return {"traceEvents": out, "displayTimeUnit": "ms", "otherData": {"title": title}}


def convert(logs, parties=None, title="", mermaid=None, timeline=None, left=(), show_calls=False, page=None):
    records = join_calls(read_lines(logs))
    if not records:
        raise Stop("no system calls in %s (was it written by strace -f -ttt -T -y?)" % ", ".join(map(shown, logs)))
    if parties is None:
        parties = {}
    model = Model(records, parties, left)
    # both drawn before either file is opened: a failure leaves no empty file
    text = to_mermaid(model, title)
    events = json.dumps(to_timeline(model, title), indent=0) + "\n" if timeline else ""
    if mermaid:
        with open(mermaid, "w", encoding="utf-8") as f:
            f.write(text)
    if timeline:
        with open(timeline, "w", encoding="utf-8") as f:
            f.write(events)
    if page:
        pages.write(page[0], title, text, page[1])
    if show_calls:
        sys.stdout.write(calls.listing(model, None if show_calls is True else show_calls))
    elif not mermaid and not timeline and not page:
        sys.stdout.write(text)
