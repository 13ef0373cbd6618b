"""Where things are: the top of the tree, the build directory, our programs.

The same layout holds in a clone (tools/ipclab/ under the top) and in an
installed tree (PREFIX/share/ipclab/tools/ipclab/, with the build directory
given by the installed commands in IPCLAB_BUILD_DIR)."""
import os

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
    return f"ipclab-{name}" if os.environ.get("IPCLAB_INSTALLED") else f"tools/{name}"


def named(text, name):
    """`text` with tools/NAME said as this installation's command for it."""
    return text.replace(f"tools/{name}", command(name))
