"""Checks that the README shows the quick start as it is: the first fenced
block after the line "<!-- quickstart: examples/quickstart/quickstart.c -->"
must be that file, byte for byte.

    check_readme.py README SOURCE

Exits 0 when they agree, 1 when they differ or the block is missing, 77
(skipped) when the README has no such line yet.
"""
import difflib
import sys

MARKER = "<!-- quickstart: examples/quickstart/quickstart.c -->"


def fenced_block_after(lines, start):
    """The lines of the first ``` block after index `start`, or None."""
    opening = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("```")), None)
    if opening is None:
        return None
    fence = lines[opening][: len(lines[opening]) - len(lines[opening].lstrip("`"))]
    closing = next((i for i in range(opening + 1, len(lines)) if lines[i].rstrip() == fence), None)
    return None if closing is None else lines[opening + 1 : closing]


def main():
    readme_path, source_path = sys.argv[1], sys.argv[2]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read().splitlines()
    with open(source_path, encoding="utf-8") as f:
        source = f.read().splitlines()
    marker = next((i for i, line in enumerate(readme) if line.strip() == MARKER), None)
    if marker is None:
        print(f"SKIP: {readme_path} has no line {MARKER}")
        return 77
    block = fenced_block_after(readme, marker)
    if block is None:
        print(f"{readme_path}: no fenced code block after {MARKER}")
        return 1
    if block != source:
        sys.stdout.writelines(
            line + "\n" for line in difflib.unified_diff(source, block, source_path, readme_path, lineterm="")
        )
        print(f"{readme_path}: the quick start differs from {source_path}")
        return 1
    print(f"{readme_path} shows {source_path} as it is")
    return 0


if __name__ == "__main__":
    sys.exit(main())
