"""tools/trace: a picture of one real run, drawn from what the kernel saw.

    tools/trace [--calls] [--mermaid FILE] [--timeline FILE] [--page FILE] [--save-strace FILE] PROGRAM [ARGS...]
    tools/trace --all DIR [NAME...]
    tools/trace [--calls [--width N]] [--mermaid FILE] [--timeline FILE] --from-strace LOG [LOG...]
    tools/trace --strace-options

Runs PROGRAM (one of ours by name from the build directory, $IPCLAB_BUILD_DIR
or build/, or any path) under `strace -f -ttt -T -y` and turns the record into

  * a Mermaid sequenceDiagram: one participant per process (parent, child,
    grandchild..., with the programs it ran), the shared objects the run
    touched (System V segments with their keys, files mapped shared) and
    standard input, output and error; one arrow per call that carries a
    mechanism, in the order the kernel saw them; a long run of the same calls
    folded into one note with its count and duration;
  * a trace-event JSON timeline (Perfetto UI, chrome://tracing): a track per
    process, a slice per system call, flow arrows for fork and signals.

Without a file option the Mermaid text goes to standard output. The program's
own output goes to standard error. Every run is made inside a private System V
IPC namespace (unshare --ipc, with a user namespace when not root), so the
segments it makes never meet another run's. parleyhand is driven as the tour
drives it: its first party peers/parleylead on a pseudo-terminal of its own,
the lines typed in turn; pagewatch runs on a pseudo-terminal, and 3 s in
peers/pagepoke changes byte 0 to 'z'. Both parties are traced, in one box
(RunBox), where they reach each other as two programs of one user do.

--page FILE writes the diagram as an HTML page that a browser draws offline,
with Mermaid's own library as installed here inside it (tools/ipclab/page.py
says where it is looked for); nothing is fetched when the page is viewed.
--all DIR writes DIR/NAME.mmd and DIR/NAME.json for every program the tour
shows (or the NAMEs given), DIR/NAME.html too where the library is
installed, and one line per program saying where.
--from-strace converts a record made with the options above (the tests use it);
several records, one per party, are merged as a run's are. --strace-options
prints those options, one a line (the tour records its runs with them).
--calls prints, instead of the Mermaid text, the calls that carry a mechanism,
one a line, each labelled with the process that made it (tools/ipclab/calls.py);
with --width N, a call that does not fit N columns is broken onto lines beneath.

Whatever a program writes or is called, the diagram shows it as text: Mermaid's
special characters are written as its entity codes. A diagram draws at most
DRAW_LIMIT arrows and notes, a timeline SLICE_LIMIT slices per process. Once
the program has ended, what it left running gets LEFT_GRACE seconds; then it
is ended, and the diagram and standard error say so. INT, TERM and HUP end
strace, the program and everything it started, remove the scratch directory,
and this tool ends with 128 + the signal's number.
"""

import argparse
import os
import signal
import sys

from .. import catalogue, paths, processes, strace
from .. import page as pages
from ..errors import Stop
from ..text import path_text as shown
from ..trace import check_strace, in_private_ipc_namespace, read_parties, trace_one
from ..trace_draw import convert
from ..trace_model import base

PROGRAMS = catalogue.NAMES


USAGE = """usage: tools/trace [--calls] [--mermaid FILE] [--timeline FILE] [--page FILE] [--save-strace FILE] PROGRAM [ARGS...]
       tools/trace --all DIR [NAME...]
       tools/trace [--calls] [--mermaid FILE] [--timeline FILE] [--page FILE] --from-strace LOG [LOG...]
       tools/trace --strace-options

Runs PROGRAM (one of ours by name from $IPCLAB_BUILD_DIR or build/, or any
path) under strace -f and draws this run: a Mermaid sequenceDiagram (--mermaid
FILE; standard output without a file option) and a trace-event JSON timeline
for Perfetto's UI or chrome://tracing (--timeline FILE). The program's output
goes to standard error.

  --page FILE        the diagram as an HTML page that opens offline: Mermaid's
                     own library, as installed here, inside it (nothing is
                     fetched when it is viewed)
  --all DIR          DIR/NAME.mmd and DIR/NAME.json for each program the tour
                     shows (or each NAME given), and DIR/NAME.html where
                     Mermaid's library is installed; one line per program says where
  --from-strace LOG  draw from a record made by strace -f -ttt -T -y (and its
                     LOG.parties); records of several parties are merged
  --save-strace FILE keep the run's record (the parties' records merged, and
                     FILE.parties naming each party when there are several)
  --calls            instead of the Mermaid text, the calls that carry a
                     mechanism (process creation, exec, wait, signals,
                     segments, a file mapped shared, writes to standard
                     output), each labelled with the process that made it
  --strace-options   the options of strace a record for --from-strace needs
                     (one a line), and nothing else
"""


