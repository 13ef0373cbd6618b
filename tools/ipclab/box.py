"""box: the one box every tool runs a learner's program in (the checks,
the class's compiles, tools/outcomes, tools/trace).

    place = box.detect()                  # or errors.Refused: what is missing
    b = box.Box(place, box.Limits(), scratch, slot=0)
    proc = b.popen(b.command(argv, ro=[(host, inside)], env={...}), stdout=...)
    ...
    b.end()                               # everything it started is ended
    b.report()                            # what was held, what was not

Three places, one set of promises:

  user namespaces       an ordinary user: bubblewrap, private PID, IPC,
                        mount, network and UTS namespaces;
  root, namespaces      root: the same box, run under a uid of the box's own
                        (one per slot), with a cgroup for memory and
                        processes where one can be made;
  root, no namespaces   root in a container that forbids new namespaces and
                        mounts: the program under a uid of its own per slot
                        (setpriv; a check's test process stays root with a
                        few capabilities and starts each program under that
                        uid itself), its own session, private directories
                        other uids cannot read, rlimits (prlimit); when the
                        box ends every process of that uid is killed and
                        every IPC object it made removed.

Anywhere else detect() refuses, naming what is missing.

In the namespace places the box's only writable filesystem is one tmpfs of
its own, sized and with an inode cap (the root, /dev and the system are
read-only; /tmp, /dev/shm and the home folder are folders of that tmpfs). It
is mounted in a mount namespace that util-linux's unshare makes, so it
vanishes with the box. Our own programs, tools and sources installed under
/usr are covered over: a box shows there only what its tool shows on
purpose (tools/outcomes and tools/trace a copy of the one program of ours
they run, at its path; a check nothing of it), and nothing in the
program's environment names the tool that runs it.
"""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from . import processes
from .copying import copy_tree
from .errors import Refused
from .places import (ROOT_NAMESPACES, ROOT_PLAIN, USER_NAMESPACES, Limits, Place, find_cgroups, really_root,
                     shared_tmp)
from .processes import run_quietly
from .slots import SLOT_UID_BASE, end_uid, give_slot, remove_files_of, remove_ipc_of, take_slot
from .watched import WATCHED


INSIDE_UID = 1000              # the uid the program sees in a namespace box
# Without namespaces, a check's test process stays root, under another uid
# than its programs, with only what it needs of root's: to start each
# program as the box's uid (setuid, setgid) and to end them (kill). It uses
# files as that uid (its filesystem uid), so the folders it shares with them
# are theirs. The engines' default capabilities include all three.
TOOL_CAPABILITIES = ("setuid", "setgid", "kill")
HOME = "/home/user"
PATH = "/usr/local/bin:/usr/bin:/bin"

# util-linux's mount and a tmpfs, in the box's mount namespace: the box's
# one writable filesystem (sized, inodes capped), seeded, then bubblewrap;
# what the caller asked back is copied out after. Thin glue by design.
GLUE = r"""
set -u
box=$IPCLAB_BOX_DIR
mount -t tmpfs -o "size=$IPCLAB_BOX_SIZE,nr_inodes=$IPCLAB_BOX_INODES,mode=0755" box "$box/mnt" || exit 125
mkdir -m 1777 "$box/mnt/tmp" "$box/mnt/shm" && mkdir -m 0755 "$box/mnt/home" || exit 125
if [ -d "$box/seed" ]; then
    cp -R --sparse=always --no-preserve=ownership "$box/seed/." "$box/mnt/home/" 2>/dev/null || exit 124
fi
if [ -z "$IPCLAB_BOX_HARVEST" ]; then
    unset IPCLAB_BOX_DIR IPCLAB_BOX_SIZE IPCLAB_BOX_INODES IPCLAB_BOX_HARVEST IPCLAB_BOX_STATUS_FD
    exec "$@"
fi
"$@"
status=$?
# The run has ended: its output and status descriptor end here too, so
# that the copy below is never taken for a process of the program's still
# writing.
exec </dev/null >/dev/null 2>&1
[ -n "$IPCLAB_BOX_STATUS_FD" ] && eval "exec $IPCLAB_BOX_STATUS_FD>&-"
for name in $IPCLAB_BOX_HARVEST; do
    if [ "$name" = / ]; then   # the whole home, bounded by the box's disk
        cp -R --no-preserve=ownership "$box/mnt/home/." "$box/out/home" 2>/dev/null
        continue
    fi
    if [ -f "$box/mnt/home/$name" ] && [ ! -L "$box/mnt/home/$name" ]; then
        cp --sparse=always --no-preserve=ownership "$box/mnt/home/$name" "$box/out/$name" 2>/dev/null
    fi
done
exit $status
"""

