"""The kinds of program, one a lesson. Each is made from a Draw: its C text
(at most about thirty lines, clean under -Wall -Wextra -Werror) and the
same program as the model's steps (model.py), from the same choices, side
by side, so that the two cannot drift apart unseen: the real runs judge
the model of every variant before it is issued.

Every race a program holds is one the runs can force from outside: at each
fork the fork holder holds one side until the other ends, waits or
replaces its program (tools/hold.cpp), so a racing process writes its
part in one piece, and no outcome needs the scheduler to stop a process
between two of its own steps."""

WORDS = ("apple", "bread", "cedar", "delta", "ember", "fjord", "grape", "heron", "indigo", "jolly", "kayak",
         "lemon", "maple", "north", "olive", "pearl", "quartz", "raven", "sugar", "tiger", "umber", "vivid",
         "walnut", "yellow")

INCLUDES = {
    "fcntl": "#include <fcntl.h>", "signal": "#include <signal.h>", "stdio": "#include <stdio.h>",
    "stdlib": "#include <stdlib.h>", "string": "#include <string.h>", "ipc": "#include <sys/ipc.h>",
    "mman": "#include <sys/mman.h>", "shm": "#include <sys/shm.h>", "wait": "#include <sys/wait.h>",
    "unistd": "#include <unistd.h>",
}
FORK_CHECK = ["    if (pid == -1)", "        return 1;"]
HANDLER = ["static void on_usr1(int sig) { (void)sig; }"]
POKES = ("X", "Z", "Q", "#", "@", "*")  # a byte another process writes


def c_text(text):
    """A C string literal's body for `text` (words, spaces, newlines)."""
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def program(includes, body, top=()):
    lines = [INCLUDES[name] for name in includes] + [""] + list(top) + (["" ] if top else [])
    return "\n".join(lines + ["int main(void)", "{"] + body + ["}", ""])


def words(draw, n):
    chosen = []
    while len(chosen) < n:
        w = draw.choice(WORDS)
        if w not in chosen:
            chosen.append(w)
    return chosen


class Variant:
    """One program: `params` (what was drawn), `source` (C), `code` (the
    model's steps), `shm`/`file` (a segment's or a file's first content,
    None without), and `left` (the question on what is left behind, or
    None), and `misread`: the steps of programs a learner may take it
    for (their outcomes make wrong options)."""

    def __init__(self, family, params, source, code, shm=None, file=None, left=None):
        self.family, self.params, self.source, self.code = family, params, source, code
        self.shm, self.file, self.left = shm, file, left
        self.misread = []  # the model's steps of programs a learner may read this one as


# ----------------------------------------------------------------- forks

def forks(draw):
    """A loop of forks, each followed by the parent's wait, printing with
    and without a newline, or fflush, before the first fork."""
    w0, w1, w2 = words(draw, 3)
    p = {"n": 1 + draw.below(3), "newline": draw.chance(), "flush": draw.chance(), "sep": draw.choice(["\n", " "]),
         "shape": draw.choice(["tree", "fan"]), "tail": draw.chance(), "words": [w0, w1, w2]}
    head = w0 + ("\n" if p["newline"] else " ")
    body = [f'    printf("{c_text(head)}");'] + (["    fflush(stdout);"] if p["flush"] else [])
    body += [f"    for (int i = 0; i < {p['n']}; i++) {{", "        pid_t pid = fork();"]
    body += ["    " + line for line in FORK_CHECK]
    body += ["        if (pid > 0)", "            waitpid(pid, NULL, 0);",
             f'        printf("{w1}%d{c_text(p["sep"])}", i);']
    if p["shape"] == "fan":
        body += ["        if (pid == 0)", "            break;"]
    body += ["    }"] + ([f'    printf("{w2}\\n");'] if p["tail"] else []) + ["    return 0;"]
    variant = Variant("forks", p, program(["stdio", "wait", "unistd"], body), forks_code(p, head))
    # Misreadings: the other shape (every child going on with the loop, or
    # none), and the loop run once more.
    variant.misread = [forks_code(dict(p, shape="fan" if p["shape"] == "tree" else "tree"), head),
                       forks_code(dict(p, n=p["n"] + 1), head)]
    return variant


def forks_code(p, head):
    w1, w2 = p["words"][1:]
    tail = ((("print", w2 + "\n"),) if p["tail"] else ()) + (("exit", 0),)

    def from_iteration(i):
        if i == p["n"]:
            return tail
        line = ("print", f"{w1}{i}{p['sep']}")
        child = (line,) + (tail if p["shape"] == "fan" else from_iteration(i + 1))
        return (("fork", child), ("wait",), line) + from_iteration(i + 1)
    return (("print", head),) + ((("flush",),) if p["flush"] else ()) + from_iteration(0)


