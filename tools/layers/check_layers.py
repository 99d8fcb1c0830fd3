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
Inside a unit, two folders (core/ and demux/ of device/, or a folder and
its own subfolder: handlers/ and model/ below devices/kivo_glove/ and the
folder itself) include each other in one direction only, so the folders of
a unit read in one order too.
A library listed without units is one unit as a whole (the runtime, whose
headers sit directly under its include prefix and use each other freely).
A library's tests/ may include the whole library and those before it.

A library line may end in "uses <library>...": the library then includes
only itself and the libraries named there (each listed before it), and its
tests/ may include the shared test support (kivo_testing) as well; its
sources may not. Without "uses" a library may use every library before it.

Usage: check_layers.py [ROOT [LAYERS]]  (defaults: the source tree and the
                                         layers.txt at its root)
       check_layers.py --self-test      (checks the check on a small tree)
       check_layers.py --table [LAYERS] (the libraries and their units in
                                         layer order, one Markdown table)
       check_layers.py --write-table DOC [LAYERS]
                                        (that table into DOC, between the
                                         lines "<!-- layers table -->" and
                                         "<!-- end layers table -->")
       check_layers.py --check-table DOC [LAYERS]
                                        (fails when DOC holds another table)
"""
import collections
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".hpp", ".cpp", ".h", ".c", ".inc", ".def")
TESTS = "(tests)"
# The shared test support (testing/include/kivo_testing): the tests of a
# library with a "uses" list may include it besides the libraries named.
TEST_SUPPORT = "kivo_testing"
TABLE_BEGIN = "<!-- layers table -->"
TABLE_END = "<!-- end layers table -->"


class Library:
    def __init__(self, name, index, directory, prefix):
        self.name, self.index, self.directory, self.prefix = name, index, directory, prefix
        self.level = {}  # unit -> line number inside the library
        self.parts = {}  # unit -> (directory, prefix)
        self.uses = None  # the libraries it may use, or None for all before it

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
            if words[0] != "library" or len(words) < 4 or (len(words) > 4 and words[4] != "uses"):
                raise ValueError(f"line {number}: want 'library <name> <directory> <include prefix> [uses <library>...]'")
            lib = Library(words[1], len(libraries), words[2], words[3])
            if len(words) > 4:
                known = {earlier.name for earlier in libraries}
                for used in words[5:]:
                    if used not in known:
                        raise ValueError(f"line {number}: {lib.name} uses {used}, not a library listed before it")
                lib.uses = set(words[5:])
            libraries.append(lib)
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


def folder_of(parts):
    """The folder of a path below include/<lib>/ or src/ (its parts): the
    directories above the file, "" for a file at the top."""
    return "/".join(parts[:-1])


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
        """(library, unit, path, folder) of every source file the list covers;
        folder is the file's folder below include/<lib>/ or src/ (None in
        tests, parts and libraries of one unit)."""
        for lib in self.libraries:
            base = os.path.join(self.root, lib.directory)
            if lib.whole:
                for dirpath, dirs, names in os.walk(base):
                    dirs.sort()
                    for name in sorted(names):
                        if name.endswith(SOURCES):
                            path = os.path.join(dirpath, name)
                            in_tests = os.path.relpath(path, base).split(os.sep)[0] == "tests"
                            yield lib, TESTS if in_tests else lib.name, path, None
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
                            yield lib, TESTS, path, None
                        elif kind:  # include/<prefix>/...
                            if rel[0] == lib.prefix and len(rel) > 1:
                                yield lib, unit_of(lib, rel[1:]), path, folder_of(rel[1:])
                        else:
                            yield lib, unit_of(lib, rel), path, folder_of(rel)
            for unit, (directory, _) in lib.parts.items():
                for dirpath, dirs, names in os.walk(os.path.join(base, directory)):
                    dirs.sort()
                    for name in sorted(names):
                        if name.endswith(SOURCES):
                            path = os.path.join(dirpath, name)
                            in_tests = "tests" in os.path.relpath(path, base).split(os.sep)[1:-1]
                            yield lib, TESTS if in_tests else unit, path, None

    def target_of(self, lib, path, quote, target):
        """(library, unit, folder) an include names, or None outside the list;
        folder as in files()."""
        parts = target.split("/")
        if parts[0] in self.by_prefix and len(parts) > 1:
            there, unit = self.by_prefix[parts[0]]
            if there.whole:
                return there, there.name, None
            if unit:
                return there, unit, None
            return there, unit_of(there, parts[1:]), folder_of(parts[1:])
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
                return lib, unit_of(lib, rel[1:]), folder_of(rel[1:])
            if rel[0] in ("include", "tests"):
                return None  # reached by prefix or a test's own helper
            for unit, (directory, _) in lib.parts.items():
                if rel[0] == directory:
                    return lib, unit, None
            return None
        return None


def check(root, libraries, out=sys.stdout):
    """Prints what breaks the layers; returns the number of faults."""
    tree = Tree(root, libraries)
    faults = 0
    unlisted = collections.defaultdict(set)
    edges = collections.defaultdict(list)
    folder_edges = collections.defaultdict(list)
    for lib, unit, path, folder in tree.files():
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
                    if lib.uses is not None and unit != TESTS and m.group(2).startswith(TEST_SUPPORT + "/"):
                        print(f"{lib.name} includes the test support outside its tests: {rel}:{number}", file=out)
                        faults += 1
                    continue
                there, there_unit, there_folder = target
                where = f"{rel}:{number} includes {m.group(2)}"
                if there is lib and there_unit == unit and folder is not None and there_folder is not None:
                    if folder != there_folder:
                        folder_edges[(f"{lib.name} {unit}", folder, there_folder)].append(where)
                    continue
                if there is not lib and lib.uses is not None and there.name not in lib.uses:
                    print(f"{lib.name} uses only {', '.join(sorted(lib.uses))}: {where}", file=out)
                    faults += 1
                elif there.index > lib.index:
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
    for name, group in loops_of(folder_edges):
        print(f"{name}: folders that include each other: {', '.join(group)}", file=out)
        for a, b in ((a, b) for a in group for b in group if (name, a, b) in folder_edges):
            print(f"  {folder_edges[(name, a, b)][0]}", file=out)
        faults += 1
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


def table(libraries):
    """The libraries and their units in layer order: one Markdown table, a row
    per unit with its floor inside the library (1 the lowest; peers share
    one) and the folder it is kept in."""
    rows = ["| library | floor | unit | folder |", "|---|---|---|---|"]
    for lib in libraries:
        for unit, level in lib.level.items():
            directory = lib.parts[unit][0] if unit in lib.parts else None
            folder = f"{lib.directory}/{directory}/" if directory else f"{lib.directory}/"
            rows.append(f"| `{lib.name}` | {level + 1} | `{unit}` | `{folder}` |")
    return "\n".join(rows) + "\n"


def with_table(text, generated):
    """text with the table between its markers replaced, or raises ValueError."""
    lines = text.splitlines(keepends=True)
    marks = [i for i, line in enumerate(lines) if line.strip() in (TABLE_BEGIN, TABLE_END)]
    if len(marks) != 2 or lines[marks[0]].strip() != TABLE_BEGIN:
        raise ValueError(f"want one line '{TABLE_BEGIN}' and after it one line '{TABLE_END}'")
    return "".join(lines[: marks[0] + 1]) + generated + "".join(lines[marks[1] :])


SELF_TEST_LAYERS = """\
library low low low
  error
  part z z z
  a c
  b
