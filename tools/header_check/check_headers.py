#!/usr/bin/env python3
"""Compiles every header of the libraries on its own, one translation unit
per header, with the flags of the target that owns it (taken from the build
tree's compile_commands.json), syntax only. A header that leans on an include
its includer happened to make before it fails here; a unity build hides such
faults.

    check_headers.py --source <tree> --build <build tree> [--jobs N] [--ccache <ccache>] [headers...]
    check_headers.py --source <tree> --build <build tree> --quick <clang++> [--jobs N] [headers...]
    check_headers.py --self-test [--quick <clang++>]

--quick is the cheap form: the units parse with clang, which loads a
precompiled header lazily, after a precompiled header of the standard library
and the third-party headers (one per set of the definitions those headers
read), so each unit parses only the project's headers. What that header
supplies a unit cannot miss, so a second pass asks of each header that the
standard and third-party names it spells (std::vector, nlohmann::json, TEST,
...) come from a file its own includes reach: its include closure, resolved
with its owner's include paths, the third-party headers' closures as the
preprocessor gives them.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# The shared test support, beside the libraries of layers.txt.
TEST_SUPPORT_ROOTS = ("testing",)
HEADER_SUFFIXES = (".h", ".hpp")
# Flags that concern the object file, the precompiled header or the
# instrumentation, none of which a syntax check needs.
DROPPED_FLAGS = ("-Winvalid-pch", "-fPIE", "-fPIC")
DROPPED_PREFIXES = ("-fsanitize", "-fno-sanitize", "-O", "-g", "-fno-omit-frame-pointer", "-M")
DROPPED_WITH_VALUE = ("-o", "-c", "-include", "-MF", "-MT", "-MQ", "-x")
KEPT_WITH_VALUE = ("-I", "-isystem", "-iquote", "-idirafter", "-D", "-U")


def library_roots(source):
    """The libraries' directories, as the layer list at the root declares them,
    and the shared test support."""
    roots = []
    with open(os.path.join(source, "layers.txt"), encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if len(words) == 4 and words[0] == "library" and not line[0].isspace():
                roots.append(words[2])
    return tuple(roots) + TEST_SUPPORT_ROOTS


def find_headers(source):
    headers = []
    for root in library_roots(source):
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
    in_tests = any(d.endswith("tests") for d in relative.split(os.sep)[:-1]) or relative.startswith("testing" + os.sep)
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


def planned(source, build, only):
    """(the targets' flags, [(header, its unit, its owners' flags)]), or None
    when a header has no owner."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        targets = target_flags(build, json.load(f))
    units = os.path.join(build, "header_check")
    work = []
    for header in only or find_headers(source):
        flags = owner_flags(source, header, targets)
        if flags is None:
            print("no target owns %s" % os.path.relpath(header, source))
            return None
        work.append((header, unit_for(header, source, units), flags))
    return targets, work


def run(source, build, jobs, only, ccache=None):
    plan = planned(source, build, only)
    if plan is None:
        return 1
    targets, work = plan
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


# ---- the cheap form -------------------------------------------------------

# The headers from outside the project that the project's headers include,
# each taken into the precompiled header where it is installed.
PRECOMPILED = ("algorithm", "array", "atomic", "bit", "cassert", "cerrno", "chrono", "cmath", "compare", "concepts",
               "condition_variable", "coroutine", "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "deque",
               "exception", "filesystem", "fstream", "functional", "future", "initializer_list", "iterator", "limits",
               "map", "memory", "mutex", "new", "numbers", "optional", "ostream", "random", "set", "shared_mutex",
               "span", "sstream", "stdexcept", "string", "string_view", "system_error", "thread", "tuple",
               "type_traits", "typeinfo", "unordered_map", "unordered_set", "utility", "variant", "vector",
               "fmt/format.h", "nlohmann/json.hpp", "Eigen/Core", "Eigen/Geometry", "Eigen/Dense", "gtest/gtest.h",
               "gmock/gmock.h", "toml++/toml.h", "asio.hpp")
# The definitions of the targets' command lines that those headers read,
# each with the value every target that has it gives it: one precompiled
# header serves every target (clang takes a precompiled header made with
# definitions the unit lacks; what they change lies in the third-party
# headers' insides, not in what a project header may use of them).
PRECOMPILED_DEFINITIONS = ("-DNDEBUG", "-DFMT_SHARED", "-DTOML_HEADER_ONLY=0", "-DASIO_STANDALONE",
                           "-DASIO_NO_DEPRECATED", "-DGTEST_HAS_PTHREAD=1")

