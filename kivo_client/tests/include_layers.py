#!/usr/bin/env python3
"""Lists the includes between the device client's folders and fails on a cycle.

A folder is a module of the client: include/kivo_client/<folder>/ and
src/<folder>/ together; the headers directly in include/kivo_client/ and the
sources directly in src/ form the folder "(base)"; the Zenoh stand-in is the
folder "kivo_zenoh". Folders must form layers: no two include each other,
directly or around a longer loop.

Usage: include_layers.py CLIENT_DIR   (the kivo_client folder)
       include_layers.py --self-test  (checks the check on a small tree)
"""
import collections
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
BASE = "(base)"


def folder_of(rel):
    """The folder of a path relative to the client folder, or None."""
    parts = rel.split("/")
    if parts[0] == "kivo_zenoh":
        return "kivo_zenoh"
    if parts[0] == "include" and len(parts) > 2 and parts[1] == "kivo_client":
        parts = parts[2:]
    elif parts[0] == "src":
        parts = parts[1:]
    else:
        return None
    return parts[0] if len(parts) > 1 else BASE


def target_folder(root, rel, quote, target):
    if target.startswith("kivo_client/"):
        parts = target.split("/")[1:]
        return parts[0] if len(parts) > 1 else BASE
    if target.startswith("kivo_zenoh/"):
        return "kivo_zenoh"
    if quote != '"':
        return None
    # A private header: beside the file, else below src/.
    for base in (os.path.dirname(rel), "src"):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, candidate)):
            return folder_of(candidate)
    return None


def edges_of(root):
    """{(from, to): [(file, include), ...]} for includes that cross folders."""
    edges = collections.defaultdict(list)
    for top in ("include", "src"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".hpp", ".cpp", ".h", ".inc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                here = folder_of(rel)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        there = target_folder(root, rel, m.group(1), m.group(2))
                        if there and here and there != here:
                            edges[(here, there)].append((rel, m.group(2)))
    return edges


def cycles_of(edges):
    """The strongly connected groups of more than one folder (Tarjan)."""
    graph = collections.defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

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
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def check(root, out=sys.stdout):
    """Prints the folder graph and returns the cycles found."""
    edges = edges_of(root)
    for (a, b), uses in sorted(edges.items()):
        print(f"{a} -> {b} ({len(uses)})", file=out)
    groups = cycles_of(edges)
    for group in groups:
        print(f"cycle between {', '.join(group)}:", file=out)
        for (a, b), uses in sorted(edges.items()):
            if a in group and b in group:
                for rel, target in uses:
                    print(f"  {a} -> {b}: {rel} includes {target}", file=out)
    return groups


def self_test():
    files = {
        "include/kivo_client/error.hpp": "",
        "include/kivo_client/a/a.hpp": '#include "kivo_client/error.hpp"\n',
        "include/kivo_client/b/b.hpp": '#include "kivo_client/a/a.hpp"\n#include <kivo_zenoh/z.hpp>\n',
        "src/a/a.cpp": '#include "kivo_client/a/a.hpp"\n#include "b/private.hpp"\n',
        "src/b/private.hpp": "",
        "kivo_zenoh/include/kivo_zenoh/z.hpp": "",
    }
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        with open(os.devnull, "w") as quiet:
            groups = check(root, quiet)
        assert groups == [["a", "b"]], groups  # a's private include of b closes a loop
        os.remove(os.path.join(root, "src/a/a.cpp"))
        with open(os.devnull, "w") as quiet:
            groups = check(root, quiet)
        assert groups == [], groups
        assert ("b", "kivo_zenoh") in edges_of(root)
    print("self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    groups = check(argv[1])
    return 1 if groups else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
