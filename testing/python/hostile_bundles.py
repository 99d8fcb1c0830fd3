#!/usr/bin/env python3
"""Hostile and valid user-data bundles, previewed by the test program.

Runs the test program's UserDataBundleHostile.WritesSeed case, which exports
a valid bundle (hand models, a contact model, a sensitivity and a complete
run of the glove S1) and writes a bag with 32 tactile columns. From the
seed's entries it builds each case below with its own zip writer (struct,
zlib, bz2 and zstandard), so that every header field can be made to lie,
and lists the case with the C status and the error text a preview must
give. Then it runs UserDataBundleHostile.PreviewsEveryCase over the list.

Usage: hostile_bundles.py TEST_PROGRAM WORK_DIR [CASES_PROGRAM CASES_FILTER]

With the last two, the list goes to that program's case instead (the C
interface's tests run every bundle through its entry points that way).
"""
import bz2
import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import zipfile
import zlib

import zstandard

STORED, DEFLATE, BZIP2, ZSTD = 0, 8, 12, 93
MIB = 1 << 20
ENTRY_LIMIT = 64 * MIB
TOTAL_LIMIT = 2048 * MIB
S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO = 0o100000, 0o040000, 0o120000, 0o010000


def compress(data, method):
    if method == STORED:
        return data
    if method == DEFLATE:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == BZIP2:
        return bz2.compress(data)
    if method == ZSTD:
        return zstandard.ZstdCompressor().compress(data)
    raise ValueError(method)


class Entry:
    """One entry as written: every field of both headers can be set."""

    def __init__(self, name, data=b"", method=DEFLATE, mode=None, packed=None, crc=None, size=None):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.method = method
        self.packed = compress(data, method) if packed is None else packed
        self.crc = zlib.crc32(data) if crc is None else crc
        self.size = len(data) if size is None else size
        self.flags = 0x800  # names are UTF-8
        self.mode = mode  # Unix mode in the external attributes
        self.local = {}  # local header fields that differ from the directory


def build_zip(entries):
    out = bytearray()
    central = bytearray()
    for e in entries:
        offset = len(out)
        loc = dict(method=e.method, flags=e.flags, crc=e.crc, csize=len(e.packed), usize=e.size, name=e.name)
        loc.update(e.local)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, loc["flags"], loc["method"], 0, 0x5A93, loc["crc"],
                           loc["csize"], loc["usize"], len(loc["name"]), 0)
        out += loc["name"] + e.packed
        external = (e.mode << 16) if e.mode is not None else 0
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, e.flags, e.method, 0, 0x5A93,
                               e.crc, len(e.packed), e.size, len(e.name), 0, 0, 0, 0, external, offset)
        central += e.name
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), cd_offset, 0)
    return bytes(out)


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Cases:
    def __init__(self, work, seed_entries, seed_manifest, cols32):
        self.work = work
        self.dir = os.path.join(work, "cases")
        os.makedirs(self.dir, exist_ok=True)
        self.seed = seed_entries  # [(name, bytes)] in archive order
        self.manifest = seed_manifest
        self.cols32 = cols32
        self.cases = []

    def manifest_copy(self):
        return json.loads(json.dumps(self.manifest))

    def entries(self, manifest=None, drop=(), replace=None, method=DEFLATE):
        """The seed's entries as Entry objects, with another manifest."""
        replace = replace or {}
        out = []
        for name, data in self.seed:
            if name in drop:
                continue
            if name == "manifest.json" and manifest is not None:
                data = json.dumps(manifest, indent=2).encode("utf-8") if isinstance(manifest, dict) else manifest
            data = replace.get(name, data)
            out.append(Entry(name, data, method))
        return out

    def add(self, name, entries=None, raw=None, status=0, message="", match="exact", **extra):
        path = os.path.join(self.dir, name + ".zip")
        if raw is None:
            raw = build_zip(entries)
        if raw is not False:
            with open(path, "wb") as f:
                f.write(raw)
        case = dict(name=name, file=path, status=status, message=message, match=match)
        case.update(extra)
        self.cases.append(case)

    def invalid(self, name, message, entries=None, raw=None, match="exact", **extra):
        self.add(name, entries, raw, -10, "Invalid data: " + message, match, **extra)

    def internal(self, name, message, entries=None, match="exact", **extra):
        self.add(name, entries, None, -99, "Internal error: " + message, match, **extra)


