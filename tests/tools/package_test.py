#!/usr/bin/python3
"""The layout of the Python package tools/ipclab: its imports go one way
(commands, then the modules of each feature, then the shared ones), so no
module imports, directly or through others, one that imports it; no
module is over 600 lines, and no function over 60.

    python3 tests/tools/package_test.py [unittest options]
"""

import ast
import glob
import os
import unittest

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))), "tools",
                       "ipclab")
MOST_LINES = 600
MOST_FUNCTION_LINES = 60


def modules():
    """{dotted name inside the package: its path}."""
    paths = glob.glob(os.path.join(PACKAGE, "**", "*.py"), recursive=True)
    names = (os.path.relpath(p, PACKAGE)[:-3].replace(os.sep, ".") for p in paths)
    return {n.removesuffix("__init__").rstrip("."): p for n, p in zip(names, paths)}


def imports(name, path, known):
    """The package's modules that `name` imports (at any depth of its code)."""
    parts = name.split(".") if name else []
    package = parts if path.endswith("__init__.py") else parts[:-1]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package[:len(package) - node.level + 1] + (node.module.split(".") if node.module else [])
            for alias in node.names:
                found |= {m for m in (".".join(base + [alias.name]), ".".join(base)) if m in known and m != name}
    return found


class Package(unittest.TestCase):
    def test_imports_go_one_way(self):
        known = modules()
        graph = {name: imports(name, path, known) for name, path in known.items()}
        for start in graph:
            seen, path = set(), [start]
            stack = [(start, iter(sorted(graph[start])))]
            while stack:
                step = next(stack[-1][1], None)
                if step is None:
                    stack.pop()
                    path.pop()
                elif step == start:
                    self.fail("import circle: " + " -> ".join(path + [start]))
                elif step not in seen:
                    seen.add(step)
                    path.append(step)
                    stack.append((step, iter(sorted(graph[step]))))

    def test_modules_and_functions_are_short(self):
        lines, functions = {}, {}
        for name, path in modules().items():
            with open(path, encoding="utf-8") as f:
                text = f.read()
            lines[name] = text.count("\n")
            for node in ast.walk(ast.parse(text)):
                if isinstance(node, ast.FunctionDef) and node.end_lineno - node.lineno >= MOST_FUNCTION_LINES:
                    functions[f"{name}.{node.name}"] = node.end_lineno - node.lineno + 1
        self.assertEqual({name: n for name, n in lines.items() if n > MOST_LINES}, {})
        self.assertEqual(functions, {})


if __name__ == "__main__":
    unittest.main()
