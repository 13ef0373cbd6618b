"""The places a box can be made in (user namespaces; root with namespaces;
root without), found once by detect(), and the limits a box holds its
processes to."""

import copy
import ctypes
import errno
import functools
import os
import stat
from .slots import SLOTS, SLOT_UID_BASE

CHECK_DEADLINE = 240  # seconds for one check, kept from outside its box



USER_NAMESPACES = "user namespaces"
ROOT_NAMESPACES = "root, namespaces"
ROOT_PLAIN = "root, no namespaces"

class Limits:
    """The bounds of one box. Every one applies to all of the box's
    processes together, except where a place cannot hold that (report()
    says so): cpu and fsize are per process everywhere."""

    def __init__(self, **changes):
        self.memory = 1 << 30          # bytes, all processes together (cgroup)
        self.per_process = 1 << 30     # bytes of address space per process, without a cgroup
        self.address_space = 4 << 30   # per process, with a cgroup (None: none, as a sanitized build needs)
        self.processes = 400           # at once
        self.cpu = 120                 # seconds of CPU time, per process
        self.wall = CHECK_DEADLINE     # seconds, kept by the caller from outside
        self.disk = 256 << 20          # bytes: the box's whole writable filesystem
        self.inodes = 16384            # files and folders in it
        self.fsize = 64 << 20          # bytes, one file
        self.nofile = 1024
        self.output = 256 << 10        # bytes of each output a caller keeps
        for name, value in changes.items():
            if not hasattr(self, name):
                raise TypeError(f"no limit named {name}")
            setattr(self, name, value)


@functools.lru_cache(maxsize=None)
def sanitized(program):
    """Whether `program` carries AddressSanitizer, which reserves far more
    address space than any limit would let it."""
    try:
        with open(program, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


def limits_for(limits, program):
    """`limits`, or for a sanitized program the same without an address
    space limit and with twice the memory."""
    if not sanitized(program):
        return limits
    wide = copy.copy(limits)
    wide.address_space = None
    wide.memory, wide.per_process = 2 * limits.memory, 2 * limits.per_process
    return wide


def really_root():
    """Root with the uids of the boxes to give: not root of a user namespace
    that maps only the user who made it."""
    if os.geteuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map", encoding="ascii") as f:
            rows = [[int(n) for n in line.split()] for line in f if line.strip()]
    except (OSError, ValueError):
        return True
    return any(inside <= SLOT_UID_BASE and SLOT_UID_BASE + SLOTS <= inside + count for inside, _, count in rows)


class Place:
    """Where boxes are made: its kind, what it holds and what it cannot."""

    def __init__(self, kind, cgroup_why=None, cgroups=None):
        self.kind = kind
        self.root = kind != USER_NAMESPACES
        self.cgroups = cgroups or {}       # controller -> the folder under which a box's cgroup is made
        self.cgroup_why = cgroup_why      # why there is none, or None
        self.namespaces = kind != ROOT_PLAIN

    def cannot(self, limits):
        """What a box here cannot hold, in words, each with its reason."""
        missing = []
        if "memory" not in self.cgroups:
            missing.append(f"memory of all the program's processes together ({self.cgroup_why}): each process is "
                           f"limited to {limits.per_process >> 20} MiB of address space instead")
        if not self.namespaces:
            missing += [
                "a private PID namespace: each program runs under the check's own uid instead (its test "
                "process and the run's first process are root's, which it cannot signal, trace or open), and "
                "a subreaper of ours adopts its orphans; " + (
                    "Landlock keeps what a mount namespace would: nothing the check starts may write under "
                    "/proc, and a traced program may not read there" if landlock() else
                    "the exchange's checks, whose first party only a mount namespace or Landlock keeps out of "
                    "the program's reach, are skipped"),
                "a private IPC namespace: segment checks run one at a time, with the container's own",
                "sized filesystems: the program writes only in its own folder, /tmp and /dev/shm, each file "
                f"at most {limits.fsize >> 20} MiB, but their total is the container's",
                "a private network: the container's (--network none where it is run so)",
                "a read-only view: the program reads what the container's other users may read",
            ]
        elif not self.root:
            missing.append("a user of its own: the program runs as you, as the tool does (an ordinary user "
                           "has only one uid to give)")
        return missing

    def describe(self):
        return {USER_NAMESPACES: "bubblewrap as an ordinary user (user namespaces)",
                ROOT_NAMESPACES: "bubblewrap as root, under a uid of the box's own",
                ROOT_PLAIN: "root without namespaces (a container): a uid of the box's own per slot, "
                            "rlimits, its own session"}[self.kind]

    def as_json(self, limits):
        return {"place": self.kind, "box": self.describe(), "cannot_hold": self.cannot(limits),
                "limits": {k: v for k, v in vars(limits).items()}}



# ------------------------------------------------------------ detection


def landlock():
    """Whether the kernel, and the container's rules, give Landlock (the
    version query of landlock_create_ruleset, the same number everywhere)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1)) >= 1
    except (OSError, AttributeError):
        return False


def shared_tmp():
    """A folder for boxes' scratch that a box's uid can pass through."""
    base = os.environ.get("TMPDIR") or "/tmp"
    return base if traversable(base) else "/tmp"


def traversable(path):
    path = os.path.realpath(path)
    while True:
        try:
            if not os.stat(path).st_mode & stat.S_IXOTH:
                return False
        except OSError:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def own_cgroups():
    """controller -> this process's cgroup folder, v1 and v2 ("" key)."""
    found = {}
    try:
        with open("/proc/self/cgroup", encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return found
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        for controller in parts[1].split(",") if parts[1] else [""]:
            found[controller] = parts[2]
    return found


def find_cgroups():
    """Where a box's cgroup can be made, per controller ("memory", "pids"),
    and why memory cannot be held when it cannot."""
    own = own_cgroups()
    found = {}
    why = "no cgroup with a memory controller can be made here"
    for controller in ("memory", "pids"):
        candidates = []
        if controller in own:
            candidates.append((os.path.join("/sys/fs/cgroup", controller) + own[controller], "v1"))
        if "" in own:
            for top in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
                candidates.append((top + own[""], "v2"))
        for folder, version in candidates:
            probe = os.path.join(folder, f"ipclab-probe-{os.urandom(8).hex()}")  # not a pid: see make_cgroups
            try:
                os.mkdir(probe)
            except OSError as e:
                if e.errno in (errno.EACCES, errno.EROFS, errno.EPERM):
                    why = f"the cgroup {folder} is not ours to divide"
                continue
            try:
                knob = {"memory": ("memory.limit_in_bytes", "memory.max"),
                        "pids": ("pids.max", "pids.max")}[controller][version == "v2"]
                if os.path.exists(os.path.join(probe, knob)):
                    found[controller] = (folder, version)
                    break
            finally:
                os.rmdir(probe)
    return found, (None if "memory" in found else why)
