"""A student's program compiled: by their Makefile or straight from their
sources, in a box of its own, with the compiler's messages kept short."""

import os
import re
import shutil
import subprocess
import threading

from . import box, places, runner, slots, text
from .copying import SUBMISSION

SOURCE_SUFFIXES = (".c", ".cc", ".cpp")
MAKEFILES = ("GNUmakefile", "makefile", "Makefile")
# /ipclab in the compile's sandbox holds peers/exchange.hpp, the layout of
# the segment the two parley parties share, and nothing else of ours.
C_COMPILE = ["cc", "-O2", "-I/ipclab"]
CXX_COMPILE = ["c++", "-std=c++20", "-O2", "-I/ipclab"]
SHARED_HEADERS = ["peers/exchange.hpp"]
INCLUDE_IN_HOME = ".ipclab"  # where /ipclab is, in a box without a view of its own
COMPILE_DEADLINE = 120      # seconds for one program's compile (or make)
# One compile's box: the compiler's processes together, the folder it
# writes in (the student's copy, /tmp and all), the program it makes.
COMPILE_LIMITS = places.Limits(memory=1 << 30, per_process=2 << 30, cpu=120, wall=COMPILE_DEADLINE,
                               disk=256 << 20, inodes=8192, fsize=128 << 20)
COMPILER_LINES = 12         # lines of a compiler's messages kept


def regular_file(path):
    return os.path.isfile(path) and not os.path.islink(path)


def run_compile(batch, copy, argv, program):
    """(status, output, path of what it built or None) of one compile in a
    box of its own: the student's copy is its home and only writable
    place (sized), no network, its own processes, memory and CPU bounded.
    status None when it was ended."""
    slot = slots.take_slot()
    try:
        the_box = box.Box(batch.place, COMPILE_LIMITS, batch.scratch, slot=slot)
    except OSError:
        slots.give_slot(slot)
        raise
    try:
        the_box.seed(copy, **SUBMISSION)
        the_box.ask_back(program)
        if batch.place.namespaces:
            ro = [(batch.include, "/ipclab")]
        else:
            ro = []
            include = os.path.join(the_box.home(), INCLUDE_IN_HOME)
            shutil.rmtree(include, ignore_errors=True)
            shutil.copytree(batch.include, include)
            argv = [f"-I{include}" if a == "-I/ipclab" else a for a in argv]
        with batch.lock:
            if batch.stopping:
                return None, b"", None
            process = the_box.popen(the_box.command(argv, ro=ro), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            batch.compiles.add(process)
        output = bytearray()
        reader = threading.Thread(target=runner.drain, args=(process.stdout.fileno(), output, 64 << 10))
        reader.start()
        try:
            process.wait(timeout=COMPILE_DEADLINE)
            timed_out = False
        except subprocess.TimeoutExpired:
            timed_out = True
        the_box.end()  # nothing it started outlives it
        reader.join()
        process.stdout.close()
        with batch.lock:
            batch.compiles.discard(process)
        if timed_out:
            output += f"\n(ended: not done within {COMPILE_DEADLINE} s)".encode()
            return 124, bytes(output), None
        built = the_box.out_path(program)
        if process.returncode == 0 and regular_file(built):
            kept = os.path.join(batch.scratch, f"built-{slot}-{program}")
            shutil.copyfile(built, kept)
            return 0, bytes(output), kept
        return process.returncode, bytes(output), None
    finally:
        the_box.remove()
        slots.give_slot(slot)


def no_rule_for(program, output):
    """Whether make said it has no rule for `program` itself: the student
    did not write it (a rule whose own prerequisite is missing is theirs,
    and does not compile)."""
    said = output.decode("utf-8", "surrogateescape")
    return re.search(rf"No rule to make target [`']{re.escape(program)}'\.  Stop\.", said) is not None


def build_program(batch, copy, out, program):
    """Compiles one program of a student into `out`: None when it built, or
    why there is no program."""
    source = next((program + s for s in SOURCE_SUFFIXES if regular_file(os.path.join(copy, program + s))), None)
    makefile = any(regular_file(os.path.join(copy, m)) for m in MAKEFILES)
    if source is not None:
        compiler = C_COMPILE if source.endswith(".c") else CXX_COMPILE
        argv = compiler + ["-o", program, source]
    elif makefile:
        argv = ["make", "--no-print-directory", program]
    else:
        return (f"missing: no {program}.c, {program}.cc or {program}.cpp, and no Makefile, "
                "in the student's folder")
    built = os.path.join(copy, program)
    if os.path.lexists(built):
        # Not a left-over executable: only what this compile makes.
        shutil.rmtree(built) if os.path.isdir(built) and not os.path.islink(built) else os.unlink(built)
    try:
        status, output, built = run_compile(batch, copy, argv, program)
    except OSError as e:  # this student's result; the class goes on
        return f"not built: the box for its compile could not be made ({text.safe(str(e))})"
    if status is None:
        return "not built: the batch was interrupted"
    shown = [text.cut(line) for line in output.decode("utf-8", "surrogateescape").rstrip("\n").split("\n")]
    if len(shown) > COMPILER_LINES:
        shown = shown[:COMPILER_LINES] + [f"(… {len(shown) - COMPILER_LINES} lines more)"]
    command = " ".join(argv)
    if status != 0 and source is None and no_rule_for(program, output):
        return f"missing: no {program}.c, {program}.cc or {program}.cpp, and no rule for it in the Makefile"
    if status != 0:
        return f"does not compile: {command} ended with status {status}:\n" + "\n".join(shown)
    if built is None:
        return f"not built: {command} made no executable file {program}"
    os.replace(built, os.path.join(out, program))
    os.chmod(os.path.join(out, program), 0o755)
    return None
