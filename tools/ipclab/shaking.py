"""The fork shaker, build/tools/libshake.so: preloaded into a program, it
makes every fork sleep the parent or the child for 0 to 5 ms, so that rare
interleavings come often. Whether a program can be shaken at all is told
here, once, for every tool that shakes."""
import os
import stat
import struct


def library(build):
    """The shaking library of a build directory."""
    return os.path.join(build, "tools", "libshake.so")


def unshakeable(path):
    """Why the loader would not preload a library into `path`, or None."""
    st = os.stat(path)
    if st.st_mode & (stat.S_ISUID | stat.S_ISGID):
        return "it is set-user-ID or set-group-ID, and the loader ignores LD_PRELOAD for it"
    try:
        os.getxattr(path, "security.capability")
        return "it has file capabilities, and the loader ignores LD_PRELOAD for it"
    except OSError:
        pass
    if not dynamically_linked(path):
        return "it is statically linked, so no library can be preloaded into it"
    return None


def dynamically_linked(path):
    """False for an ELF executable without a program interpreter."""
    with open(path, "rb") as file:
        head = file.read(64)
        if len(head) < 52 or head[:4] != b"\x7fELF":
            return True  # a script: its interpreter is what runs
        wide, order = head[4] == 2, "<" if head[5] == 1 else ">"
        if wide:
            phoff, = struct.unpack_from(order + "Q", head, 32)
            entry_size, count = struct.unpack_from(order + "HH", head, 54)
        else:
            phoff, = struct.unpack_from(order + "I", head, 28)
            entry_size, count = struct.unpack_from(order + "HH", head, 42)
        file.seek(phoff)
        table = file.read(entry_size * count)
    return any(
        struct.unpack_from(order + "I", table, i * entry_size)[0] == 3  # PT_INTERP
        for i in range(min(count, len(table) // max(entry_size, 1)))
    )
