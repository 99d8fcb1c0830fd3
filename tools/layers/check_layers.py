#!/usr/bin/env python3
"""Holds every library's includes to the layers declared in layers.txt.

layers.txt lists the libraries in layer order and, under each, its units in
layer order. A library includes only itself and the libraries listed before
it. Inside a library a unit includes only itself and the units on earlier
lines; the units on one line are peers and include none of each other. So no
two units include each other, directly or around a longer loop.

A unit is a folder (include/<lib>/<folder>/ together with src/<folder>/) or a
file directly in include/<lib>/ or src/, named without its extension (a
header and its source are one unit) or, when listed so, with it. A folder
inside a folder belongs to its folder's unit: a unit named "<folder>/<subfolder>"
is refused. A "part" is a unit kept in a directory of its own with its own
include prefix (the runtime in kivo_core). Every unit
of a library must be listed, so a new folder finds its place in the list.
A library listed without units is one unit as a whole (the runtime, whose
headers sit directly under its include prefix and use each other freely).
A library's tests/ may include the whole library and those before it.

Usage: check_layers.py [ROOT [LAYERS]]  (defaults: the source tree and the
                                         layers.txt at its root)
       check_layers.py --self-test      (checks the check on a small tree)
"""
import collections
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".hpp", ".cpp", ".h", ".c", ".inc", ".def")
TESTS = "(tests)"


class Library:
    def __init__(self, name, index, directory, prefix):
        self.name, self.index, self.directory, self.prefix = name, index, directory, prefix
        self.level = {}  # unit -> line number inside the library
        self.parts = {}  # unit -> (directory, prefix)

    @property
    def whole(self):
        """A library listed without units is one unit, named as the library."""
        return not self.level or list(self.level) == [self.name]


def parse(text):
    """The libraries of a layer list, in order, or raises ValueError."""
    libraries = []
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].rstrip()
        if not line:
            continue
        words = line.split()
        if not raw[0].isspace():
            if words[0] != "library" or len(words) != 4:
                raise ValueError(f"line {number}: want 'library <name> <directory> <include prefix>'")
            libraries.append(Library(words[1], len(libraries), words[2], words[3]))
            continue
        if not libraries:
            raise ValueError(f"line {number}: a unit before any library")
        lib = libraries[-1]
        if words[0] == "part":
            if len(words) != 4:
                raise ValueError(f"line {number}: want 'part <unit> <directory> <include prefix>'")
            words = words[1:2]
            lib.parts[line.split()[1]] = (line.split()[2], line.split()[3])
        level = len(set(lib.level.values()))
        for unit in words:
            if "/" in unit:
                raise ValueError(f"line {number}: {lib.name} lists {unit}, a folder inside a folder;"
                                 " a unit is a top-level folder or a file")
            if unit in lib.level:
                raise ValueError(f"line {number}: {lib.name} lists {unit} twice")
            lib.level[unit] = level
    for lib in libraries:
        if not lib.level:
            lib.level[lib.name] = 0
    return libraries


def unit_of(lib, parts):
    """The unit of a path below include/<lib>/ or src/, as a list of parts: its
    top-level folder, else a file listed with its extension (a C header apart
    from its source), else the file's name without extension."""
    if len(parts) > 1:
        return parts[0]
    return parts[0] if parts[0] in lib.level else os.path.splitext(parts[0])[0]