# ----------------------------------------------------------------- order

def order(draw):
    """A parent's and a child's line, ordered by wait, by nothing or by a
    signal; with text printed before the fork, and fflush or not."""
    w0, w1, w2 = words(draw, 3)
    p = {"by": draw.choice(["wait", "nothing", "signal"]), "before": draw.choice(["", " ", "\n"]),
         "flush": draw.chance(), "child_status": draw.below(6), "add": draw.below(4), "words": [w0, w1, w2]}
    head = (w0 + p["before"]) if p["before"] else ""
    signal = p["by"] == "signal"
    top = HANDLER if signal else []
    body = []
    if signal:
        body += ["    sigset_t usr1, old;", "    sigemptyset(&usr1);", "    sigaddset(&usr1, SIGUSR1);",
                 "    sigprocmask(SIG_BLOCK, &usr1, &old);", "    signal(SIGUSR1, on_usr1);"]
    body += [f'    printf("{c_text(head)}");'] if head else []
    body += ["    int status;", "    pid_t pid = fork();"] + FORK_CHECK + ["    if (pid == 0) {"]
    body += ["        sigsuspend(&old);"] if signal else []
    body += [f'        printf("{w1}\\n");', f"        exit({p['child_status']});", "    }"]
    body += ["    waitpid(pid, &status, 0);"] if p["by"] == "wait" else []
    body += [f'    printf("{w2}\\n");'] + (["    fflush(stdout);"] if p["flush"] else [])
    body += ["    kill(pid, SIGUSR1);"] if signal else []
    body += ["    waitpid(pid, &status, 0);"] if p["by"] != "wait" else []
    body += [f"    return WIFEXITED(status) ? WEXITSTATUS(status) + {p['add']} : 1;"]
    child = ((("suspend",),) if signal else ()) + (("print", w1 + "\n"), ("exit", p["child_status"]))
    code = ((("block",), ("handler",)) if signal else ()) + ((("print", head),) if head else ())
    code += (("fork", child),) + ((("wait",),) if p["by"] == "wait" else ())
    code += (("print", w2 + "\n"),) + ((("flush",),) if p["flush"] else ()) + ((("kill",),) if signal else ())
    code += ((("wait",),) if p["by"] != "wait" else ()) + (("status", p["add"]),)
    includes = ["signal", "stdio", "stdlib", "wait", "unistd"] if signal else ["stdio", "stdlib", "wait", "unistd"]
    return Variant("order", p, program(includes, body, top), code)


# --------------------------------------------------------------- signals

# How the child waits for SIGUSR1, with where its handler is installed:
# every pair whose outcomes the runs can force (a handler installed after
# the fork with nothing blocked loses the signal between two of the
# child's own steps, which no hold can force: never drawn).
SIGNAL_WAYS = (("pause", "before"), ("pause", "none"), ("suspend", "before"), ("suspend", "after"),
               ("unblock_pause", "before"), ("unblock_pause", "after"), ("suspend", "none"))


def signals(draw):
    """A child that waits for SIGUSR1 (pause, sigsuspend, or unblocking
    then pause), a handler installed before or after the fork or not at
    all; the parent prints its line, then sends the signal. (Sent
    before that line, the child's line and the parent's would race after
    the child wakes, a race no hold at a fork can force.)"""
    w0, w1, w2 = words(draw, 3)
    wait, handler = draw.choice(SIGNAL_WAYS)
    p = {"wait": wait, "handler": handler, "flush": draw.chance(),
         "child_status": draw.below(8), "words": [w0, w1, w2]}
    blocks = wait != "pause"
    top = HANDLER if handler != "none" else []
    body = []
    if blocks:
        body += ["    sigset_t usr1, old;", "    sigemptyset(&usr1);", "    sigaddset(&usr1, SIGUSR1);",
                 "    sigprocmask(SIG_BLOCK, &usr1, &old);"]
    body += ["    signal(SIGUSR1, on_usr1);"] if handler == "before" else []
    body += ["    pid_t pid = fork();"] + FORK_CHECK + ["    if (pid == 0) {"]
    body += ["        signal(SIGUSR1, on_usr1);"] if handler == "after" else []
    body += {"pause": ["        pause();"], "suspend": ["        sigsuspend(&old);"],
             "unblock_pause": ["        sigprocmask(SIG_SETMASK, &old, NULL);", "        pause();"]}[wait]
    body += [f'        printf("{w1}\\n");', f"        return {p['child_status']};", "    }"]
    say = [f'    printf("{w0}\\n");'] + (["    fflush(stdout);"] if p["flush"] else [])
    body += say + ["    kill(pid, SIGUSR1);"]
    body += ["    int status;", "    waitpid(pid, &status, 0);", "    if (WIFSIGNALED(status))",
             f'        printf("{w2} %d\\n", WTERMSIG(status));',
             "    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;"]
    child = ((("handler",),) if handler == "after" else ())
    child += {"pause": (("pause",),), "suspend": (("suspend",),), "unblock_pause": (("unblock",), ("pause",))}[wait]
    child += (("print", w1 + "\n"), ("exit", p["child_status"]))
    code = ((("block",),) if blocks else ()) + ((("handler",),) if handler == "before" else ()) + (("fork", child),)
    said = (("print", w0 + "\n"),) + ((("flush",),) if p["flush"] else ())
    code += said + (("kill",),)
    code += (("wait",), ("report", w2), ("status", 0))
    includes = ["signal", "stdio", "wait", "unistd"]
    return Variant("signals", p, program(includes, body, top), code)