# Joins the cgroups named (colon-separated) before anything else runs.
JOIN = 'IFS=:; for f in $0; do echo 0 > "$f" || exit 125; done; exec "$@"'


# ------------------------------------------------------------ detection

def detect(probe_dir=None):
    """The place this process is in. Raises Refused when no box can be
    made, saying what is missing."""
    tools = {"setpriv": shutil.which("setpriv"), "prlimit": shutil.which("prlimit")}
    root = really_root()
    lacking = [name for name, path in tools.items() if path is None]
    if lacking:
        raise Refused(f"{' and '.join(lacking)} (util-linux) not installed: no box can be made")
    for tool in ("bwrap", "unshare", "mount"):
        if shutil.which(tool) is None:
            ns_why = f"{tool} is not installed" + (" (sudo apt-get install bubblewrap)" if tool == "bwrap" else "")
            break
    else:
        ns_why = probe_namespaces(probe_dir)
    cgroups, cgroup_why = find_cgroups() if root else ({}, "only root makes cgroups here")
    if not root and "memory" not in cgroups:
        cgroups, cgroup_why = find_cgroups()
    if ns_why is None:
        return Place(ROOT_NAMESPACES if root else USER_NAMESPACES, cgroup_why, cgroups)
    if root:
        return Place(ROOT_PLAIN, cgroup_why, cgroups)
    raise Refused(f"no box can be made here: not root, and no namespaces ({ns_why}); run as root, "
                  "or where user namespaces are allowed")


def probe_namespaces(probe_dir):
    """None when a namespace box (the real recipe) starts here, else why not."""
    scratch = tempfile.mkdtemp(prefix="ipclab-box-probe.", dir=probe_dir or shared_tmp())
    try:
        place = Place(ROOT_NAMESPACES if really_root() else USER_NAMESPACES)
        slot = take_slot()
        b = Box(place, Limits(disk=1 << 20, inodes=64), scratch, slot=slot, probe=True)
        try:
            done = run_quietly(b.command(["/bin/true"]), **b.spawn_options())
        finally:
            b.end()
            give_slot(slot)
        if done.returncode == 0:
            return None
        why = done.stderr.decode("utf-8", "replace").strip().splitlines()
        return why[-1] if why else f"the namespace box ended with status {done.returncode}"
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---------------------------------------------------------------- the box