# Names a header spells and the files (ends of their paths) one of which its
# include closure must hold: what the precompiled header would otherwise
# supply unseen. The standard library's are where libstdc++ defines them.
_STD = {
    "vector": ("bits/stl_vector.h",), "string": ("bits/basic_string.h",), "wstring": ("bits/basic_string.h",),
    "to_string": ("bits/basic_string.h",), "string_view": ("/string_view",), "optional": ("/optional",),
    "nullopt": ("/optional",), "variant": ("/variant",), "monostate": ("/variant",), "visit": ("/variant",),
    "holds_alternative": ("/variant",), "get_if": ("/variant",), "map": ("bits/stl_map.h",),
    "multimap": ("bits/stl_multimap.h",), "set": ("bits/stl_set.h",), "multiset": ("bits/stl_multiset.h",),
    "unordered_map": ("bits/unordered_map.h",), "unordered_set": ("bits/unordered_set.h",),
    "deque": ("bits/stl_deque.h",), "array": ("/array",), "span": ("/span",), "function": ("bits/std_function.h",),
    "unique_ptr": ("bits/unique_ptr.h",), "make_unique": ("bits/unique_ptr.h",),
    "shared_ptr": ("bits/shared_ptr.h",), "make_shared": ("bits/shared_ptr.h",), "weak_ptr": ("bits/shared_ptr.h",),
    "enable_shared_from_this": ("bits/shared_ptr.h",), "mutex": ("bits/std_mutex.h",),
    "lock_guard": ("bits/std_mutex.h",), "unique_lock": ("bits/unique_lock.h",), "scoped_lock": ("/mutex",),
    "once_flag": ("/mutex",), "call_once": ("/mutex",), "shared_mutex": ("/shared_mutex",),
    "shared_lock": ("/shared_mutex",), "condition_variable": ("/condition_variable",),
    "thread": ("bits/std_thread.h",), "jthread": ("/thread",), "stop_token": ("/stop_token",),
    "stop_source": ("/stop_token",), "atomic": ("/atomic",), "chrono": ("bits/chrono.h", "/chrono"),
    "filesystem": ("bits/fs_path.h", "bits/fs_fwd.h"), "error_code": ("/system_error",),
    "error_category": ("/system_error",), "system_error": ("/system_error",), "errc": ("error_constants.h",),
    "runtime_error": ("/stdexcept",), "logic_error": ("/stdexcept",), "invalid_argument": ("/stdexcept",),
    "out_of_range": ("/stdexcept",), "numeric_limits": ("/limits",), "tuple": ("/tuple",), "tie": ("/tuple",),
    "pair": ("bits/stl_pair.h",), "uint8_t": ("/cstdint",), "uint16_t": ("/cstdint",), "uint32_t": ("/cstdint",),
    "uint64_t": ("/cstdint",), "int8_t": ("/cstdint",), "int16_t": ("/cstdint",), "int32_t": ("/cstdint",),
    "int64_t": ("/cstdint",), "byte": ("/cstddef",), "memcpy": ("/cstring",), "memcmp": ("/cstring",),
    "strlen": ("/cstring",), "clamp": ("bits/stl_algo.h",), "sort": ("bits/stl_algo.h",),
    "stable_sort": ("bits/stl_algo.h",), "any_of": ("bits/stl_algo.h",), "all_of": ("bits/stl_algo.h",),
    "none_of": ("bits/stl_algo.h",), "find_if": ("bits/stl_algo.h",), "remove_if": ("bits/stl_algo.h",),
    "ranges": ("bits/ranges_base.h",), "ostringstream": ("/sstream",), "istringstream": ("/sstream",),
    "stringstream": ("/sstream",), "ifstream": ("/fstream",), "ofstream": ("/fstream",),
    "ostream": ("/ostream", "/iosfwd"), "mt19937": ("bits/random.h",), "mt19937_64": ("bits/random.h",),
    "random_device": ("bits/random.h",), "normal_distribution": ("bits/random.h",),
    "uniform_real_distribution": ("bits/random.h",), "uniform_int_distribution": ("bits/uniform_int_dist.h",),
    "promise": ("/future",), "future": ("/future",), "coroutine_handle": ("/coroutine",),
    "suspend_always": ("/coroutine",), "suspend_never": ("/coroutine",), "strong_ordering": ("/compare",),
    "bit_cast": ("/bit",), "numbers": ("/numbers",), "sqrt": ("/cmath",), "isfinite": ("/cmath",),
    "atan2": ("/cmath",), "exception_ptr": ("bits/exception_ptr.h",), "initializer_list": ("/initializer_list",),
    "type_info": ("/typeinfo",),
}
QUALIFIED = [(re.compile(r"(?<![\w:])std::%s\b" % re.escape(name)), name, ends) for name, ends in _STD.items()]
QUALIFIED += [(re.compile(pattern), name, ends) for pattern, name, ends in (
    (r"(?<![\w:])nlohmann::", "nlohmann::", ("nlohmann/json.hpp", "nlohmann/json_fwd.hpp")),
    (r"(?<![\w:])fmt::", "fmt::", ("fmt/core.h",)),
    (r"(?<![\w:])Eigen::", "Eigen::", ("Eigen/Core",)),
    (r"(?<![\w:])toml::", "toml::", ("toml++/toml.h", "toml++/toml.hpp")),
    (r"(?<![\w:])asio::", "asio::", ("asio/detail/config.hpp",)),
    (r"(?<![\w:])::testing::|\b(?:TEST|TEST_F|TEST_P|EXPECT_[A-Z_]+|ASSERT_[A-Z_]+|GTEST_[A-Z_]+)\(",
     "GoogleTest", ("gtest/gtest.h",)),
    (r"\bMOCK_METHOD\(", "GoogleMock", ("gmock/gmock.h",)),
)]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
CODE_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def include_paths(flags):
    """The quoted and the angled search paths of a command, in order."""
    quoted, angled = [], []
    for i, word in enumerate(flags[1:], 1):
        if word in ("-iquote", "-I", "-isystem", "-idirafter") and i + 1 < len(flags):
            (quoted if word == "-iquote" else angled).append(flags[i + 1])
        elif word.startswith("-I") and len(word) > 2:
            angled.append(word[2:])
    return quoted, angled