# --------------------------------------------------------------- segment

def segment(draw):
    """A System V segment the child writes and the parent reads, with the
    parent waiting first or not, removing it or not. Read while the child
    may be writing, the child changes one byte: printf's %s reads a string
    twice (its length, then its bytes), so a word copied over another
    while it is read can come out torn (the runs showed "maple\\0\\n"),
    in more ways than the runs could ever force."""
    w0, w1 = words(draw, 2)
    p = {"key": 0x1000 + draw.below(0xF000), "append": draw.chance(), "wait": draw.choice(["before", "after"]),
         "remove": draw.chance(), "words": [w0, w1], "at": draw.below(len(w0)), "byte": draw.choice(POKES)}
    if p["wait"] == "before":  # the child's whole word, read after it ended
        change = f'        {"strcat" if p["append"] else "strcpy"}(text, "{w1}");'
        child = (("shm_append" if p["append"] else "shm_write", w1), ("exit", 0))
    else:  # one byte, read while the child may write it (a word could be read half written)
        change = f"        text[{p['at']}] = '{p['byte']}';"
        child = (("shm_poke", p["at"], p["byte"]), ("exit", 0))
    body = [f"    int id = shmget({p['key']:#x}, 64, IPC_CREAT | 0600);", "    char *text = shmat(id, NULL, 0);",
            "    if (text == (char *)-1) {", '        perror("shm");', "        return 1;", "    }",
            f'    strcpy(text, "{w0}");', "    pid_t pid = fork();", "    if (pid == 0) {",
            change, "        return 0;", "    }"]
    waiting = ["    waitpid(pid, NULL, 0);"]
    body += (waiting if p["wait"] == "before" else []) + ['    printf("%s\\n", text);']
    body += (waiting if p["wait"] == "after" else []) + ["    shmdt(text);"]
    body += ["    shmctl(id, IPC_RMID, NULL);"] if p["remove"] else []
    body += ["    return 0;"]
    code = (("shm_write", w0), ("fork", child)) + ((("wait",),) if p["wait"] == "before" else ())
    code += (("shm_print",),) + ((("wait",),) if p["wait"] == "after" else ())
    code += ((("shm_remove",),) if p["remove"] else ()) + (("exit", 0),)
    includes = ["stdio", "string", "ipc", "shm", "wait", "unistd"]
    return Variant("segment", p, program(includes, body), code, shm="",
                   left=("How many segments does `ipcs -m` list once every process has ended "
                         "(in an IPC namespace of its own, empty before)?"))


# ------------------------------------------------------------------ exec

