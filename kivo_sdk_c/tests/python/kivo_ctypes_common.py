"""What the ctypes tests of the C interface share: the failed-check list and
its report, the record layout and signature tables, the thread's last error,
the connection records and a glove-profile device emulator on 127.0.0.1.

Each test is started as `python3 DIR/NAME_ctypes_test.py ...`, so this module,
beside them in DIR, is on the path as it is.
"""

import contextlib
import ctypes
import re
import subprocess
import sys

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("check failed:", what, file=sys.stderr)


def report():
    """The exit status: 0 when every check held, 1 with the count otherwise."""
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


def check_layouts(expected):
    """`expected` maps a record to (its size, {field: offset})."""
    for record, (size, offsets) in expected.items():
        check(ctypes.sizeof(record) == size, f"sizeof({record.__name__}) == {size}")
        for name, offset in offsets.items():
            check(getattr(record, name).offset == offset, f"{record.__name__}.{name} at {offset}")


def declare(lib, sigs):
    """`sigs` maps a function's name to (its result type, its argument types)."""
    for name, (restype, argtypes) in sigs.items():
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = argtypes


def last_error(lib):
    e = lib.kivo_last_error()
    return e.decode() if e is not None else None


class KivoConnectTarget(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_uint8), ("value", ctypes.c_char_p)]


class KivoConnectOptions(ctypes.Structure):
    _fields_ = [
        ("request_timeout_ms", ctypes.c_uint32),
        ("request_retries", ctypes.c_uint32),
        ("enable_bridge", ctypes.c_bool),
        ("auto_time_sync_interval_ms", ctypes.c_uint64),
        ("auto_time_sync", ctypes.c_bool),
    ]


def connect_by_address(lib, address, name, options):
    """The device at the emulator's `address`, connected as `name` with the
    bridge and time sync off (`options` otherwise as given), or None with the
    failure checked."""
    options.enable_bridge = False
    options.auto_time_sync = False
    target = KivoConnectTarget(1, address.encode())
    dev = ctypes.c_void_p()
    st = lib.kivo_connect(ctypes.byref(target), name, ctypes.byref(options), ctypes.byref(dev))
    if st != 0:
        check(False, f"kivo_connect: {st} {last_error(lib)}")
        return None
    return dev


def start_emulator(devsim, profile="glove"):
    sim = subprocess.Popen([devsim, "--profile", profile, "--udp", "127.0.0.1:0", "--no-pty"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = sim.stdout.readline()
    m = re.match(r"READY udp=(127\.0\.0\.1:\d+) ", ready)
    if not m:
        sim.kill()
        raise SystemExit(f"the emulator did not start: {ready!r}")
    return sim, m.group(1)


@contextlib.contextmanager
def emulator(devsim, profile="glove"):
    """(the emulator's process, its UDP address), ended when the block leaves."""
    sim, address = start_emulator(devsim, profile)
    try:
        yield sim, address
    finally:
        sim.terminate()
        sim.wait(timeout=20)


def control(sim, line):
    """The emulator's reply to one control-channel line: its lines up to and
    including the closing "OK" or "ERR ..." line."""
    sim.stdin.write(line + "\n")
    sim.stdin.flush()
    reply = []
    while True:
        got = sim.stdout.readline()
        if not got:
            raise SystemExit(f"the emulator ended while answering {line!r}")
        reply.append(got.rstrip("\n"))
        if got == "OK\n" or got.startswith("ERR "):
            return reply
