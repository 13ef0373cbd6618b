"""Where things are: the top of the tree, the build directory, our programs.

The same layout holds in a clone (tools/ipclab/ under the top) and in an
installed tree (PREFIX/share/ipclab/tools/ipclab/, with the build directory
given by the installed commands in IPCLAB_BUILD_DIR)."""
import os
import re
import shlex

PACKAGE = os.path.dirname(os.path.realpath(__file__))
TOOLS = os.path.dirname(PACKAGE)
TOP = os.path.dirname(TOOLS)


def build_dir():
    """$IPCLAB_BUILD_DIR (relative to the top, or absolute), build/ by default."""
    build = os.environ.get("IPCLAB_BUILD_DIR") or "build"
    return build if os.path.isabs(build) else os.path.join(TOP, build)


def tool(name):
    """The path of one of the commands in tools/."""
    return os.path.join(TOOLS, name)


def command(name):
    """How a user runs the tool `name` here, for help and hints: ipclab-NAME
    as installed (the installed commands set IPCLAB_INSTALLED), else tools/NAME."""
    return f"ipclab-{name}" if installed() else f"tools/{name}"


def installed():
    """Whether the tools run as installed (the installed commands say so)."""
    return bool(os.environ.get("IPCLAB_INSTALLED"))


def named(text):
    """`text` (a manual, a hint) as true here: as installed, the commands
    tools/NAME and ./tour are said ipclab-NAME; a module tools/ipclab/X.py,
    the fork holder build/tools/hold and the build directory
    ($IPCLAB_BUILD_DIR or build/) are named where they are."""
    if not installed():
        return text
    text = re.sub(r"(?<![\w/.-])(?:tools/(check|trace|outcomes|predict)|\./(tour))\b(?![\w.-])",
                  lambda m: "ipclab-" + (m.group(1) or m.group(2)), text)
    text = re.sub(r"(?<![\w/.-])tools/ipclab/(\w+\.py)\b", lambda m: os.path.join(PACKAGE, m.group(1)), text)
    text = re.sub(r"\$IPCLAB_BUILD_DIR,? or build/(?: in the repository)?", lambda m: build_dir(), text)
    return re.sub(r"(?<![\w/.-])build/tools/hold\b",
                  lambda m: os.path.join(build_dir(), "tools", "hold"), text)


def how_to_build(build=None):
    """The exact commands that make the build directory `build` (ours by
    default) complete from nothing: configure, then build. As installed,
    there is nothing to build: the install is to be made again."""
    build = build or build_dir()
    if installed():
        return f"install ipclab again: {build} is incomplete"
    if os.path.realpath(build) == os.path.realpath(os.path.join(TOP, "build")):
        commands = "cmake --preset default && cmake --build --preset default"
        if os.path.realpath(os.getcwd()) != os.path.realpath(TOP):
            commands = f"cd {shlex.quote(TOP)} && {commands}"
        return commands
    return (f"cmake -S {shlex.quote(TOP)} -B {shlex.quote(build)} -DCMAKE_BUILD_TYPE=RelWithDebInfo && "
            f"cmake --build {shlex.quote(build)}")
