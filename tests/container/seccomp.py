#!/usr/bin/env python3
"""seccomp.py: a container engine's seccomp profile as a course platform's
Docker-based grader has it, derived from podman's own.

    tests/container/seccomp.py [--from PROFILE] OUT

Podman's profile (/usr/share/containers/seccomp.json) lets every container
call unshare, mount and clone with any flags, and leaves the kernel to refuse
what the container's capabilities do not allow. Docker's default profile is
stricter, and it is the one the platforms run: without CAP_SYS_ADMIN,

- unshare, setns, mount, umount, umount2 and the new mount calls (fsopen,
  fsconfig, fsmount, fspick, move_mount, open_tree, mount_setattr) fail
  with EPERM;
- clone fails with EPERM when its flags ask for a new namespace (any
  CLONE_NEW* but CLONE_NEWTIME, which shares its bit with the exit signal),
  and works otherwise;
- clone3 fails with ENOSYS, so that the C library falls back to clone,
  whose flags the filter can see.

With CAP_SYS_ADMIN all of them are allowed. This script takes podman's
profile, removes those calls from every rule it has, adds the rules above
and writes the result to OUT (- for standard output). It ends with status 1,
saying why, when the profile cannot be read or no longer allows one of
those calls (then it is not the profile this was written for).
"""
import argparse
import errno
import json
import os
import signal
import sys
import tempfile

# The namespace flags of clone(2): NEWNS, NEWCGROUP, NEWUTS, NEWIPC,
# NEWUSER, NEWPID, NEWNET.
CLONE_NEW = {
    "CLONE_NEWNS": 0x00020000,
    "CLONE_NEWCGROUP": 0x02000000,
    "CLONE_NEWUTS": 0x04000000,
    "CLONE_NEWIPC": 0x08000000,
    "CLONE_NEWUSER": 0x10000000,
    "CLONE_NEWPID": 0x20000000,
    "CLONE_NEWNET": 0x40000000,
}
CLONE_NEW_MASK = sum(CLONE_NEW.values())  # 0x7e020000
GATED = ["unshare", "setns", "mount", "umount", "umount2", "fsopen", "fsconfig", "fsmount", "fspick",
         "move_mount", "open_tree", "mount_setattr"]
# s390's clone takes the stack first and the flags second.
FLAGS_SECOND = ["s390", "s390x"]
ADMIN = {"caps": ["CAP_SYS_ADMIN"]}


def rule(names, action, args=None, includes=None, excludes=None, errno_ret=None, comment=""):
    made = {"names": names, "action": action, "args": args or [], "comment": comment,
            "includes": includes or {}, "excludes": excludes or {}}
    if errno_ret is not None:
        made["errnoRet"] = errno_ret
        made["errno"] = errno.errorcode[errno_ret]
    return made


def masked(index, mask, value):
    return {"index": index, "value": mask, "valueTwo": value, "op": "SCMP_CMP_MASKED_EQ"}


def derive(profile):
    """The profile with the calls above gated on CAP_SYS_ADMIN."""
    removed = set(GATED) | {"clone", "clone3"}
    allowed = set()
    for each in profile.get("syscalls", []):
        if each.get("action") == "SCMP_ACT_ALLOW" and not each.get("args"):
            allowed.update(each.get("names", []))
    lacking = sorted(name for name in removed - {"umount"} if name not in allowed)
    if lacking:
        raise ValueError("it allows none of " + ", ".join(lacking) + " outright: not the profile expected")
    kept = []
    for each in profile["syscalls"]:
        names = [name for name in each.get("names", []) if name not in removed]
        if names:
            kept.append(dict(each, names=names))
    not_admin_here = {"caps": ADMIN["caps"], "arches": FLAGS_SECOND}
    kept += [
        rule(GATED + ["clone", "clone3"], "SCMP_ACT_ALLOW", includes=ADMIN,
             comment="namespaces and mounts with CAP_SYS_ADMIN"),
        rule(GATED, "SCMP_ACT_ERRNO", excludes=ADMIN, errno_ret=errno.EPERM,
             comment="no namespaces nor mounts without CAP_SYS_ADMIN"),
        rule(["clone"], "SCMP_ACT_ALLOW", args=[masked(0, CLONE_NEW_MASK, 0)], excludes=not_admin_here,
             comment="clone without CLONE_NEW* flags"),
        rule(["clone"], "SCMP_ACT_ALLOW", args=[masked(1, CLONE_NEW_MASK, 0)],
             includes={"arches": FLAGS_SECOND}, excludes=ADMIN,
             comment="clone without CLONE_NEW* flags (flags second)"),
    ]
    for name, flag in CLONE_NEW.items():
        kept.append(rule(["clone"], "SCMP_ACT_ERRNO", args=[masked(0, flag, flag)], excludes=not_admin_here,
                         errno_ret=errno.EPERM, comment=f"clone with {name} without CAP_SYS_ADMIN"))
        kept.append(rule(["clone"], "SCMP_ACT_ERRNO", args=[masked(1, flag, flag)],
                         includes={"arches": FLAGS_SECOND}, excludes=ADMIN, errno_ret=errno.EPERM,
                         comment=f"clone with {name} without CAP_SYS_ADMIN (flags second)"))
    kept.append(rule(["clone3"], "SCMP_ACT_ERRNO", excludes=ADMIN, errno_ret=errno.ENOSYS,
                     comment="clone3's flags are out of the filter's reach: the C library falls back to clone"))
    return dict(profile, syscalls=kept)


def main():
    parser = argparse.ArgumentParser(description="Derive a Docker-like seccomp profile from podman's.")
    parser.add_argument("--from", dest="source", default="/usr/share/containers/seccomp.json",
                        help="the profile to start from (default: %(default)s)")
    parser.add_argument("out", help="where to write the profile (- for standard output)")
    args = parser.parse_args()
    try:
        with open(args.source, encoding="utf-8") as file:
            profile = json.load(file)
        derived = derive(profile)
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
        print(f"seccomp.py: {args.source}: {error}", file=sys.stderr)
        return 1
    text = json.dumps(derived, indent=1) + "\n"
    if args.out == "-":
        sys.stdout.write(text)
        return 0
    # Written beside OUT and renamed: a reader never sees half a profile,
    # and an interrupted run leaves nothing behind.
    folder = os.path.dirname(os.path.abspath(args.out))
    fd, scratch = tempfile.mkstemp(prefix=".seccomp.", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(scratch, 0o644)
        os.replace(scratch, args.out)
    except BaseException as error:
        os.unlink(scratch)
        if isinstance(error, OSError):
            print(f"seccomp.py: {args.out}: {error.strerror}", file=sys.stderr)
            return 1
        raise
    return 0


def interrupted(signum, _frame):
    raise KeyboardInterrupt(signal.Signals(signum).name)


if __name__ == "__main__":
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