class Box:
    """One box: one check, one compile, one run. Not reused."""

    made = 0

    def __init__(self, place, limits, scratch, slot=0, probe=False, own_uid=True):
        """own_uid: as root, whether the program runs under the slot's uid
        (always without namespaces); without, in a namespace box, it is
        root's, mapped, and sees only what the box shows."""
        Box.made += 1
        self.place, self.limits, self.slot = place, limits, slot
        self.own_uid = place.root and (own_uid or not place.namespaces)
        self.uid = SLOT_UID_BASE + slot if self.own_uid else os.getuid()
        self.gid = SLOT_UID_BASE + slot if self.own_uid else os.getgid()
        self.dir = os.path.join(scratch, f"box-{slot}-{Box.made}")
        os.makedirs(os.path.join(self.dir, "mnt"))
        os.makedirs(os.path.join(self.dir, "out"))
        self.harvest = []
        self.cgroups = []
        self.peak = None
        self.processes = []
        if not probe:
            self.make_cgroups()
        if self.own_uid:
            os.chmod(scratch, os.stat(scratch).st_mode | 0o711)
            for d in (self.dir, os.path.join(self.dir, "mnt"), os.path.join(self.dir, "out")):
                os.chown(d, self.uid, self.gid)
                os.chmod(d, 0o700)
        if not place.namespaces:
            for sub in ("home", "tmp"):
                os.makedirs(os.path.join(self.dir, "mnt", sub), mode=0o700)
                os.chown(os.path.join(self.dir, "mnt", sub), self.uid, self.gid)

    # --- what the box holds -------------------------------------------

    def home(self):
        """The program's working folder, as the program sees it."""
        return HOME if self.place.namespaces else os.path.join(self.dir, "mnt", "home")

    def seed(self, source, **bounds):
        """The program's home starts as a bounded copy of `source` (see
        copy_tree); returns what was passed over."""
        target = os.path.join(self.dir, "seed") if self.place.namespaces else os.path.join(self.dir, "mnt", "home")
        if os.path.isdir(target):
            os.rmdir(target)
        skipped = copy_tree(source, target, **bounds)
        if self.own_uid:
            for d, dirs, files in os.walk(target):
                os.lchown(d, self.uid, self.gid)
                for name in dirs + files:
                    os.lchown(os.path.join(d, name), self.uid, self.gid)
        return skipped

    def copy_in(self, path):
        """A copy of the file `path` that the box's uid can read (the
        tool's own files may be where it cannot), to show it in the box
        at `path`: Box.command(ro=[(copy, path)]). The copy has the
        file's own name (without namespaces it runs from there, and a
        program is known by its name), each in a folder of its own."""
        folder = os.path.join(self.dir, "in")
        os.makedirs(folder, exist_ok=True)
        own = os.path.join(folder, str(len(os.listdir(folder))))
        os.mkdir(own)
        copy = os.path.join(own, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o755)
        if self.own_uid:
            for each in (folder, own):
                os.chmod(each, 0o755)
            os.chmod(self.dir, 0o711)
        return copy

    def ask_back(self, name):
        """After the run, the file `name` of the home folder is copied to
        out_path(name) (bounded by the box's disk)."""
        if "/" in name or name.startswith(".") or not name.strip():
            raise ValueError(f"not a plain file name: {name!r}")
        self.harvest.append(name)

    def ask_back_home(self):
        """After the run, the whole home folder (plain files and folders)
        is copied to out_path("home"), bounded by the box's disk."""
        self.harvest.append("/")

    def out_path(self, name):
        """Where a file asked back is once the box has ended."""
        return os.path.join(self.dir, "out", name)

    def keep_asked_back(self):
        """Without namespaces the home is a folder of the box's own, which
        goes when the box ends: what the caller asked back moves out of it
        first (its processes are all ended by then), a regular file only,
        never through a link."""
        out = os.path.join(self.dir, "out")
        os.makedirs(out, exist_ok=True)
        for name in self.harvest:
            path = os.path.join(self.dir, "mnt", "home", name)
            try:
                if stat.S_ISREG(os.lstat(path).st_mode):
                    os.rename(path, os.path.join(out, name))
            except OSError:
                pass  # not made, or gone: nothing to keep

    # --- the command ---------------------------------------------------

    def rlimits(self):
        """prlimit's part of a command: the bounds each process holds
        (address space only where no cgroup bounds memory together)."""
        rlimits = ["prlimit", f"--cpu={self.limits.cpu}", f"--fsize={self.limits.fsize}", "--core=0",
                   f"--nofile={self.limits.nofile}"]
        memory = "memory" in self.place.cgroups
        if not memory and self.limits.address_space:
            rlimits.append(f"--as={min(self.limits.per_process, self.limits.address_space)}")
        elif self.limits.address_space:
            rlimits.append(f"--as={self.limits.address_space}")
        return rlimits

    def command(self, argv, ro=(), rw=(), env=None, cwd=None, pid_namespace=True, ipc_namespace=True,
                network=False, status_fd=None, starts_as_box_uid=False, tracer=None):
        """The command that runs `argv` in the box. `ro`: (host path,
        path inside) pairs shown read-only; `rw`: writable, which only
        the caller's own small folders should be (they are not sized).
        `env`: the whole environment (PATH, HOME and TMPDIR by default).
        `cwd`: default the home. Without a PID namespace the program
        shares the tool's, where as an ordinary user it could signal the
        tool (report() says so). `status_fd`: a descriptor (passed to the
        box) on which the program's exit status is written when it ends;
        the box then ends once every process the program left has ended.
        `starts_as_box_uid`: without namespaces, `argv` is a tool of ours
        that starts each learner's program itself under the box's uid (a
        check's test process, told it by IPCLAB_PROGRAM_UID): it runs as
        root with only TOOL_CAPABILITIES, out of the programs' reach.
        `tracer` (with `status_fd`): a command that seizes the program, its
        process id added (-p PID), started beside it by the box's first
        process, not as its parent (tools/hold)."""
        env = dict(env or {})
        if status_fd is not None:
            if tracer:  # for the first process: taken out of the program's environment
                env["IPCLAB_BOX_TRACER"] = json.dumps(list(tracer))
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
            argv = [python, "-I", "-S", "-c", WATCHED, str(status_fd)] + list(argv)
        env.setdefault("PATH", PATH)
        env.setdefault("HOME", self.home())
        env.setdefault("TMPDIR", "/tmp" if self.place.namespaces else os.path.join(self.dir, "mnt", "tmp"))
        env.setdefault("LANG", "C.UTF-8")
        cwd = cwd or self.home()
        rlimits = self.rlimits()
        join = []
        if self.cgroups:
            join = ["sh", "-c", JOIN, ":".join(os.path.join(c, "cgroup.procs") for c in self.cgroups)]
        if not self.place.namespaces:
            return join + rlimits + self.plain_command(argv, env, cwd, starts_as_box_uid)
        return join + rlimits + self.namespaced_command(argv, (ro, rw), env, cwd, (pid_namespace, ipc_namespace),
                                                        network, status_fd)

    def namespaced_command(self, argv, shown, env, cwd, namespaces, network, status_fd):
        """With namespaces: `argv` in bubblewrap's user, mount, UTS and
        network (and PID and IPC) namespaces, over the box's own folders,
        under the glue that sizes them and copies out what it harvests.
        `shown`: the (ro, rw) pairs of command(); `namespaces`: whether
        the PID and the IPC namespace are the box's own."""
        ro, rw = shown
        pid_namespace, ipc_namespace = namespaces
        user = ["setpriv", "--no-new-privs"]
        if self.own_uid:
            user = ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups",
                    "--inh-caps=-all", "--no-new-privs"]
        # Never uid 0 inside: root there holds every capability over the box
        # (tools/trace runs as root of a user namespace of its own).
        root_here = self.place.root or os.getuid() == 0
        inside = INSIDE_UID if root_here else os.getuid()
        if status_fd is not None and pid_namespace:
            bwrap_first = ["--as-pid-1"]
        else:
            bwrap_first = []
        mnt = os.path.join(self.dir, "mnt")
        bwrap = ["bwrap", "--unshare-user", "--unshare-ipc" if ipc_namespace else None,
                 "--unshare-pid" if pid_namespace else None, None if network else "--unshare-net", "--unshare-uts",
                 "--unshare-cgroup-try", "--hostname", "localhost",
                 "--uid", str(inside), "--gid", str(inside if root_here else os.getgid()),
                 "--die-with-parent", "--new-session", "--clearenv"] + bwrap_first
        bwrap = [a for a in bwrap if a is not None]
        bwrap += system_view()
        bwrap += ["--bind", os.path.join(mnt, "tmp"), "/tmp", "--bind", os.path.join(mnt, "shm"), "/dev/shm",
                  "--bind", os.path.join(mnt, "home"), HOME, "--remount-ro", "/dev"]
        bwrap += shown_over_hidden([("--bind", host, at) for host, at in rw] +
                                   [("--ro-bind", host, at) for host, at in ro], hidden())
        for name, value in env.items():
            bwrap += ["--setenv", name, value]
        bwrap += ["--remount-ro", "/", "--chdir", cwd, "--", "prlimit", f"--nproc={self.limits.processes}",
                  "--"] + list(argv)
        glue_env = ["env", f"IPCLAB_BOX_DIR={self.dir}", f"IPCLAB_BOX_SIZE={self.limits.disk}",
                    f"IPCLAB_BOX_INODES={self.limits.inodes}",
                    f"IPCLAB_BOX_HARVEST={' '.join(self.harvest)}",
                    f"IPCLAB_BOX_STATUS_FD={'' if status_fd is None else int(status_fd)}"]
        return (["--"] + user + ["--", "unshare", "--user", "--map-root-user", "--mount", "--propagation", "private",
                                  "--"]
                + glue_env + ["sh", "-c", GLUE, "box"] + bwrap)

    def plain_command(self, argv, env, cwd, starts_as_box_uid):
        """Without namespaces: `argv` in `cwd` under the box's uid, or as
        root with TOOL_CAPABILITIES alone when it starts the programs under
        that uid itself. Into the folder as root, before the user changes:
        a root without dac_override may not enter the box's folders."""
        user = ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups",
                "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--reset-env"]
        if starts_as_box_uid:
            env["IPCLAB_PROGRAM_UID"] = str(self.uid)
            user = ["setpriv", "--clear-groups", "--inh-caps=-all",
                    "--bounding-set=-all," + ",".join("+" + c for c in TOOL_CAPABILITIES),
                    "--no-new-privs", "--reset-env"]
        envs = ["env", "-i"] + [f"{k}={v}" for k, v in env.items()]
        return [f"--nproc={self.limits.processes}", "--", "sh", "-c", 'cd "$0" && exec "$@"', cwd] + user + [
            "--"] + envs + list(argv)

    def at(self, host, inside):
        """Where the program sees a folder shown at `inside`: there in a
        namespace box, where it is without namespaces."""
        return inside if self.place.namespaces else host

    def spawn_options(self):
        """What subprocess needs to start a box command: a session of its
        own, and no descriptor of the tool's."""
        return {"start_new_session": True, "close_fds": True}

    def popen(self, command, **options):
        """Starts a box command (see command()); end() ends it and all it
        started. Standard input defaults to /dev/null."""
        options.setdefault("stdin", subprocess.DEVNULL)
        for key, value in self.spawn_options().items():
            options.setdefault(key, value)
        process = subprocess.Popen(command, **options)
        self.processes.append(process)
        return process

    # --- the end ---------------------------------------------------------

    def end(self):
        """Ends every process the box started, and in the container every
        process of the box's uid, removes the IPC objects and files it
        made there and its cgroups; the box's folder goes too. Safe to
        call again."""
        for process in self.processes:
            # A process already reaped (poll) has given up its id, and with
            # it its group's: the id may be another box's by now.
            if process.returncode is not None:
                continue
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except OSError:
                pass
        if not self.place.namespaces:
            end_uid(self.uid)
        for process in self.processes:
            process.wait()
        self.processes = []
        self.remove_cgroups()
        if not self.place.namespaces:
            remove_ipc_of(self.uid)
            remove_files_of(self.uid, ["/tmp", "/dev/shm", "/var/tmp", "/dev/mqueue"])
            self.keep_asked_back()
        # what the caller asked back stays until the folder goes
        shutil.rmtree(os.path.join(self.dir, "seed"), ignore_errors=True)
        shutil.rmtree(os.path.join(self.dir, "mnt"), ignore_errors=True)

    def remove(self):
        self.end()
        shutil.rmtree(self.dir, ignore_errors=True)

    def report(self):
        """What this box held: its place, the bounds, what it could not
        hold, and the memory its processes took at most (when known)."""
        shown = self.place.as_json(self.limits)
        if self.peak is not None:
            shown["memory_peak"] = self.peak
        return shown

    # --- cgroups -----------------------------------------------------------

    def make_cgroups(self):
        for controller, (folder, version) in self.place.cgroups.items():
            # Named at random: a process id is no name across PID namespaces
            # (two tools, each process 2 of its own, made the same one).
            path = os.path.join(folder, f"ipclab-{os.urandom(8).hex()}-{self.slot}")
            try:
                os.mkdir(path)
            except OSError:
                continue  # never another box's to remove
            try:
                if controller == "memory":
                    knobs = (["memory.limit_in_bytes", "memory.memsw.limit_in_bytes"] if version == "v1"
                             else ["memory.max", "memory.swap.max"])
                    values = [self.limits.memory, self.limits.memory] if version == "v1" else [self.limits.memory, 0]
                else:
                    knobs, values = ["pids.max"], [self.limits.processes + 8]
                for knob, value in zip(knobs, values):
                    if os.path.exists(os.path.join(path, knob)):
                        with open(os.path.join(path, knob), "w", encoding="ascii") as f:
                            f.write(str(value))
            except OSError:
                try:
                    os.rmdir(path)
                except OSError:
                    pass
                continue
            self.cgroups.append(path)

    def remove_cgroups(self):
        for path in self.cgroups:
            for name in ("memory.max_usage_in_bytes", "memory.peak"):
                try:
                    with open(os.path.join(path, name), encoding="ascii") as f:
                        self.peak = max(self.peak or 0, int(f.read().split()[0]))
                except (OSError, ValueError, IndexError):
                    pass
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    with open(os.path.join(path, "cgroup.procs"), encoding="ascii") as f:
                        pids = [int(p) for p in f.read().split()]
                except OSError:
                    break
                if not pids:
                    break
                try:
                    with open(os.path.join(path, "cgroup.kill"), "w", encoding="ascii") as f:
                        f.write("1")
                except OSError:
                    processes.signal_each(pids, signal.SIGKILL)
                time.sleep(0.01)
            try:
                os.rmdir(path)
            except OSError:
                pass
        self.cgroups = []