class Closures:
    """Include closures of headers, resolved as the preprocessor would: the
    project's headers by their #include lines, the rest (the standard
    library, third-party headers) by the compiler's own dependency list,
    asked once per header name."""

    def __init__(self, compiler, source, flags_of_outside):
        self.compiler = compiler
        self.source = os.path.join(source, "")
        self.outside_flags = flags_of_outside
        self.outside = {}
        self.read = {}
        self.lock = threading.Lock()

    def outside_closure(self, name):
        with self.lock:
            if name in self.outside:
                return self.outside[name]
        done = subprocess.run([self.compiler] + self.outside_flags + ["-M", "-x", "c++", "-"],
                              input="#include <%s>\n" % name, capture_output=True, text=True)
        files = set(done.stdout.replace("\\\n", " ").split()[1:]) if done.returncode == 0 else set()
        with self.lock:
            self.outside[name] = files
        return files

    def includes(self, path):
        with self.lock:
            if path in self.read:
                return self.read[path]
        try:
            with open(path, errors="replace") as f:
                found = INCLUDE.findall(f.read())
            size = os.path.getsize(path)
        except OSError:
            found, size = [], 0
        with self.lock:
            self.read[path] = (found, size)
        return found, size

    def of(self, header, flags):
        """(every file the header's includes reach, the project's among
        them, their size in bytes)."""
        quoted, angled = include_paths(flags)
        seen, files, todo = set(), set(), [os.path.abspath(header)]
        size = 0
        while todo:
            path = todo.pop()
            if path in seen:
                continue
            seen.add(path)
            files.add(path)
            found, bytes_ = self.includes(path)
            size += bytes_
            for kind, name in found:
                places = ([os.path.dirname(path)] + quoted if kind == '"' else []) + angled
                found = next((os.path.join(d, name) for d in places if os.path.isfile(os.path.join(d, name))), None)
                if found and os.path.abspath(found).startswith(self.source):
                    todo.append(os.path.abspath(found))
                else:
                    files |= self.outside_closure(name)
        return files, seen, size


def unsupplied_names(header, closure):
    """The names the header spells whose files its include closure lacks."""
    with open(header, errors="replace") as f:
        code = CODE_NOISE.sub(" ", f.read())
    missing = []
    for pattern, name, ends in QUALIFIED:
        if pattern.search(code) and not any(p.endswith(e) for p in closure for e in ends):
            missing.append(name)
    return missing


def precompiled_key(flags):
    """The options a precompiled header shares with the units that use it."""
    return PRECOMPILED_DEFINITIONS


