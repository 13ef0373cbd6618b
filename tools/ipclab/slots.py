"""The boxes' slots: a number per box, held across every tool on the machine
by a lock file, and under root a uid of its own per slot; with what a
slot's uid left when its box ended (processes, IPC objects, files) ended
or removed."""

import atexit
import errno
import fcntl
import os
import shutil
import signal
import stat
import tempfile
import threading
import time

from . import processes
from .processes import run_quietly

SLOT_UID_BASE = 1_800_000_000  # uids of the boxes' own, one per slot (root only)
SLOTS = 4096


# ---------------------------------------------------------------- slots

_slots = {"free": [], "next": 0, "held": {}, "lock": threading.Lock()}
# As root a slot is a uid, so it is taken for the whole machine: a lock file
# per slot, held while its box lives. Two tools' boxes (two graders, the
# suite's tests running side by side) then never share a uid, and neither
# can end the other's processes or use up the other's process limit. The
# lock files live in a folder only root may write: in a folder every uid
# may write (/run/lock, /tmp), a program under check or a student's Makefile
# could plant a file or a link at every slot's name and so take them all.
# A root that a user namespace maps (unshare -r: the tour, the tests as an
# ordinary user) cannot write /run nor own what it finds there; its boxes
# share the machine with no other uid's, and keep their locks where it may.
SLOT_LOCKS = os.path.join("/run" if os.path.isdir("/run") else tempfile.gettempdir(), "ipclab-box-slots")
MAPPED_SLOT_LOCKS = "/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir()


def machine_root():
    """Whether this process is root of the machine's own user namespace
    (every uid mapped to itself), not a namespace's stand-in root."""
    try:
        with open("/proc/self/uid_map", encoding="ascii") as f:
            return os.geteuid() == 0 and f.read().split() == ["0", "0", "4294967295"]
    except OSError:
        return False


def _slot_folder():
    """Where the slots' lock files are: as the machine's root SLOT_LOCKS,
    made root's own (0700) if missing, and OSError when what is there is
    not a folder of root's that only root may use."""
    if not machine_root():
        return MAPPED_SLOT_LOCKS
    try:
        os.mkdir(SLOT_LOCKS, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(SLOT_LOCKS)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != 0 or st.st_mode & 0o077:
        raise OSError(errno.EPERM, f"{SLOT_LOCKS} is not a folder that only root may use, so no box slot can be "
                      "kept there (remove it)")
    return SLOT_LOCKS


def take_slot():
    """A slot number no box holds now: on the machine as root, in this
    process otherwise."""
    with _slots["lock"]:
        if os.geteuid() == 0:
            folder = _slot_folder()
            for slot in range(SLOTS - 1):
                if slot not in _slots["held"] and _lock_slot(folder, slot):
                    return slot
            raise OSError(errno.EAGAIN, "every box slot is taken")
        if _slots["free"]:
            return _slots["free"].pop()
        if _slots["next"] >= SLOTS - 1:
            raise OSError(errno.EAGAIN, "every box slot is taken")
        _slots["next"] += 1
        return _slots["next"] - 1


def _lock_slot(folder, slot):
    """Whether this process now holds `slot`'s lock file in `folder` (never
    through a link; a file removed by its last holder meanwhile is tried
    afresh)."""
    path = os.path.join(folder, f"ipclab-box-slot-{slot}")
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except OSError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return False
        try:
            same = os.path.samestat(os.fstat(fd), os.lstat(path))
        except OSError:
            same = False
        if same:
            _slots["held"][slot] = (fd, path)
            return True
        os.close(fd)


def give_slot(slot):
    with _slots["lock"]:
        if slot in _slots["held"]:
            fd, path = _slots["held"].pop(slot)
            try:
                os.unlink(path)
            except OSError:
                pass
            os.close(fd)
        elif os.geteuid() != 0:
            _slots["free"].append(slot)


@atexit.register
def _give_back_every_slot():
    """A slot still held when the tool ends leaves no lock file behind."""
    for slot in list(_slots["held"]):
        give_slot(slot)



# ------------------------------------------------------- the container's uid

def uid_processes(uid):
    """Ids of the live processes any of whose uids is `uid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status", encoding="utf-8", errors="replace") as f:
                status = f.read()
        except OSError:
            continue
        uids = state = None
        for line in status.splitlines():
            if line.startswith("Uid:"):
                uids = line.split()[1:]
            elif line.startswith("State:"):
                state = line.split()[1:2]
        if uids and str(uid) in uids and state not in (["Z"], ["X"]):
            found.append(int(entry))
    return found


def end_uid(uid):
    """Kills every process of `uid` again until none is left (a fork bomb
    forks while it is being killed; SIGKILL to all at once ends it)."""
    if uid == 0 or uid < SLOT_UID_BASE:
        raise ValueError(f"uid {uid} is not a box's own")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        pids = uid_processes(uid)
        if not pids:
            return True
        processes.signal_each(pids, signal.SIGSTOP)
        processes.signal_each(pids, signal.SIGKILL)
        time.sleep(0.005)
    return not uid_processes(uid)


def remove_ipc_of(uid):
    """Removes every System V segment, queue and semaphore set that `uid`
    owns or made."""
    for kind, flag in (("shm", "-m"), ("msg", "-q"), ("sem", "-s")):
        try:
            with open(f"/proc/sysvipc/{kind}", encoding="ascii") as f:
                rows = f.read().splitlines()
        except OSError:
            continue
        header = rows[0].split() if rows else []
        for row in rows[1:]:
            fields = dict(zip(header, row.split()))
            if str(uid) in (fields.get("uid"), fields.get("cuid")):
                # As the owner: root in a container has no CAP_IPC_OWNER.
                run_quietly(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "ipcrm", flag,
                             fields.get("shmid") or fields.get("msqid") or fields.get("semid")])


def remove_files_of(uid, folders):
    """Removes what `uid` left at the top of the shared folders (and all
    under it), never following a link."""
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if st.st_uid != uid:
                continue
            if stat.S_ISDIR(st.st_mode):
                shutil.rmtree(path, ignore_errors=True)
            else:
                try:
                    os.unlink(path)
                except OSError:
                    pass