def items_of(manifest, legacy=()):
    """The preview items of a manifest with one device and one run."""
    items = []
    if manifest["manifestVersion"] == 3:
        for side in ("left", "right"):
            m = manifest["user"]["handModels"][side]
            items.append([f"hand_model.{side}", None, m.get("path"), m["state"], m.get("reason")])
    for dev in manifest["devices"]:
        sn = dev["deviceSn"]
        for name, filename in legacy:
            items.append([f"hand_model.legacy.{name}", sn, filename, "skipped", "legacy_ik_ignored"])
        model = dev["tactile"]["model"]
        items.append(["tactile.model", sn, None, model["state"], model.get("reason")])
        items.append(["tactile.params", sn, None, "present", None])
        for run in dev["tactile"]["runs"]:
            items.append(["tactile.run", sn, run["name"], run["state"], run.get("reason")])
    return items


def make_cases(c):
    m0 = c.manifest
    dev0 = m0["devices"][0]
    bags = [b["path"] for b in dev0["bags"]]
    npz = "devices/S1/tactile/contact.npz"
    weights = "devices/S1/tactile/contact.safetensors"
    cjson = "devices/S1/tactile/contact.json"
    valid = dict(created_at=m0["createdAt"], devices=["S1"])

    # Valid bundles.
    c.add("seed", c.entries(), items=items_of(m0), **valid)
    for method, label in ((STORED, "stored"), (BZIP2, "bzip2"), (ZSTD, "zstd")):
        c.add("seed_" + label, c.entries(method=method), items=items_of(m0), **valid)
    e = c.entries()
    e[2].name = ("./" + e[2].name.decode()).encode()
    c.add("dot_component", e, **valid)
    m = c.manifest_copy()
    m["manifestVersion"] = 2
    m["devices"][0]["ik"] = {"activeProfile": "b", "customOverrideIgnored": False, "profiles": {
        "b": {"state": "present", "filename": "b.urdf"}, "a": {"state": "present", "filename": "a.urdf"},
        "c": {"state": "missing", "reason": "file_missing"}}}
    c.add("v2_legacy_ik", c.entries(m), items=items_of(m, [("a", "a.urdf"), ("b", "b.urdf")]), **valid)
    m = c.manifest_copy()
    del m["devices"][0]["tactile"]["model"]["jsonSha256"]
    c.add("model_without_json", c.entries(m, drop=[cjson]), items=items_of(m), **valid)
    m = c.manifest_copy()
    m["devices"] = []
    m["user"]["handModels"]["right"] = {"state": "missing", "reason": "file_missing"}
    c.add("hand_model_only", [e for e in c.entries(m) if not e.name.startswith(b"devices/")],
          items=[["hand_model.left", None, "user/hand-models/left_hand.urdf", "present", None],
                 ["hand_model.right", None, None, "missing", "file_missing"]], created_at=m0["createdAt"], devices=[])

    # The file and the archive.
    c.add("missing_path", raw=False, status=-3,
          message="Path not found: bundle not found: " + os.path.join(c.dir, "missing_path.zip"))
    c.invalid("random_bytes", "failed to read bundle zip: ", raw=random.Random(7).randbytes(4096), match="prefix")
    seed_zip = build_zip(c.entries())
    eocd = seed_zip.rfind(b"PK\x05\x06")
    cd_offset = struct.unpack_from("<I", seed_zip, eocd + 16)[0]
    c.invalid("central_directory_cut", "failed to read bundle zip: ",
              raw=seed_zip[:cd_offset + (eocd - cd_offset) // 2] + seed_zip[eocd:], match="prefix")
    c.invalid("notes_txt", "unexpected zip entry: notes.txt", c.entries() + [Entry("notes.txt", b"hi")])
    for label, name in (("dotdot", "../x"), ("absolute", "/abs"), ("devices_dotdot", "devices/../../x")):
        c.invalid("unsafe_" + label, "unsafe zip entry: " + name, c.entries() + [Entry(name, b"x")], no_links=True)
    for label, mode in (("symlink", S_IFLNK | 0o777), ("fifo", S_IFIFO | 0o644)):
        c.invalid("unsafe_" + label, "unsafe zip entry: devices/S1/" + label,
                  c.entries() + [Entry("devices/S1/" + label, b"/etc/passwd", mode=mode)], no_links=True)
    e = c.entries() + [Entry(b"devices/S1/a\x00b", b"x")]
    c.invalid("name_nul", "unsafe zip entry: ", e, match="prefix")
    e = c.entries() + [Entry(b"devices/S1/\xff\xfe", b"x")]
    c.invalid("name_not_utf8", "unsafe zip entry: ", e, match="prefix")
    c.invalid("duplicate_name", "duplicate zip entry: " + npz, c.entries() + [Entry(npz, b"again")])
    e = c.entries()
    e[2].flags |= 1
    c.invalid("encrypted", "failed to read zip entry 2: ", e, match="prefix")
    e = c.entries()
    e[2].method = 14
    c.invalid("method_14", "failed to read zip entry 2: ", e, match="prefix")
    e = c.entries()
    e[2].local["crc"] = e[2].crc ^ 1
    c.invalid("local_header_differs", "failed to read zip entry 2: ", e, match="prefix")
    e = c.entries()
    e[2].crc ^= 0xFFFF
    c.invalid("crc_mismatch", "failed to extract zip entry: ", e, match="prefix")

    # Sizes, counted on the bytes written.
    zeros64 = compress(bytes(ENTRY_LIMIT), DEFLATE)
    crc64 = zlib.crc32(bytes(ENTRY_LIMIT))
    big = Entry("devices/S1/big.bin", packed=zeros64, crc=crc64, size=ENTRY_LIMIT)
    c.add("entry_at_limit", c.entries() + [big], max_file_written=ENTRY_LIMIT, **valid)
    over = Entry("devices/S1/big.bin", bytes(ENTRY_LIMIT + 1))
    c.invalid("entry_over_limit", "zip entry exceeds user data bundle size limits", c.entries() + [over],
              max_file_written=ENTRY_LIMIT + 1)
    hundred = bytes(100 * MIB)
    liar = Entry("devices/S1/liar.bin", packed=compress(hundred, DEFLATE), crc=zlib.crc32(hundred), size=10)
    # The reader stops the entry as soon as it passes its declared size.
    c.invalid("size_claimed_10", "failed to extract zip entry: ", c.entries() + [liar], match="prefix",
              max_file_written=ENTRY_LIMIT + 1)
    many = [Entry(f"devices/S1/zero{i}.bin", packed=zeros64, crc=crc64, size=ENTRY_LIMIT) for i in range(33)]
    c.invalid("total_over_limit", "zip entry exceeds user data bundle size limits", c.entries() + many,
              max_file_written=ENTRY_LIMIT, max_total_written=TOTAL_LIMIT + 1)
    c.invalid("too_many_entries",
              "failed to read bundle zip: zip archive has 10001 entries, above the limit of 10000",
              [Entry(f"devices/S1/e{i}", b"", STORED) for i in range(10001)])

    # The manifest.
    m = c.manifest_copy()
    m["kind"] = "other"
    c.invalid("kind_other", "not a Kivo user data bundle: other", c.entries(m))
    m = c.manifest_copy()
    m["manifestVersion"] = 4
    c.invalid("version_4", "bundle manifest version 4 is newer than supported 3", c.entries(m))
    m = c.manifest_copy()
    del m["user"]
    c.invalid("v3_without_user", "v3 bundle missing user hand model section", c.entries(m))
    text = json.dumps(m0, indent=2).replace('"kind": "kivo_user_data",', '"kind": "kivo_user_data", "kind": "x",', 1)
    c.invalid("repeated_key", "failed to parse manifest: ", c.entries(text.encode()), match="prefix")
    m = c.manifest_copy()
    m["devices"].append(json.loads(json.dumps(dev0)))
    m["user"]["handModels"]["left"]["sha256"] = "0" * 64  # never looked at
    c.invalid("device_twice", "duplicate device in bundle: S1", c.entries(m))
    m = c.manifest_copy()
    m["devices"][0]["deviceSn"] = "../S1"
    c.invalid("unsafe_sn", "unsafe path segment: ../S1", c.entries(m))
    m = c.manifest_copy()
    m["devices"][0]["tactile"]["shape"] = [31, 24]
    c.invalid("shape_swapped", "bundle tactile contract for S1 is not 24x31/744", c.entries(m))

    # The staged files.
    m = c.manifest_copy()
    digest = m["devices"][0]["tactile"]["model"]["npzSha256"]
    m["devices"][0]["tactile"]["model"]["npzSha256"] = digest.upper()
    c.invalid("digest_upper_case", f"contact.npz sha256 mismatch: {digest} != {digest.upper()}", c.entries(m))
    m = c.manifest_copy()
    frames = m["devices"][0]["bags"][0]["frames"]
    m["devices"][0]["bags"][0]["frames"] = frames - 1
    c.invalid("frames_one_short", f"bag {bags[0]} frame count {frames} != manifest {frames - 1}", c.entries(m))
    m = c.manifest_copy()
    m["devices"][0]["bags"][0]["sha256"] = sha(c.cols32)
    c.invalid("bag_32_columns",
              f"bag {bags[0]} failed contract check: bag tactile dims 24x32 != expected 24x31",
              c.entries(m, replace={bags[0]: c.cols32}))
    m = c.manifest_copy()
    m["devices"][0]["tactile"]["model"]["safetensorsSha256"] = sha(b"not a model")
    c.invalid("model_does_not_parse", "invalid tactile model for S1: model parse: ",
              c.entries(m, replace={weights: b"not a model"}), match="prefix")
    m = c.manifest_copy()
    m["devices"] = []
    for side in ("left", "right"):
        m["user"]["handModels"][side] = {"state": "missing", "reason": "file_missing"}
    c.internal("no_devices", "bundle contains no devices",
               [e for e in c.entries(m) if e.name == b"manifest.json"])
    m = c.manifest_copy()
    step3 = [b for b in m["devices"][0]["bags"] if os.path.basename(b["path"]).startswith("step3_")][0]
    m["devices"][0]["bags"].remove(step3)
    c.internal("run_missing_step_3",
               "present tactile run run_1 is incomplete: expected one bag per motion step (step1..step4)",
               c.entries(m, drop=[step3["path"]]))
    m = c.manifest_copy()
    m["owner"] = {"sdkUserId": "u-1", "displayName": " \u3000 ", "isDefault": False}
    c.internal("owner_name_blank", "bundle owner display_name must not be empty", c.entries(m))


def run(program, env, gtest_filter):
    subprocess.run([program, "--gtest_filter=" + gtest_filter], env=env, check=True)


def main():
    program, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    seed_dir = os.path.join(work, "seed")
    os.makedirs(seed_dir, exist_ok=True)
    for name in ("seed.zip", "cols32.bag"):
        if os.path.exists(os.path.join(seed_dir, name)):
            os.remove(os.path.join(seed_dir, name))
    run(program, dict(os.environ, KIVO_BUNDLE_SEED_DIR=seed_dir), "UserDataBundleHostile.WritesSeed")
    with zipfile.ZipFile(os.path.join(seed_dir, "seed.zip")) as z:
        seed = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    manifest = json.loads(dict(seed)["manifest.json"])
    with open(os.path.join(seed_dir, "cols32.bag"), "rb") as f:
        cols32 = f.read()
    cases = Cases(work, seed, manifest, cols32)
    make_cases(cases)
    listing = os.path.join(work, "cases.json")
    with open(listing, "w") as f:
        json.dump(cases.cases, f, indent=1)
    try:
        cases_program, cases_filter = program, "UserDataBundleHostile.PreviewsEveryCase"
        if len(sys.argv) == 5:
            cases_program, cases_filter = sys.argv[3], sys.argv[4]
        run(cases_program, dict(os.environ, KIVO_BUNDLE_CASES=listing), cases_filter)
    finally:
        for case in cases.cases:  # the large cases take disk space only while they run
            if os.path.exists(case["file"]):
                os.remove(case["file"])
    print(f"{len(cases.cases)} bundles previewed")


if __name__ == "__main__":
    main()