class Parser(argparse.ArgumentParser):
    """argparse, with a bad command line said as Stop."""

    def error(self, message):
        raise Stop("%s (see --help)" % message)


def parse(argv):
    """The options; the rest (PROGRAM and its ARGS, or more records) as it
    came, options after PROGRAM being the program's own."""
    p = Parser(prog=paths.command("trace"), add_help=False)
    p.add_argument("-h", "--help", action="store_true")
    p.add_argument("--strace-options", action="store_true")
    p.add_argument("--calls", action="store_true")
    p.add_argument("--width", type=int, metavar="N")
    for option in ("--mermaid", "--timeline", "--page", "--save-strace", "--from-strace", "--all"):
        p.add_argument(option)
    p.add_argument("rest", nargs=argparse.REMAINDER)
    options = p.parse_args(argv)
    if options.rest[:1] == ["--"]:
        options.rest = options.rest[1:]
    return options


def main(argv):
    options = parse(argv)
    if options.help:
        sys.stdout.write(paths.named(USAGE))
        return 0
    if options.strace_options:
        sys.stdout.write("".join(word + "\n" for word in strace.OPTIONS))
        return 0
    mermaid, timeline, page, save = options.mermaid, options.timeline, options.page, options.save_strace
    source, all_dir, show_calls, rest = options.from_strace, options.all, options.calls, options.rest
    if options.width is not None and (not show_calls or options.width < 40):
        raise Stop("--width N goes with --calls, and N is at least 40")
    show_calls = show_calls and (options.width or True)  # the width the calls fit, or True
    script = pages.library()
    if page is not None:
        if script is None:
            raise Stop(pages.not_found())
        page = (page, script)
    if source is not None:
        # more records (one per party, as a run of several parties makes
        # them) may follow: they are merged as such a run's are
        sources = [source] + rest
        parties = {}
        for log in sources:
            parties.update(read_parties(log + ".parties"))
        title = paths.command("trace") + " --from-strace " + " ".join(shown(base(log)) for log in sources)
        convert(sources, parties, title, mermaid, timeline, show_calls=show_calls, page=page)
        return 0
    if all_dir is None and not rest:
        raise Stop("no PROGRAM given (see --help)")
    if all_dir is not None and show_calls:
        raise Stop("--calls shows one run: not with --all (see --help)")
    for name in rest if all_dir is not None else []:
        if name not in PROGRAMS:
            raise Stop("no program '%s'; the programs are: %s" % (name, " ".join(PROGRAMS)))
    check_strace()
    status = in_private_ipc_namespace(argv)
    if status is not None:
        return status
    if all_dir is None:
        trace_one(rest[0], rest[1:], mermaid, timeline, save, show_calls=show_calls, page=page)
        return 0
    os.makedirs(all_dir, exist_ok=True)
    trouble = 0
    if script is None:
        print("trace: %s; so no pages, only the Mermaid texts and timelines" % pages.not_found(), file=sys.stderr)
    for name in rest or PROGRAMS:
        stem = os.path.join(all_dir, name)
        try:
            trace_one(name, [], stem + ".mmd", stem + ".json", None, quiet=True,
                      page=(stem + ".html", script) if script else None)
            print("%s: %s.mmd (Mermaid), %s.json (timeline)%s" % (
                name, stem, stem, ", %s.html (a page that draws it offline)" % stem if script else ""))
        except Stop as e:
            print("trace: %s: %s" % (name, e), file=sys.stderr)
            trouble = 1
    return trouble


ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)   # HUP: the terminal was closed


def interrupted(sig, _):
    """Ends the run at the first SIGINT, SIGTERM or SIGHUP, and only once, so
    that the cleanup (its programs ended, its scratch directory removed) runs
    whole; the status says which signal it was."""
    for each in ENDING_SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    sys.exit(128 + sig)


def run(argv):
    """The command: main, with the signals and the subreaper it needs, and
    its errors said in one line; the exit status."""
    for ending in ENDING_SIGNALS:
        signal.signal(ending, interrupted)
    # A subreaper: whatever the program detaches stays below this tool, where
    # the cleanup finds it.
    processes.become_subreaper()
    try:
        return main(argv)
    except Stop as e:
        print("trace: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("trace: %s: %s" % (e.filename or "", e.strerror), file=sys.stderr)
        return 1