class Tree:
    def __init__(self, root, libraries):
        self.root, self.libraries = root, libraries
        self.by_prefix = {}
        for lib in libraries:
            self.by_prefix[lib.prefix] = (lib, None)
            for unit, (_, prefix) in lib.parts.items():
                self.by_prefix[prefix] = (lib, unit)

    def files(self):
        """(library, unit, path) of every source file the list covers."""
        for lib in self.libraries:
            base = os.path.join(self.root, lib.directory)
            if lib.whole:
                for dirpath, dirs, names in os.walk(base):
                    dirs.sort()
                    for name in sorted(names):
                        if name.endswith(SOURCES):
                            path = os.path.join(dirpath, name)
                            in_tests = os.path.relpath(path, base).split(os.sep)[0] == "tests"
                            yield lib, TESTS if in_tests else lib.name, path
                continue
            tops = [("include", lib.prefix), ("src", None), ("tests", TESTS)]
            for top, kind in tops:
                for dirpath, dirs, names in os.walk(os.path.join(base, top)):
                    dirs.sort()
                    for name in sorted(names):
                        if not name.endswith(SOURCES):
                            continue
                        path = os.path.join(dirpath, name)
                        rel = os.path.relpath(path, os.path.join(base, top)).split(os.sep)
                        if kind == TESTS:
                            yield lib, TESTS, path
                        elif kind:  # include/<prefix>/...
                            if rel[0] == lib.prefix and len(rel) > 1:
                                yield lib, unit_of(lib, rel[1:]), path
                        else:
                            yield lib, unit_of(lib, rel), path
            for unit, (directory, _) in lib.parts.items():
                for dirpath, dirs, names in os.walk(os.path.join(base, directory)):
                    dirs.sort()
                    for name in sorted(names):
                        if name.endswith(SOURCES):
                            path = os.path.join(dirpath, name)
                            in_tests = "tests" in os.path.relpath(path, base).split(os.sep)[1:-1]
                            yield lib, TESTS if in_tests else unit, path

    def target_of(self, lib, path, quote, target):
        """(library, unit) an include names, or None outside the list."""
        parts = target.split("/")
        if parts[0] in self.by_prefix and len(parts) > 1:
            there, unit = self.by_prefix[parts[0]]
            if there.whole:
                return there, there.name
            return there, unit or unit_of(there, parts[1:])
        if quote != '"':
            return None
        # A private header: beside the file, else below the library's src/.
        base = os.path.join(self.root, lib.directory)
        if lib.whole:
            return None
        for start in (os.path.dirname(path), os.path.join(base, "src")):
            candidate = os.path.normpath(os.path.join(start, target))
            if not os.path.isfile(candidate):
                continue
            rel = os.path.relpath(candidate, base).split(os.sep)
            if rel[0] == "src":
                return lib, unit_of(lib, rel[1:])
            if rel[0] in ("include", "tests"):
                return None  # reached by prefix or a test's own helper
            for unit, (directory, _) in lib.parts.items():
                if rel[0] == directory:
                    return lib, unit
            return None
        return None


def check(root, libraries, out=sys.stdout):
    """Prints what breaks the layers; returns the number of faults."""
    tree = Tree(root, libraries)
    faults = 0
    unlisted = collections.defaultdict(set)
    edges = collections.defaultdict(list)
    for lib, unit, path in tree.files():
        rel = os.path.relpath(path, root)
        if unit != TESTS and unit not in lib.level:
            unlisted[lib.name].add(unit)
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = tree.target_of(lib, path, m.group(1), m.group(2))
                if target is None:
                    continue
                there, there_unit = target
                where = f"{rel}:{number} includes {m.group(2)}"
                if there.index > lib.index:
                    print(f"{lib.name} climbs to {there.name}: {where}", file=out)
                    faults += 1
                elif there is lib and unit != TESTS and there_unit != unit:
                    if there_unit not in lib.level:
                        continue  # reported as unlisted with its own files
                    edges[(lib.name, unit, there_unit)].append(where)
                    if lib.level[there_unit] >= lib.level[unit]:
                        kind = "a peer" if lib.level[there_unit] == lib.level[unit] else "a later layer"
                        print(f"{lib.name}: {unit} includes {there_unit}, {kind}: {where}", file=out)
                        faults += 1
    for name, units in sorted(unlisted.items()):
        print(f"{name}: not in the layer list: {', '.join(sorted(units))}", file=out)
        faults += len(units)
    for name, group in loops_of(edges):
        print(f"{name}: loop between {', '.join(group)}", file=out)
    return faults


def loops_of(edges):
    """(library, units) of every group of units that include each other (Tarjan)."""
    graphs = collections.defaultdict(lambda: collections.defaultdict(set))
    for lib, a, b in edges:
        graphs[lib][a].add(b)
        graphs[lib].setdefault(b, set())
    found = []
    for lib, graph in sorted(graphs.items()):
        index, low, stack, on_stack = {}, {}, [], set()

        def visit(v):
            index[v] = low[v] = len(index)
            stack.append(v)
            on_stack.add(v)
            for w in sorted(graph[v]):
                if w not in index:
                    visit(w)
                    low[v] = min(low[v], low[w])
                elif w in on_stack:
                    low[v] = min(low[v], index[w])
            if low[v] == index[v]:
                group = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.append(w)
                    if w == v:
                        break
                if len(group) > 1:
                    found.append((lib, sorted(group)))

        for v in sorted(graph):
            if v not in index:
                visit(v)
    return found


