"""The second-generation hand's flash-log export from Python through ctypes,
against the device emulator's hand2 profile in a process of its own: the
ring is loaded on the emulator's control channel (the built-in sample, then
a file written here), and kivo_hand_2_export_flash_logs writes its lines.

    python3 flash_log_ctypes_test.py LIBKIVO_SDK_C KIVO_DEVSIM

Exits 0 when every check holds; prints each failed check otherwise.
"""

import ctypes
import json
import os
import struct
import sys
import tempfile

from kivo_ctypes_common import (KivoConnectOptions, KivoConnectTarget, check, control, connect_by_address, declare,
                                emulator, last_error, report)

LEVELS = ["Trace", "Debug", "Info", "Warn", "Error"]


class KivoFlashLogExport(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("count", ctypes.c_uint32)]


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def text(s):
    raw = s.encode()
    return varint(len(raw)) + raw


def ring_of(entries):
    """A ring as the hand keeps it: per entry a little-endian u64 timestamp,
    a u16 length and the compact-binary entry (level index, target, message)."""
    out = bytearray()
    for ts, level, target, message in entries:
        body = varint(level) + text(target) + text(message)
        out += struct.pack("<QH", ts, len(body)) + body
    return bytes(out)


def declare_flash_log(lib):
    P = ctypes.POINTER
    vp = ctypes.c_void_p
    declare(lib, {
        "kivo_init": (ctypes.c_int32, [ctypes.c_char_p]),
        "kivo_last_error": (ctypes.c_char_p, []),
        "kivo_connect_options_default": (None, [P(KivoConnectOptions)]),
        "kivo_connect": (ctypes.c_int32, [P(KivoConnectTarget), ctypes.c_char_p, P(KivoConnectOptions), P(vp)]),
        "kivo_dev_disconnect": (ctypes.c_int32, [vp]),
        "kivo_dev_release": (None, [vp]),
        "kivo_hand_2_export_flash_logs": (ctypes.c_int32, [vp, ctypes.c_char_p, P(KivoFlashLogExport)]),
        "kivo_hand_2_flash_log_export_free": (None, [P(KivoFlashLogExport)]),
    })


def export(lib, dev, out_dir):
    """The exported file's records, or None with the failure checked."""
    out = KivoFlashLogExport()
    st = lib.kivo_hand_2_export_flash_logs(dev, out_dir.encode(), ctypes.byref(out))
    if st != 0:
        check(False, f"kivo_hand_2_export_flash_logs: {st} {last_error(lib)}")
        return None
    path = out.path.decode()
    count = out.count
    lib.kivo_hand_2_flash_log_export_free(ctypes.byref(out))
    check(os.path.dirname(path) == out_dir, f"exported into {out_dir}: {path}")
    with open(path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    check(count == len(records), f"count {count} is the file's {len(records)} lines")
    return records


def run(lib, sim, address, work):
    check(lib.kivo_init(None) == 0, "kivo_init(NULL)")
    options = KivoConnectOptions()
    lib.kivo_connect_options_default(ctypes.byref(options))
    dev = connect_by_address(lib, address, b"py-flash", options)
    if dev is None:
        return
    try:
        reply = control(sim, "flash-log sample")
        check(reply[-1] == "OK" and reply[0].startswith("FLASH_LOG ") and " frames=40 " in reply[0],
              f"sample loaded: {reply}")
        records = export(lib, dev, work)
        if records is not None:
            check(len(records) == 40, f"40 sample entries, got {len(records)}")
            check([r["timestamp_ms"] for r in records] == [1000 + 250 * i for i in range(len(records))],
                  "sample timestamps")
            check({r["level"] for r in records} == set(LEVELS), "every level in the sample")
            check(all(r["target"] and r["message"].endswith(f"(#{i})") for i, r in enumerate(records)),
                  "sample targets and numbered messages")

        # A ring of the user's, with an entry that does not decode (skipped)
        # and a trailing frame cut short (not read).
        mine = [(5, 0, "app", "first"), (6, 4, "app", "second, with ünïcode"), (7, 2, "x" * 300, "long target")]
        raw = ring_of(mine[:1]) + struct.pack("<QH", 9, 1) + b"\x09" + ring_of(mine[1:]) + struct.pack("<QH", 8, 50)
        ring_file = os.path.join(work, "ring.bin")
        with open(ring_file, "wb") as f:
            f.write(raw)
        reply = control(sim, f"flash-log load {ring_file}")
        check(reply == [f"FLASH_LOG bytes={len(raw)} frames=4 snapshot=2", "OK"], f"file loaded: {reply}")
        records = export(lib, dev, work)
        if records is not None:
            check(records == [{"timestamp_ms": ts, "level": LEVELS[lv], "target": t, "message": m}
                              for ts, lv, t, m in mine], f"the file's entries: {records}")

        reply = control(sim, f"flash-log load {os.path.join(work, 'none.bin')}")
        check(len(reply) == 1 and reply[0].startswith("ERR ") and "is not a file" in reply[0],
              f"a missing file refused: {reply}")
        check(lib.kivo_dev_disconnect(dev) == 0, f"disconnect: {last_error(lib)}")
    finally:
        lib.kivo_dev_release(dev)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: flash_log_ctypes_test.py LIBKIVO_SDK_C KIVO_DEVSIM")
    lib = ctypes.CDLL(sys.argv[1])
    declare_flash_log(lib)
    with emulator(sys.argv[2], "hand2") as (sim, address), \
            tempfile.TemporaryDirectory(prefix="kivo_ctypes_flash_log_") as work:
        run(lib, sim, address, work)
    return report()


if __name__ == "__main__":
    sys.exit(main())