library high high high
  top
library whole whole whole
library narrow narrow narrow uses low whole
  n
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
    "low/include/low/b/sub/sub.hpp": '#include "low/a/a.hpp"\n',
    "low/src/b/sub/sub.cpp": '#include "low/b/sub/sub.hpp"\n',
    "high/include/high/top/top.hpp": '#include "low/b/b.hpp"\n',
    "high/src/top/top.cpp": '#include "high/top/top.hpp"\n',
    "whole/include/whole/a.hpp": '#include "whole/b.hpp"\n#include "low/b/b.hpp"\n',
    "whole/include/whole/b.hpp": '#include "whole/a.hpp"\n',
    "whole/src/a.cpp": '#include "a_private.hpp"\n#include <high/top/top.hpp>\n',
    "whole/src/a_private.hpp": "",
    "narrow/include/narrow/n/n.hpp": '#include "low/b/b.hpp"\n#include <z/z.hpp>\n#include "whole/a.hpp"\n',
    "narrow/tests/n_test.cpp": '#include "narrow/n/n.hpp"\n#include "kivo_testing/fake.hpp"\n',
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
        ("a subfolder includes its folder", {"low/src/b/sub/sub.cpp": '#include "low/b/b.hpp"\n'}, 0),
        ("a folder and its subfolder include each other", {"low/src/b/b.cpp": '#include "low/b/sub/sub.hpp"\n',
                                                           "low/src/b/sub/sub.cpp": '#include "low/b/b.hpp"\n'}, 1),
        ("one subfolder includes another", {"low/src/b/sub2/s.cpp": '#include "low/b/sub/sub.hpp"\n'}, 0),
        ("two subfolders include each other", {"low/src/b/sub2/s.cpp": '#include "low/b/sub/sub.hpp"\n',
                                               "low/src/b/sub/sub.cpp": '#include "b/sub2/s.hpp"\n',
                                               "low/src/b/sub2/s.hpp": ""}, 1),
        ("a unit includes another's subfolder", {"low/src/c/c.cpp": '#include "low/b/sub/sub.hpp"\n'}, 1),
        ("a library of one unit climbs", {"high/src/top/top.cpp": '#include "whole/a.hpp"\n'}, 1),
        ("a subfolder's unit is its folder's", {"low/src/a/x/x.cpp": '#include "low/c/c.hpp"\n'}, 1),
        ("a library includes one its uses do not name", {"narrow/src/n/n.cpp": "#include <high/top/top.hpp>\n"}, 1),
        ("a test includes one its library's uses do not name", {"narrow/tests/n_test.cpp": '#include "high/top/top.hpp"\n'}, 1),
        ("a library with uses includes the test support", {"narrow/src/n/n.cpp": '#include "kivo_testing/fake.hpp"\n'}, 1),
        ("a library without uses takes any before it", {"whole/src/b.cpp": '#include "low/a/a.hpp"\n'}, 0),
    ]
    for name, extra, want in cases:
        got = run(extra)
        assert got == want, f"{name}: {got} faults, want {want}"
    bad_lists = [
        ("a unit before any library", "  a\n"),
        ("uses of a later library", "library a a a uses b\nlibrary b b b\n"),
        ("uses of an unknown library", "library a a a\nlibrary b b b uses c\n"),
        ("a word other than uses", "library a a a\nlibrary b b b with a\n"),
    ]
    assert parse("library a a a\nlibrary b b b uses\n")[1].uses == set(), "'uses' alone names no library"
    for name, text in bad_lists:
        try:
            parse(text)
            raise AssertionError(f"{name} was accepted")
        except ValueError:
            pass
    want_table = (
        "| library | floor | unit | folder |\n|---|---|---|---|\n"
        "| `low` | 1 | `error` | `low/` |\n| `low` | 2 | `z` | `low/z/` |\n"
        "| `low` | 3 | `a` | `low/` |\n| `low` | 3 | `c` | `low/` |\n"
    )
    got_table = table(parse("library low low low\n  error\n  part z z z\n  a c\n"))
    assert got_table == want_table, f"table:\n{got_table}"
    doc = f"# Title\n\n{TABLE_BEGIN}\nold\n{TABLE_END}\nafter\n"
    assert with_table(doc, "new\n") == f"# Title\n\n{TABLE_BEGIN}\nnew\n{TABLE_END}\nafter\n"
    for name, text in [("no markers", "# Title\n"), ("the end first", f"{TABLE_END}\n{TABLE_BEGIN}\n"),
                       ("two tables", f"{TABLE_BEGIN}\n{TABLE_END}\n{TABLE_BEGIN}\n{TABLE_END}\n")]:
        try:
            with_table(text, "new\n")
            raise AssertionError(f"a document with {name} took a table")
        except ValueError:
            pass
    try:
        parse("library l l l\n  a\n  a/b\n")
        raise AssertionError("a folder inside a folder was accepted as a unit")
    except ValueError as e:
        assert "lists a/b, a folder inside a folder" in str(e), e
    print("self-test passed")
    return 0


