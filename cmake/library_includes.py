#!/usr/bin/env python3
"""Checks that a library includes only the project libraries it may use.

Every #include of the library's headers, sources and tests that names a
project library (a path starting with "kivo_") must name the library itself or
one of the allowed ones; Debian's packages and the standard library are free.

Usage: library_includes.py LIBRARY_DIR NAME ALLOWED...
       library_includes.py --self-test
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def violations(root, name, allowed):
    """[(file, line number, included path)] of includes of other libraries."""
    ok = set(allowed) | {name}
    found = []
    for top in ("include", "src", "tests"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if not f.endswith((".hpp", ".cpp", ".h", ".inc", ".def")):
                    continue
                path = os.path.join(dirpath, f)
                with open(path, encoding="utf-8") as text:
                    for n, line in enumerate(text, start=1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        lib = target.split("/")[0]
                        if lib.startswith("kivo_") and "/" in target and lib not in ok:
                            found.append((os.path.relpath(path, root), n, target))
    return sorted(found)


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src"))
        with open(os.path.join(root, "src", "a.cpp"), "w") as f:
            f.write('#include "kivo_core/result.hpp"\n#include <Eigen/Core>\n#include "own.hpp"\n'
                    '#include "kivo_lib/x.hpp"\n  #  include <kivo_sdk/sdk.hpp>\n#include "kivo_retargeting/y.hpp"\n')
        got = violations(root, "kivo_lib", ["kivo_core"])
        want = [("src/a.cpp", 5, "kivo_sdk/sdk.hpp"), ("src/a.cpp", 6, "kivo_retargeting/y.hpp")]
        if got != want:
            print(f"self-test: got {got}, want {want}")
            return 1
    print("self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root, name, allowed = argv[1], argv[2], argv[3:]
    bad = violations(root, name, allowed)
    for path, n, target in bad:
        print(f"{name}/{path}:{n}: includes {target}; {name} may include only {', '.join(allowed)} and itself")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