def quick_flags(flags, compiler):
    """A unit's command for clang: the owner's include paths, definitions and
    standard, without g++'s warnings (warnings are not what is checked)."""
    kept = [compiler]
    words = flags[1:]
    i = 0
    while i < len(words):
        word = words[i]
        if word in KEPT_WITH_VALUE:
            kept += words[i:i + 2]
            i += 2
            continue
        if not word.startswith(("-W", "-fvisibility")):
            kept.append(word)
        i += 1
    return kept + ["-w"]


class PrecompiledHeaders:
    """The precompiled header of the standard and third-party headers, made
    on first use (one per set of options, should those ever differ)."""

    def __init__(self, directory, compiler, included):
        self.directory = directory
        self.included = included
        self.compiler = compiler
        self.made = {}
        self.lock = threading.Lock()
        self.seconds = 0.0

    def get(self, flags):
        key = precompiled_key(flags)
        with self.lock:
            entry = self.made.setdefault(key, [threading.Lock(), None])
        with entry[0]:
            if entry[1] is None:
                entry[1] = self.make(key, flags)
        return entry[1]

    def make(self, key, flags):
        name = "pch_%d" % abs(hash(key))
        header = os.path.join(self.directory, name + ".hpp")
        with open(header, "w") as f:
            for included in self.included:
                f.write("#if __has_include(<%s>)\n#include <%s>\n#endif\n" % (included, included))
        started = time.monotonic()
        output = header + ".pch"
        command = [w for w in quick_flags(flags, self.compiler) if not w.startswith("-D")] + list(key)
        done = subprocess.run(command + ["-fpch-instantiate-templates", "-x", "c++-header", header, "-o", output],
                              capture_output=True, text=True)
        with self.lock:
            self.seconds += time.monotonic() - started
        if done.returncode != 0:
            raise RuntimeError("the precompiled header does not compile:\n" + shortened(done.stderr))
        return output


def quick_check(header, unit, candidates, compiler, precompiled, closure, hub=None, emit=None):
    """Parses the unit after a precompiled header (the hub's, one of the
    project's headers the header includes anyway, where there is one) with
    each candidate's flags until one accepts it, then checks the names the
    header spells against its own include closure. With `emit`, the parse
    writes the header precompiled there, for the headers that include it."""
    started = time.monotonic()
    first = None
    for flags, base in [(f, b) for f in candidates for b in ([hub] if hub else []) + [None]]:
        base = base or precompiled.get(flags)
        command = quick_flags(flags, compiler) + ["-include-pch", base]
        if emit:
            command += ["-fpch-instantiate-templates", "-x", "c++-header", header, "-o", emit]
        else:
            command += ["-fsyntax-only", unit]
        done = subprocess.run(command, capture_output=True, text=True, cwd=os.path.dirname(unit))
        if done.returncode == 0:
            break
        first = first or done
        emit = None
    else:
        return first.returncode, first.stderr, time.monotonic() - started
    missing = unsupplied_names(header, closure)
    if missing:
        return 1, "it names %s, which none of its includes supplies" % ", ".join(missing), time.monotonic() - started
    return 0, "", time.monotonic() - started


def choose_hubs(work, budget=40):
    """The project headers worth precompiling (hubs): each header parses
    after the largest hub its own includes reach (code it would parse
    anyway), so that code many headers include is parsed once per hub
    rather than once per header. Chosen greedily by the bytes of project
    code they save, while a hub saves more than four times its own size, up
    to `budget` of them. Returns the hubs and {header: its hub}."""
    size = {header: closure[2] for header, _, _, closure in work}
    reach = {}
    for header, _, _, closure in work:
        for path in closure[1]:
            if path != header and path in size:
                reach.setdefault(path, []).append(header)
    hubs, hub_of = [], {}
    for _ in range(budget):
        gains = {}
        for path, users in reach.items():
            if path not in hubs:
                gain = sum(max(0, size[path] - size.get(hub_of.get(u), 0)) for u in users)
                if gain > 4 * size[path]:
                    gains[path] = gain
        if not gains:
            break
        pick = max(gains, key=gains.get)
        hubs.append(pick)
        for user in reach[pick]:
            if size[pick] > size.get(hub_of.get(user), 0):
                hub_of[user] = pick
    return hubs, hub_of


