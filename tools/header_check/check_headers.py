#!/usr/bin/env python3
"""Compiles every header of the libraries on its own, one translation unit
per header, with the flags of the target that owns it (taken from the build
tree's compile_commands.json), syntax only. A header that leans on an include
its includer happened to make before it fails here; a unity build hides such
faults.

    check_headers.py --source <tree> --build <build tree> [--jobs N] [--ccache <ccache>] [headers...]
    check_headers.py --self-test
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

LIBRARY_ROOTS = ("kivo_core", "kivo_client", "kivo_hand", "kivo_sdk", "kivo_recording", "kivo_caliber",
                 "kivo_retargeting", "kivo_tactile_calibrator", "kivo_sdk_c", "testing")
HEADER_SUFFIXES = (".h", ".hpp")
# Flags that concern the object file, the precompiled header or the
# instrumentation, none of which a syntax check needs.
DROPPED_FLAGS = ("-Winvalid-pch", "-fPIE", "-fPIC")
DROPPED_PREFIXES = ("-fsanitize", "-fno-sanitize", "-O", "-g", "-fno-omit-frame-pointer", "-M")
DROPPED_WITH_VALUE = ("-o", "-c", "-include", "-MF", "-MT", "-MQ", "-x")
KEPT_WITH_VALUE = ("-I", "-isystem", "-iquote", "-idirafter", "-D", "-U")


def find_headers(source):
    headers = []
    for root in LIBRARY_ROOTS:
        top = os.path.join(source, root)
        for directory, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            headers += [os.path.join(directory, f) for f in sorted(files) if f.endswith(HEADER_SUFFIXES)]
    return headers


def syntax_flags(command):
    """The compiler and the flags of a compile command that decide how a
    header parses: include paths, definitions, language standard, warnings."""
    words = shlex.split(command)
    flags = [words[0]]
    skip = False
    keep = False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if keep:
            flags.append(word)
            keep = False
        elif word in DROPPED_WITH_VALUE:
            skip = True
        elif word in KEPT_WITH_VALUE:
            flags.append(word)
            keep = True
        elif word in DROPPED_FLAGS or word.startswith(DROPPED_PREFIXES):
            continue
        elif word.startswith("-"):
            flags.append(word)
    return flags


def target_flags(build, entries):
    """{(CMake source directory relative to the tree, target name): flags} of
    the C++ targets in the compile database."""
    targets = {}
    for entry in entries:
        path = os.path.relpath(entry["file"], build)
        if "/CMakeFiles/" not in "/" + path or not path.endswith((".cxx", ".cpp")):
            continue
        directory, _, rest = ("/" + path).partition("/CMakeFiles/")
        target = rest.split("/", 1)[0]
        if not target.endswith(".dir") or "pch" in target:
            continue
        key = (directory.strip("/"), target[: -len(".dir")])
        command = entry.get("command") or shlex.join(entry["arguments"])
        targets.setdefault(key, syntax_flags(command))
    return targets


def sees(flags, header):
    """Whether one of the include paths of `flags` lies above the header."""
    paths = [flags[i + 1] for i in range(len(flags) - 1) if flags[i] in ("-I", "-isystem")]
    paths += [f[2:] for f in flags if f.startswith("-I") and len(f) > 2]
    return any(header.startswith(os.path.join(p, "")) for p in paths)


def owner_flags(source, header, targets):
    """The flags of the target that owns the header: the nearest directory
    above it that declares a target; in a tests directory one of the test
    programs, elsewhere a library (the one with the most include paths)."""
    relative = os.path.relpath(header, source)
    in_tests = "tests" in relative.split(os.sep)[:-1] or relative.startswith("testing" + os.sep)
    directory = os.path.dirname(relative)
    while True:
        candidates = [(name, flags) for (d, name), flags in targets.items() if d == directory]
        if in_tests:
            preferred = [c for c in candidates if c[0].endswith("_tests")]
        else:
            preferred = [c for c in candidates if not c[0].endswith(("_tests", "_test"))]
        if preferred:
            ranked = sorted(preferred, key=lambda c: (sees(c[1], header), len(c[1]), c[0]), reverse=True)
            return [flags for _, flags in ranked]
        if not directory:
            break
        directory = os.path.dirname(directory)
    # The shared test helpers belong to no directory's target: they compile
    # as the test program with the widest include paths does.
    if in_tests:
        programs = [(name, flags) for (_, name), flags in targets.items() if name.endswith("_tests")]
        if programs:
            return [max(programs, key=lambda c: (len(c[1]), c[0]))[1]]
    return None


def unit_for(header, source, units):
    """The translation unit of one header: a file under `units` that
    includes it and nothing else (a file, not standard input, so that a
    compiler cache can keep the verdict)."""
    relative = os.path.relpath(header, source)
    unit = os.path.join(units, relative + ".cpp")
    os.makedirs(os.path.dirname(unit), exist_ok=True)
    text = '#include "%s"\n' % os.path.relpath(header, os.path.dirname(unit))
    try:
        with open(unit) as f:
            if f.read() == text:
                return unit
    except OSError:
        pass
    with open(unit, "w") as f:
        f.write(text)
    return unit


def check(unit, candidates, launcher, env):
    """Compiles the unit with the flags of each candidate owner in turn until
    one accepts it; the errors are those of the first."""
    started = time.monotonic()
    first = None
    for flags in candidates:
        command = launcher + flags + ["-fsyntax-only", unit]
        done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=os.path.dirname(unit))
        if done.returncode == 0:
            return 0, "", time.monotonic() - started
        first = first or done
    return first.returncode, first.stderr, time.monotonic() - started


def shortened(errors, lines=40, width=300):
    kept = [line[:width] for line in errors.splitlines()[:lines]]
    return "\n".join(kept)


def run(source, build, jobs, only, ccache=None):
    with open(os.path.join(build, "compile_commands.json")) as f:
        targets = target_flags(build, json.load(f))
    headers = only or find_headers(source)
    units = os.path.join(build, "header_check")
    work = []
    for header in headers:
        flags = owner_flags(source, header, targets)
        if flags is None:
            print("no target owns %s" % os.path.relpath(header, source))
            return 1
        work.append((header, unit_for(header, source, units), flags))
    env = dict(os.environ)
    launcher = []
    if ccache:
        # The compiler cache as the build uses it: paths below the tree hashed
        # relative to it, so that another clone shares the verdicts.
        launcher = [ccache]
        env["CCACHE_BASEDIR"] = source
        env["CCACHE_SLOPPINESS"] = "time_macros,include_file_mtime,include_file_ctime"
    failed = []
    seconds = 0.0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = pool.map(lambda w: (w[0],) + check(w[1], w[2], launcher, env), work)
        for header, code, errors, took in results:
            seconds += took
            if code != 0:
                failed.append(header)
                print("%s does not compile alone:\n%s\n" % (os.path.relpath(header, source), shortened(errors)))
    print("%d headers, %d fail, %.0f compile-seconds" % (len(work), len(failed), seconds))
    return 1 if failed else 0


def self_test():
    """A header missing an include fails, one carrying its own passes."""
    with tempfile.TemporaryDirectory() as tree:
        include = os.path.join(tree, "kivo_core", "include")
        os.makedirs(include)
        sound = os.path.join(include, "sound.hpp")
        lacking = os.path.join(include, "lacking.hpp")
        with open(sound, "w") as f:
            f.write("#pragma once\n#include <string>\ninline std::string sound() { return {}; }\n")
        with open(lacking, "w") as f:
            f.write("#pragma once\ninline std::string lacking() { return {}; }\n")
        build = os.path.join(tree, "build")
        os.makedirs(build)
        unit = os.path.join(build, "kivo_core", "CMakeFiles", "kivo_core.dir", "a.cpp")
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump([{"directory": build, "file": unit,
                        "command": "c++ -std=c++20 -I%s -O2 -fsanitize=address -o a.o -c %s" % (include, unit)}], f)
        if run(tree, build, 2, [sound]) != 0:
            print("self-test: a sound header was refused")
            return 1
        if run(tree, build, 2, [lacking]) == 0:
            print("self-test: a header missing <string> was accepted")
            return 1
    print("self-test passed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source")
    parser.add_argument("--build")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--ccache", help="the compiler cache to run the compiler under")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("headers", nargs="*")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    return run(os.path.abspath(args.source), os.path.abspath(args.build), args.jobs,
               [os.path.abspath(h) for h in args.headers], args.ccache)


if __name__ == "__main__":
    sys.exit(main())