def table_mode(mode, argv, default_layers):
    """--table [LAYERS], --write-table DOC [LAYERS], --check-table DOC [LAYERS]."""
    doc = None
    if mode != "--table":
        if not argv:
            print(__doc__, file=sys.stderr)
            return 2
        doc, argv = argv[0], argv[1:]
    if len(argv) > 1:
        print(__doc__, file=sys.stderr)
        return 2
    layers = argv[0] if argv else default_layers
    with open(layers, encoding="utf-8") as f:
        generated = table(parse(f.read()))
    if doc is None:
        sys.stdout.write(generated)
        return 0
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    try:
        wanted = with_table(text, generated)
    except ValueError as e:
        print(f"{doc}: {e}", file=sys.stderr)
        return 1
    if mode == "--check-table":
        if wanted != text:
            print(f"{doc}: the layers table is not the one {os.path.basename(layers)} gives; "
                  f"rewrite it with check_layers.py --write-table {doc}", file=sys.stderr)
            return 1
        print(f"{doc}: the layers table is up to date")
        return 0
    if wanted != text:
        # Beside the document, then renamed over it: a stopped run leaves it whole.
        fd, temp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(doc)), prefix=".layers-table-")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(wanted)
            os.chmod(temp, os.stat(doc).st_mode & 0o777)
            os.replace(temp, doc)
        except BaseException:
            os.unlink(temp)
            raise
    return 0


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    source_root = os.path.normpath(os.path.join(here, "..", ".."))
    if argv[1:] == ["--self-test"]:
        return self_test()
    if argv[1:2] in (["--table"], ["--write-table"], ["--check-table"]):
        return table_mode(argv[1], argv[2:], os.path.join(source_root, "layers.txt"))
    if len(argv) > 3 or argv[1:2] in (["-h"], ["--help"]):
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1] if len(argv) > 1 else source_root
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
