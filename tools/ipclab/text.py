"""Text from someone else's program, or a name from someone else's folder,
made fit to show: on a terminal and in a report file (safe), on one line
(one_line), in a spreadsheet's cell (csv_cell), byte for byte and quoted
(visible_bytes), or a path as text (path_text), and a line for Markdown
(markdown); and a count's noun in its number (plural)."""
import os
import unicodedata

FORMULA_START = ("=", "+", "-", "@")  # what spreadsheets take for a formula
SEPARATORS = (",", ";", "\t", "|")       # what a spreadsheet may split a line on
# Characters that change how the text around them reads, or read as
# nothing: format characters (zero-width, right-to-left override), line and
# paragraph separators, private use, unassigned.
HIDDEN_CATEGORIES = ("Cf", "Zl", "Zp", "Co", "Cn")


def safe(text):
    """Text from a program, fit to show: bytes that are not UTF-8 and
    control characters (but newline) escaped as \\xNN, characters that
    read as nothing or reorder the line (see HIDDEN_CATEGORIES) as \\uNNNN."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for c in text:
        o = ord(c)
        if 0xDC80 <= o <= 0xDCFF:
            out.append("\\x%02x" % (o - 0xDC00))
        elif c == "\n":
            out.append(c)
        elif c == "\t":
            out.append("\\t")
        elif o < 0x20 or o == 0x7F or 0x80 <= o < 0xA0:
            out.append("\\x%02x" % o if o < 0x100 else "\\u%04x" % o)
        elif o >= 0xA0 and unicodedata.category(c) in HIDDEN_CATEGORIES:
            out.append("\\u%04x" % o if o < 0x10000 else "\\U%08x" % o)
        else:
            out.append(c)
    return "".join(out)


def plural(count, noun):
    """The noun in the number a count gives it: 1 check, 2 checks, 0 checks."""
    return noun if count == 1 else noun + "s"


def one_line(name):
    """A name on one line, every byte that is not text escaped, and a
    backslash doubled: no two names read the same."""
    return safe(name.replace("\\", "\\\\")).replace("\n", "\\n")


def csv_cell(name):
    """A name for a spreadsheet's cell: one line, never a formula, also
    where a spreadsheet splits the line on ';' (or another separator)
    whatever the quotes: a formula's first character at the start or after
    a separator (and spaces) gets a ' before it."""
    shown = one_line(name)
    out = []
    for c in shown:
        if c in FORMULA_START and "".join(out).rstrip(" ")[-1:] in ("",) + SEPARATORS:
            out.append("'")
        out.append(c)
    return "".join(out)


def markdown(line):
    """A line of text shown as it is in Markdown: every ASCII punctuation
    character backslash-escaped (CommonMark's rule), so nothing in it
    becomes markup, a link, HTML or a table's column."""
    return "".join("\\" + c if c.isascii() and not c.isalnum() and c.isprintable() and c != " " else c
                   for c in safe(line).replace("\n", "\\n"))


def visible_table():
    """For each byte, how it is shown: \\n, \\t, \\r, \\0, \\\\, \\" and
    \\xHH for the other control bytes and DEL; any other byte as it is."""
    table = [bytes([b]) for b in range(256)]
    for b in list(range(0x20)) + [0x7F]:
        table[b] = b"\\x%02x" % b
    for b, shown in {0x0A: b"\\n", 0x09: b"\\t", 0x0D: b"\\r", 0x00: b"\\0", 0x5C: b"\\\\", 0x22: b'\\"'}.items():
        table[b] = shown
    return table


VISIBLE = visible_table()


def visible_bytes(data):
    """Bytes shown so that every one can be told apart: see visible_table."""
    return b"".join(VISIBLE[b] for b in data)


def path_text(word):
    """A path or word as text: bytes that are not UTF-8 (which Python keeps as
    lone surrogates) are shown as \\xff."""
    return os.fsencode(word).decode("utf-8", "backslashreplace")


LINE_SHOWN = 300            # characters of one line of a program's output shown


def cut(line):
    """One line fit to show (safe), cut to LINE_SHOWN characters."""
    line = safe(line)
    if len(line) > LINE_SHOWN:
        return line[:LINE_SHOWN] + f" … {len(line) - LINE_SHOWN} characters more"
    return line