def run_quick(source, build, jobs, only, compiler, precompiled_headers=PRECOMPILED):
    plan = planned(source, build, only)
    if plan is None:
        return 1
    targets, work = plan
    pch_dir = os.path.join(build, "header_check", "pch")
    os.makedirs(pch_dir, exist_ok=True)
    for stale in os.listdir(pch_dir):
        os.remove(os.path.join(pch_dir, stale))
    precompiled = PrecompiledHeaders(pch_dir, compiler, precompiled_headers)
    # The third-party headers' closures are asked with every include path of
    # the tree, so that each is found wherever it is installed.
    every_path = []
    for flags in targets.values():
        _, angled = include_paths(flags)
        every_path += ["-I" + p for p in angled if "-I" + p not in every_path]
    closures = Closures(compiler, source, ["-std=c++20"] + every_path)
    work = [w + (closures.of(w[0], w[2][0]),) for w in work]
    hubs, hub_of = choose_hubs(work)
    emitted = {hub: os.path.join(pch_dir, "hub_%d.pch" % i) for i, hub in enumerate(hubs)}
    failed = []
    seconds = 0.0
    slowest = []

    def report(header, code, errors, took):
        nonlocal seconds
        seconds += took
        slowest.append((took, os.path.relpath(header, source)))
        if code != 0:
            failed.append(header)
            print("%s does not compile alone:\n%s\n" % (os.path.relpath(header, source), shortened(errors)))

    by_header = {w[0]: w for w in work}
    pending = {}

    def hub_for(header):
        """The precompiled hub a header parses after, once it is made (None
        if it failed: the header then parses after the third-party one)."""
        hub = hub_of.get(header)
        if hub is None:
            return None
        return pending[hub].result()[1]

    def make_hub(hub):
        # Each hub parses after the third-party header alone: clang 16
        # crashes reading some chains of precompiled headers.
        w = by_header[hub]
        result = quick_check(w[0], w[1], w[2], compiler, precompiled, w[3][0], None, emitted[hub])
        return (w[0],) + result, (emitted[hub] if result[0] == 0 and os.path.exists(emitted[hub]) else None)

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        # The hubs first, then the headers that parse after them.
        for hub in hubs:
            pending[hub] = pool.submit(make_hub, hub)
        rest = [w for w in work if w[0] not in emitted]
        checks = [pool.submit(lambda w: (w[0],) + quick_check(w[0], w[1], w[2], compiler, precompiled, w[3][0],
                                                              hub_for(w[0])), w) for w in rest]
        for hub in hubs:
            report(*pending[hub].result()[0])
        for check in checks:
            report(*check.result())
    shutil.rmtree(pch_dir, ignore_errors=True)
    print("slowest units:\n" + "\n".join("  %5.1f s %s" % t for t in sorted(slowest, reverse=True)[:15]))
    print("%d headers, %d fail, %.0f unit-seconds, %d precompiled headers in %.0f s, %d hubs" %
          (len(work), len(failed), seconds, len(precompiled.made), precompiled.seconds, len(hubs)))
    return 1 if failed else 0


def self_test(quick=None):
    """A header missing an include fails, one carrying its own passes; in the
    cheap form also one whose project include is missing, and one whose
    standard name reaches it only through the precompiled header."""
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
        broken = os.path.join(include, "broken.hpp")
        with open(broken, "w") as f:
            f.write('#pragma once\n#include "sound.hpp"\ninline std::string broken() { return absent(); }\n')
        check = (lambda only: run_quick(tree, build, 2, only, quick, ("string",))) if quick else (lambda only: run(tree, build, 2, only))
        if check([sound]) != 0:
            print("self-test: a sound header was refused")
            return 1
        if check([lacking]) == 0:
            print("self-test: a header missing <string> was accepted")
            return 1
        if check([broken]) == 0:
            print("self-test: a header calling an undeclared function was accepted")
            return 1
    print("self-test passed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source")
    parser.add_argument("--build")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--ccache", help="the compiler cache to run the compiler under")
    parser.add_argument("--quick", metavar="CLANG", help="the cheap form, with this clang++")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("headers", nargs="*")
    args = parser.parse_args()
    if args.self_test:
        return self_test(args.quick)
    if args.quick:
        return run_quick(os.path.abspath(args.source), os.path.abspath(args.build), args.jobs,
                         [os.path.abspath(h) for h in args.headers], args.quick)
    return run(os.path.abspath(args.source), os.path.abspath(args.build), args.jobs,
               [os.path.abspath(h) for h in args.headers], args.ccache)


if __name__ == "__main__":
    sys.exit(main())
