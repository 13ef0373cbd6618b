"""Copying a submission: its plain files and folders, bounded in bytes, files
and depth, links and special files passed over."""

import errno
import os
import stat

# A student's folder as it is copied: a plain, reasonable source tree.
SUBMISSION = {"max_bytes": 16 << 20, "max_files": 1000, "max_depth": 6}



# ------------------------------------------------------- copying a submission

class TooBig(Exception):
    """A submission that is no plain, reasonable source tree."""


def copy_tree(source, target, max_bytes=16 << 20, max_files=2000, max_depth=8, skip=()):
    """Copies the plain files and folders of `source` to `target`: at most
    `max_bytes` in all (each file's length counts, so a sparse file is no way
    around it), `max_files` entries and `max_depth` folders deep; holes stay
    holes. Links and special files are passed over (returned, with
    why). Raises TooBig past a bound, with the offending path."""
    skipped = []
    total = files = 0
    source = os.path.abspath(source)
    skip = {os.path.realpath(s) for s in skip}
    os.makedirs(target)

    def walk(folder, into, depth):
        nonlocal total, files
        if depth > max_depth:
            raise TooBig(f"{os.path.relpath(folder, source)}: folders nest more than {max_depth} deep")
        try:
            entries = sorted(os.scandir(folder), key=lambda e: e.name)
        except OSError as e:
            skipped.append((os.path.relpath(folder, source), e.strerror))
            return
        for entry in entries:
            relative = os.path.relpath(entry.path, source)
            if os.path.realpath(entry.path) in skip:
                continue
            files += 1
            if files > max_files:
                raise TooBig(f"more than {max_files} files and folders")
            try:
                st = entry.stat(follow_symlinks=False)
            except OSError as e:
                skipped.append((relative, e.strerror))
                continue
            if stat.S_ISDIR(st.st_mode):
                os.mkdir(os.path.join(into, entry.name))
                walk(entry.path, os.path.join(into, entry.name), depth + 1)
            elif stat.S_ISREG(st.st_mode):
                total += st.st_size
                if total > max_bytes:
                    raise TooBig(f"{relative}: more than {max_bytes >> 20} MiB in all")
                copy_file(entry.path, os.path.join(into, entry.name), st)
            else:
                skipped.append((relative, "a link" if stat.S_ISLNK(st.st_mode) else "not a plain file"))
    walk(source, target, 0)
    return skipped


def copy_file(source, target, st):
    """Copies the data of one file, holes kept as holes."""
    fd_in = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        fd_out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o755 if st.st_mode & 0o111 else 0o644)
        try:
            offset = 0
            while offset < st.st_size:
                try:
                    data = os.lseek(fd_in, offset, os.SEEK_DATA)
                except OSError as e:
                    if e.errno == errno.ENXIO:  # only a hole is left
                        break
                    data = offset             # no SEEK_DATA here: all of it is data
                try:
                    hole = min(os.lseek(fd_in, data, os.SEEK_HOLE), st.st_size)
                except OSError:
                    hole = st.st_size
                while data < hole:
                    block = os.pread(fd_in, min(1 << 20, hole - data), data)
                    if not block:  # it shrank while copied
                        break
                    os.pwrite(fd_out, block, data)
                    data += len(block)
                offset = max(hole, offset + 1)
            os.ftruncate(fd_out, st.st_size)
        finally:
            os.close(fd_out)
    finally:
        os.close(fd_in)
