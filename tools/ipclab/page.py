"""A diagram as a page a student opens offline: one HTML file that holds the
Mermaid text and Mermaid's own library, as installed on this machine, so
that a browser draws it with nothing fetched when it is viewed (the page's
Content-Security-Policy forbids fetching anything at all).

The library is mermaid/dist/mermaid.min.js under $IPCLAB_MERMAID_MODULES,
the build's mermaid-cli/node_modules (.ci/run installs
@mermaid-js/mermaid-cli there with npm) or a Node.js modules directory of
the system; library() says which, or None.
"""
import html
import os

from . import paths

def not_found():
    """Why there is no page, and how to get Mermaid's library: in a clone,
    as CI does; as installed, anywhere with npm."""
    how = ("npm install mermaid in a folder of yours, then set IPCLAB_MERMAID_MODULES to its node_modules"
           if paths.installed() else
           ".ci/run installs @mermaid-js/mermaid-cli into build/mermaid-cli with npm; or set "
           "IPCLAB_MERMAID_MODULES to a node_modules directory that holds mermaid")
    return f"no Mermaid library here (mermaid/dist/mermaid.min.js): {how}"


def library():
    """The path of Mermaid's own library installed here, or None."""
    places = [os.environ.get("IPCLAB_MERMAID_MODULES") or "",
              os.path.join(paths.build_dir(), "mermaid-cli", "node_modules"),
              "/usr/share/nodejs", "/usr/lib/nodejs", "/usr/local/lib/node_modules", "/usr/lib/node_modules"]
    for place in places:
        path = os.path.join(place, "mermaid", "dist", "mermaid.min.js")
        if place and os.path.isfile(path):
            return path
    return None


def page(title, text, script):
    """The page's HTML: `text` (Mermaid) drawn by the library at `script`,
    both inside it; whatever the text holds is shown as text."""
    with open(script, encoding="utf-8") as f:
        code = f.read().replace("</script", "<\\/script").replace("<!--", "<\\!--")
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:\">\n"
            f"<title>{html.escape(title)}</title>\n"
            "<style>body { font-family: sans-serif; margin: 1em; } pre.mermaid { background: white; }</style>\n"
            "</head>\n<body>\n"
            f"<h1>{html.escape(title)}</h1>\n"
            f"<pre class=\"mermaid\">\n{html.escape(text)}</pre>\n"
            f"<script>\n{code}\n</script>\n"
            "<script>mermaid.initialize({startOnLoad: true, securityLevel: 'strict'});</script>\n"
            "</body>\n</html>\n")


def write(path, title, text, script):
    with open(path, "w", encoding="utf-8") as f:
        f.write(page(title, text, script))
