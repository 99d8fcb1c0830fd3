#!/usr/bin/env python3
"""Holds every exported function of the C interface's headers to one doc style.

Each declaration marked KIVO_API has, right above it, a /** ... */ comment
that
  - names every parameter in an `@param <name>` line, or, for a parameter it
    leaves out, names a function (kivo_...) whose comment documents a
    parameter of that name ("copied as kivo_dev_device_name copies the name");
  - has an `@return` line unless the function returns void;
  - says who frees what it hands over: each `T**` out parameter's text, and a
    returned pointer's text, names a function that frees or closes it, or says
    that the caller owns it or must never free it;
  - has a "Threads:" paragraph: which threads may call it;
and names no parameter the function does not have.

Usage: check_c_docs.py <header>...        (exit status: 1 when any fault)
       check_c_docs.py --self-test        (checks the check on small headers)
"""
import re
import sys

DECL = re.compile(r"KIVO_API\s+(?P<ret>[^;(]*?)\b(?P<name>kivo_\w+)\s*\((?P<params>[^)]*)\)\s*KIVO_NOEXCEPT\s*;", re.S)
PARAM_TAG = re.compile(r"@param\s+(\w+)")
OWNERSHIP = re.compile(r"\b(free[sd]?|freed|release[sd]?|close[sd]?|owned|owns|never free)\b", re.I)


def parameters(text):
    """(type, name) of each parameter of a declaration's parameter list."""
    text = " ".join(text.split())
    if text in ("", "void"):
        return []
    out = []
    for piece in text.split(","):
        m = re.match(r"(.*?)(\w+)\s*$", piece.strip())
        out.append((m.group(1).strip(), m.group(2)))
    return out


def param_texts(doc):
    """name -> the text of its @param entry (up to the next tag or blank line)."""
    out = {}
    lines = doc.splitlines()
    for i, line in enumerate(lines):
        m = PARAM_TAG.search(line)
        if not m:
            continue
        text = [line[m.end():]]
        for follow in lines[i + 1:]:
            if "@" in follow or not follow.strip(" *"):
                break
            text.append(follow)
        out[m.group(1)] = " ".join(text)
    return out


def return_text(doc):
    m = re.search(r"@return(.*?)(?:\n\s*\*\s*\n|\n\s*\*\s*@|$)", doc, re.S)
    return m.group(1) if m else None


def functions(source):
    """(name, return type, parameters, doc comment or None, line) per KIVO_API declaration."""
    out = []
    for m in DECL.finditer(source):
        before = source[:m.start()].rstrip()
        doc = None
        if before.endswith("*/"):
            start = before.rfind("/*")
            if source[start:start + 3] == "/**":
                doc = before[start:]
        line = source.count("\n", 0, m.start()) + 1
        out.append((m.group("name"), " ".join(m.group("ret").split()), parameters(m.group("params")), doc, line))
    return out


def check(headers, out=sys.stdout):
    """The number of faults in the headers, each written to `out`."""
    found = []
    for path, source in headers:
        found += [(path, f) for f in functions(source)]
    documented = {name: param_texts(doc or "") for _, (name, _, _, doc, _) in found}
    faults = 0

    def fault(path, line, name, what):
        nonlocal faults
        faults += 1
        print(f"{path}:{line}: {name}: {what}", file=out)

    for path, (name, ret, params, doc, line) in found:
        if doc is None:
            fault(path, line, name, "no /** */ comment right above it")
            continue
        texts = documented[name]
        names = [p for _, p in params]
        for tagged in texts:
            if tagged not in names:
                fault(path, line, name, f"@param {tagged} names no parameter")
        referred = [r for r in re.findall(r"\bkivo_\w+", doc) if r != name and r in documented]
        for ptype, pname in params:
            text = texts.get(pname)
            if text is None:
                text = next((documented[r][pname] for r in referred if pname in documented[r]), None)
            if text is None:
                fault(path, line, name, f"parameter {pname} has no @param (nor a function named that documents it)")
            elif ptype.endswith("**") and not OWNERSHIP.search(text):
                fault(path, line, name, f"@param {pname} does not say who frees what it receives")
        returned = return_text(doc)
        if ret != "void" and returned is None:
            fault(path, line, name, "no @return")
        if ret.endswith("*") and returned is not None and not OWNERSHIP.search(returned):
            fault(path, line, name, "@return does not say who frees the pointer")
        if "Threads:" not in doc:
            fault(path, line, name, 'no "Threads:" paragraph')
    return faults


GOOD = """
/**
 * Opens a thing.
 *
 * @param dev the device.
 * @param out receives the thing; free it with kivo_thing_free.
 * @return KIVO_OK.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_thing_open(const KivoDevice* dev, KivoThing** out) KIVO_NOEXCEPT;

/**
 * Frees a thing; a second device like kivo_thing_open's.
 *
 * @param thing the thing, or NULL.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_thing_free(KivoThing* thing) KIVO_NOEXCEPT;

/**
 * The thing's name, as kivo_thing_open takes its device.
 *
 * @return a static text; never free it.
 *
 * Threads: any thread.
 */
KIVO_API const char* kivo_thing_name(const KivoDevice* dev) KIVO_NOEXCEPT;
"""


def self_test():
    cases = [
        ("the header as written", GOOD, 0),
        ("a plain comment (and the reference to it)", GOOD.replace("/**\n * Opens", "/*\n * Opens"), 2),
        ("no comment", GOOD + "KIVO_API void kivo_bare(void) KIVO_NOEXCEPT;\n", 1),
        ("no Threads", GOOD.replace(" * Threads: any thread.\n */\nKIVO_API void", " */\nKIVO_API void"), 1),
        ("no @return", GOOD.replace(" * @return KIVO_OK.\n", ""), 1),
        ("an undocumented parameter", GOOD.replace(" * @param dev the device.\n", ""), 2),
        ("a tag of no parameter", GOOD.replace("@param thing", "@param thin"), 2),
        ("an out parameter nobody frees", GOOD.replace("; free it with kivo_thing_free", ""), 1),
        ("a returned pointer nobody frees", GOOD.replace("; never free it", ""), 1),
    ]
    for name, text, want in cases:
        with open("/dev/null", "w") as quiet:
            got = check([("test.h", text)], quiet)
        assert got == want, f"{name}: {got} faults, want {want}"
    print(f"self-test: {len(cases)} cases hold")


def main(argv):
    if argv[1:] == ["--self-test"]:
        self_test()
        return 0
    headers = []
    for path in argv[1:]:
        with open(path) as f:
            headers.append((path, f.read()))
    faults = check(headers)
    print(f"{sum(len(functions(s)) for _, s in headers)} functions in {len(headers)} headers, {faults} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
