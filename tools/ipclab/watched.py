"""The first process of a run a tool watches, in its box (Box.command's
status_fd), and what it tells."""
import re

# The first process of a run that a tool watches (--status-fd): starts the
# program with default signals, tells the tool its exit status on a
# descriptor the program does not hold, then waits, as the box's process 1,
# for every process the program left (orphans come to it) and ends. A
# program that could not be started at all is told as "exec ERRNO;" before
# the status (127), so the tool never takes it for a run (see started()).
WATCHED = r"""
import ctypes, json, os, signal, sys, time
fd, argv = int(sys.argv[1]), sys.argv[2:]
# Not dumpable (PR_SET_DUMPABLE, 0): the program runs under the same uid,
# and could otherwise open the status descriptor through /proc/PID/fd and
# write a status of its choosing. Its exec makes the program dumpable again.
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(4, 0, 0, 0, 0)
tracer = os.environ.pop("IPCLAB_BOX_TRACER", None)
pid = os.fork()
if pid == 0:
    os.set_inheritable(fd, False)
    if tracer:
        # Stopped before exec, for the tracer to seize: dumpable until then,
        # holding nothing but its standard descriptors.
        libc.prctl(4, 1, 0, 0, 0)
        libc.prctl(0x59616d61, ctypes.c_ulong(-1), 0, 0, 0)  # any tracer, where Yama asks (PR_SET_PTRACER)
        os.kill(os.getpid(), signal.SIGSTOP)
    for sig in (signal.SIGINT, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    try:
        os.execvp(argv[0], argv)
    except OSError as e:
        os.write(2, ("%s: %s\n" % (argv[0], e.strerror)).encode())
        os.write(fd, b"exec %d;" % e.errno)
    os._exit(127)
null = os.open("/dev/null", os.O_RDWR)
for std in (0, 1, 2):
    os.dup2(null, std)
if tracer:
    # The tracer is the program's sibling, not its parent: it seizes the
    # stopped program, which goes on once it is traced.
    os.waitpid(pid, os.WUNTRACED)
    tracing = os.fork()
    if tracing == 0:
        os.set_inheritable(fd, False)
        try:
            command = json.loads(tracer) + ["-p", str(pid)]
            os.execv(command[0], command)
        finally:
            os._exit(127)
    while True:
        try:
            with open("/proc/%d/status" % pid, encoding="ascii") as f:
                if any(line.split() == ["TracerPid:", str(tracing)] for line in f):
                    break
        except OSError:
            break  # gone already: its status says how
        if os.waitpid(tracing, os.WNOHANG)[0] == tracing:
            os.kill(pid, signal.SIGKILL)  # no tracer: not run at all
            os.write(fd, b"exec 1;")
            break
        time.sleep(0.001)
    os.kill(pid, signal.SIGCONT)
status = 0
while True:
    try:
        ended, how = os.wait()
    except ChildProcessError:
        break
    if ended == pid:
        status = os.waitstatus_to_exitcode(how)
        os.write(fd, str(status).encode())
        os.close(fd)
sys.exit(status if status >= 0 else 128 - status)
"""


def started(said):
    """What a watched run told on its status descriptor: (exit status, or
    None when it told none; the errno of an exec that failed, or None)."""
    found = re.fullmatch(rb"(?:exec ([0-9]{1,4});)?(-?[0-9]{1,4})?", said)
    if not found:
        return None, None
    failed = int(found.group(1)) if found.group(1) else None
    return (int(found.group(2)) if found.group(2) else None), failed