SELF_TEST_LAYERS = """\
library low low low
  error
  part z z z
  a c
  b
library high high high
  top
library whole whole whole
"""

SELF_TEST_FILES = {
    "low/include/low/error.hpp": "",
    "low/include/low/a/a.hpp": '#include "low/error.hpp"\n',
    "low/include/low/b/b.hpp": '#include "low/a/a.hpp"\n#include <z/z.hpp>\n',
    "low/include/low/c/c.hpp": "#include <z/z.hpp>\n",
    "low/src/a/a.cpp": '#include "low/a/a.hpp"\n',
    "low/src/b/private.hpp": "",
    "low/z/include/z/z.hpp": "",
    "low/tests/a_test.cpp": '#include "low/b/b.hpp"\n',
    "low/include/low/b/sub/sub.hpp": '#include "low/b/b.hpp"\n',
    "low/src/b/sub/sub.cpp": '#include "low/b/sub/sub.hpp"\n',
    "high/include/high/top/top.hpp": '#include "low/b/b.hpp"\n',
    "high/src/top/top.cpp": '#include "high/top/top.hpp"\n',
    "whole/include/whole/a.hpp": '#include "whole/b.hpp"\n#include "low/b/b.hpp"\n',
    "whole/include/whole/b.hpp": '#include "whole/a.hpp"\n',
    "whole/src/a.cpp": '#include "a_private.hpp"\n#include <high/top/top.hpp>\n',
    "whole/src/a_private.hpp": "",
}


def self_test():
    def run(extra):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in {**SELF_TEST_FILES, **extra}.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "a") as f:
                    f.write(text)
            with open(os.devnull, "w") as quiet:
                return check(root, parse(SELF_TEST_LAYERS), quiet)

    cases = [
        ("the tree as laid out", {}, 0),
        ("a unit includes a later layer", {"low/src/a/a.cpp": '#include "b/private.hpp"\n'}, 1),
        ("a unit includes a peer", {"low/src/a/a.cpp": '#include "low/c/c.hpp"\n'}, 1),
        ("a folder loop", {"low/include/low/error.hpp": '#include "low/b/b.hpp"\n'}, 1),
        ("a library climbs", {"low/src/a/a.cpp": '#include "high/top/top.hpp"\n'}, 1),
        ("a test climbs", {"low/tests/a_test.cpp": "#include <high/top/top.hpp>\n"}, 1),
        ("an unlisted folder", {"low/src/d/d.cpp": ""}, 1),
        ("a folder includes its own subfolder", {"low/src/b/b.cpp": '#include "low/b/sub/sub.hpp"\n'}, 0),
        ("a unit includes another's subfolder", {"low/src/c/c.cpp": '#include "low/b/sub/sub.hpp"\n'}, 1),
        ("a library of one unit climbs", {"high/src/top/top.cpp": '#include "whole/a.hpp"\n'}, 1),
        ("a subfolder's unit is its folder's", {"low/src/a/x/x.cpp": '#include "low/c/c.hpp"\n'}, 1),
    ]
    for name, extra, want in cases:
        got = run(extra)
        assert got == want, f"{name}: {got} faults, want {want}"
    try:
        parse("  a\n")
        raise AssertionError("a unit before any library was accepted")
    except ValueError:
        pass
    try:
        parse("library l l l\n  a\n  a/b\n")
        raise AssertionError("a folder inside a folder was accepted as a unit")
    except ValueError as e:
        assert "lists a/b, a folder inside a folder" in str(e), e
    print("self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 3 or argv[1:2] in (["-h"], ["--help"]):
        print(__doc__, file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    root = argv[1] if len(argv) > 1 else os.path.normpath(os.path.join(here, "..", ".."))
    layers = argv[2] if len(argv) > 2 else os.path.join(root, "layers.txt")
    with open(layers, encoding="utf-8") as f:
        libraries = parse(f.read())
    faults = check(root, libraries)
    sys.stdout.flush()
    if faults:
        print(f"{faults} include(s) break the layers of {os.path.relpath(layers, root)}", file=sys.stderr)
        return 1
    print(f"{len(libraries)} libraries in their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
