#!/usr/bin/env python3
"""Checks the relative links of README.md and the pages under docs/.

Every relative link (markdown `[text](target)`, an optional `#anchor` cut off)
must point to a file or directory that exists, taken relative to the page
that holds it; and every page under docs/ must be reachable from README.md
through such links, so that no page is left without a way in.

    check_links.py ROOT        check the tree at ROOT
    check_links.py --self-test run the checks over small trees of their own
"""

import pathlib
import re
import sys
import tempfile

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def links_of(text):
    """The link targets of a markdown text, outside fenced code blocks and code spans."""
    out = []
    fenced = False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        line = re.sub(r"`[^`]*`", "", line)
        out.extend(m.group(1) for m in LINK.finditer(line))
    return out


def is_external(target):
    return re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) is not None or target.startswith("#")


def check(root):
    """The list of problems of the tree at root (empty when there are none)."""
    root = pathlib.Path(root).resolve()
    readme = root / "README.md"
    if not readme.is_file():
        return [f"{readme}: missing"]
    pages = [readme] + sorted((root / "docs").glob("*.md"))
    problems = []
    edges = {}
    for page in pages:
        rel = page.relative_to(root)
        edges[page] = set()
        for target in links_of(page.read_text(encoding="utf-8")):
            if is_external(target):
                continue
            path = target.split("#", 1)[0]
            if not path:
                continue
            dest = (page.parent / path).resolve()
            if not dest.exists():
                problems.append(f"{rel}: link to {target} points to no file")
            elif dest.suffix == ".md":
                edges[page].add(dest)
    seen = {readme}
    todo = [readme]
    while todo:
        for nxt in edges.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    for page in pages:
        if page not in seen:
            problems.append(f"{page.relative_to(root)}: not reachable from README.md")
    return problems


def self_test():
    cases = [
        # (files, expected problems)
        ({"README.md": "[a](docs/a.md)\n", "docs/a.md": "[b](b.md#part) [web](https://x.example)\n",
          "docs/b.md": "[up](../README.md)\n"}, []),
        ({"README.md": "[a](docs/a.md)\n", "docs/a.md": "x\n"}, []),
        ({"README.md": "[gone](docs/gone.md)\n"}, ["README.md: link to docs/gone.md points to no file"]),
        ({"README.md": "[a](docs/a.md)\n", "docs/a.md": "[gone](../x/y.md)\n"},
         ["docs/a.md: link to ../x/y.md points to no file"]),
        ({"README.md": "no links\n", "docs/lost.md": "x\n"}, ["docs/lost.md: not reachable from README.md"]),
        ({"README.md": "```\n[in code](missing.md)\n```\n`[span](missing.md)` [top](#top)\n"}, []),
        ({"README.md": "[dir](docs)\n", "docs/a.md": "x\n"}, ["docs/a.md: not reachable from README.md"]),
        ({}, None),
    ]
    failed = 0
    for i, (files, expected) in enumerate(cases):
        with tempfile.TemporaryDirectory() as d:
            for name, text in files.items():
                p = pathlib.Path(d) / name
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_text(text, encoding="utf-8")
            got = check(d)
            if expected is None:
                ok = len(got) == 1 and got[0].endswith("README.md: missing")
            else:
                ok = got == expected
            if not ok:
                failed += 1
                print(f"case {i}: expected {expected}, got {got}", file=sys.stderr)
    print(f"{len(cases) - failed} of {len(cases)} cases passed")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
