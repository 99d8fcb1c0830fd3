#!/usr/bin/env python3
"""Checks every document printed by `kivo-catalogue schemas` against the
draft-07 meta-schema and for self-containment.

usage: check_schemas.py PATH_TO_KIVO_CATALOGUE
"""
import json
import subprocess
import sys

from jsonschema import Draft7Validator

DRAFT07 = "http://json-schema.org/draft-07/schema#"
EXPECTED_DOCUMENTS = 122


def forbidden_members(value, path="#"):
    """Yields the paths of "$ref" and "definitions" members anywhere in value."""
    if isinstance(value, dict):
        for key, member in value.items():
            if key in ("$ref", "definitions"):
                yield f"{path}/{key}"
            yield from forbidden_members(member, f"{path}/{key}")
    elif isinstance(value, list):
        for i, element in enumerate(value):
            yield from forbidden_members(element, f"{path}/{i}")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = subprocess.run([argv[1], "schemas"], check=True, capture_output=True).stdout
    lines = out.decode("utf-8").split("\n")
    if lines[-1] != "":
        print("output does not end with a line feed", file=sys.stderr)
        return 1
    lines = lines[:-1]
    failures = []
    if len(lines) != EXPECTED_DOCUMENTS:
        failures.append(f"{len(lines)} documents, expected {EXPECTED_DOCUMENTS}")
    titles = set()
    for line in lines:
        doc = json.loads(line)
        title = doc.get("title", "?")
        titles.add(title)
        try:
            Draft7Validator.check_schema(doc)
        except Exception as e:  # jsonschema.SchemaError and friends
            failures.append(f"{title}: not a valid draft-07 schema: {e}")
        if doc.get("$schema") != DRAFT07:
            failures.append(f"{title}: $schema is {doc.get('$schema')!r}")
        if not str(title).startswith("kivo."):
            failures.append(f"{title}: title lacks the kivo. prefix")
        for p in forbidden_members(doc):
            failures.append(f"{title}: contains {p}")
        if json.dumps(doc, ensure_ascii=False, separators=(",", ":"), sort_keys=True) != line:
            failures.append(f"{title}: text is not compact with sorted members")
    if len(titles) != len(lines):
        failures.append("titles are not unique")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"checked {len(lines)} documents, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