def system_view():
    """bubblewrap's arguments for a read-only view of the system: /usr,
    /etc and the links into /usr, a /dev and a /proc of the box's own."""
    command = ["--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
    for link in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        if os.path.islink("/" + link):
            command += ["--symlink", os.readlink("/" + link), "/" + link]
        elif os.path.isdir("/" + link):
            command += ["--ro-bind", "/" + link, "/" + link]
    return command + ["--dev", "/dev", "--proc", "/proc"]


HIDDEN_UNDER = ["/usr/bin", "/usr/sbin", "/usr/libexec", "/usr/share", "/usr/share/doc", "/usr/lib",
                "/usr/local/bin", "/usr/local/libexec", "/usr/local/share", "/usr/local/share/doc",
                "/usr/local/lib", "/etc"]


def shown_over_hidden(binds, covered):
    """bubblewrap's arguments for `binds` ((option, host, inside) triples:
    what the caller shows) and the `covered` paths (our install, see
    hidden()): what the caller shows is shown, even inside a covered
    folder (a tool that runs one of our installed programs shows a copy of
    it at its path), and nothing else of a covered folder is; a covered
    path inside a folder the caller shows stays covered."""
    def under(path, folder):
        return path.startswith(folder.rstrip("/") + "/")
    later = [p for p in covered if any(under(p, at) for _, _, at in binds)]

    def cover(paths):
        return [a for p in paths for a in (["--tmpfs", p] if os.path.isdir(p) else ["--ro-bind", "/dev/null", p])]
    first = [p for p in covered if p not in later]
    command = cover(first)
    for option, host, at in binds:
        command += [option, host, at]
    command += cover(later)
    # A covered folder is written only while the binds inside it are made.
    return command + [a for p in covered if os.path.isdir(p) for a in ("--remount-ro", p)]


def hidden():
    """Our own install in the system view: anything named ipclab* in the
    usual folders of /usr and /usr/local (programs, tools, sources, docs)."""
    found = []
    for folder in HIDDEN_UNDER:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in sorted(names):
            path = os.path.join(folder, name)
            if name.lower().startswith("ipclab") and not os.path.islink(path):
                found.append(path)
    return found