def exec_(draw):
    """Output buffered before execl, a failed execl (no PATH search), and
    fork with execl in both processes."""
    w0, w1, w2 = words(draw, 3)
    p = {"newline": draw.chance(), "flush": draw.chance(), "fork": draw.chance(),
         "child_path": draw.choice(["/bin/echo", "echo"]), "child_end": draw.choice(["_exit", "return"]),
         "wait": draw.chance(), "path": draw.choice(["/bin/echo", "/bin/echo", "echo"]),
         "child_status": 2 + draw.below(5), "status": 2 + draw.below(5), "words": [w0, w1, w2]}
    head = w0 + ("\n" if p["newline"] else " ")
    body = [f'    printf("{c_text(head)}");'] + (["    fflush(stdout);"] if p["flush"] else [])
    code = (("print", head),) + ((("flush",),) if p["flush"] else ())
    if p["fork"]:
        ending = f"_exit({p['child_status']})" if p["child_end"] == "_exit" else f"return {p['child_status']}"
        body += ["    pid_t pid = fork();"] + FORK_CHECK + ["    if (pid == 0) {",
                 f'        execl("{p["child_path"]}", "echo", "{w1}", (char *)NULL);', '        perror("execl");',
                 f"        {ending};",
                 "    }"]
        body += ["    waitpid(pid, NULL, 0);"] if p["wait"] else []
        end = ("quit" if p["child_end"] == "_exit" else "exit", p["child_status"])
        child = (("exec", w1),) if p["child_path"] == "/bin/echo" else (end,)
        code += (("fork", child),) + ((("wait",),) if p["wait"] else ())
    body += [f'    execl("{p["path"]}", "echo", "{w2}", (char *)NULL);', '    perror("execl");',
             f"    return {p['status']};"]
    code += ((("exec", w2),) if p["path"] == "/bin/echo" else ()) + (("exit", p["status"]),)
    return Variant("exec", p, program(["stdio", "wait", "unistd"], body), code)


# --------------------------------------------------------------- mapping

def mapping(draw):
    """A file mapped shared or private, changed through the mapping or
    not, while a child writes into the file with pwrite."""
    w0, w1, name = words(draw, 3)
    if len(w1) > len(w0):
        w0, w1 = w1, w0
    p = {"kind": draw.choice(["MAP_SHARED", "MAP_PRIVATE"]), "poke": draw.choice(["", "X", "Z", "#"]),
         "wait": draw.choice(["before", "after"]), "file": name + ".txt", "words": [w0, w1],
         "at": draw.below(len(w0)), "byte": draw.choice(POKES)}
    # Read while the child may write, the child writes one byte (a word
    # could be read half written, as the segment's runs showed).
    text, at = (w1, 0) if p["wait"] == "before" else (p["byte"], p["at"])
    kind = "shared" if p["kind"] == "MAP_SHARED" else "private"
    n = len(w0) + 1
    body = [f'    int fd = open("{p["file"]}", O_RDWR | O_CREAT | O_TRUNC, 0600);',
            f'    if (fd == -1 || write(fd, "{w0}\\n", {n}) != {n})', "        return 1;",
            f"    char *map = mmap(NULL, {n}, PROT_READ | PROT_WRITE, {p['kind']}, fd, 0);",
            "    if (map == MAP_FAILED)", "        return 1;"]
    body += [f"    map[0] = '{p['poke']}';"] if p["poke"] else []
    body += ["    pid_t pid = fork();", "    if (pid == 0) {",
             f'        if (pwrite(fd, "{text}", {len(text)}, {at}) != {len(text)})', "            return 1;",
             "        return 0;", "    }"]
    waiting = ["    waitpid(pid, NULL, 0);"]
    body += (waiting if p["wait"] == "before" else []) + [f"    fwrite(map, 1, {n}, stdout);"]
    body += (waiting if p["wait"] == "after" else []) + ["    return 0;"]
    code = ((("map_write", p["poke"], kind),) if p["poke"] else ())
    code += (("fork", (("file_write", text, at), ("exit", 0))),) + ((("wait",),) if p["wait"] == "before" else ())
    code += (("map_print", kind),) + ((("wait",),) if p["wait"] == "after" else ()) + (("exit", 0),)
    return Variant("mapping", p, program(["fcntl", "stdio", "mman", "wait", "unistd"], body), code,
                   file=w0 + "\n", left=f"What does {p['file']} hold once every process has ended?")


FAMILIES = {"forks": forks, "order": order, "signals": signals, "segment": segment, "exec": exec_,
            "mapping": mapping}
LESSONS = {
    "forks": "a loop of forks with prints, and stdio's buffer copied by fork",
    "order": "a parent's and a child's line, ordered by wait, by nothing, or by a signal",
    "signals": "a handler, a blocked signal, pause against sigsuspend, and a signal sent before the child is ready",
    "segment": "a System V segment written and read with and without waiting, and what ipcs shows after",
    "exec": "exec after buffered output, a failed exec, and fork with exec in both processes",
    "mapping": "a file mapped shared or private while another process changes it",
}


def make(family, seed):
    """The variant of `family` drawn from `seed` (a whole number)."""
    from .draw import Draw
    if family not in FAMILIES:
        raise KeyError(family)
    return FAMILIES[family](Draw(f"{family}:{seed}"))
