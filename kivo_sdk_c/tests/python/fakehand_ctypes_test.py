"""The first-generation hand family from Python through ctypes, on the test
build of the C interface whose hand is a fake (libkivo_sdk_c_fakehand.so):
connect by serial number, enable, the realtime controller at 1 kHz (its rate
on every joint, feedback read back, targets reaching the hand, a fault the
hand reports), and the glove's pressure subscription delivering the taxels
the fake glove was told to press.

    python3 fakehand_ctypes_test.py LIBKIVO_SDK_C_FAKEHAND

Exits 0 when every check holds; prints each failed check otherwise.
"""

import ctypes
import os
import struct
import sys
import tempfile
import threading
import time

from kivo_ctypes_common import check, declare, last_error, report

P = ctypes.POINTER
vp = ctypes.c_void_p
Floats20 = ctypes.c_float * 20
CONTROL_WORD = (0x40, 0)
REALTIME_RATE = (0x05, 0x13)


class KivoTactileGloveFrame(ctypes.Structure):
    _fields_ = [("handedness", ctypes.c_uint8), ("sequence", ctypes.c_uint32), ("timestamp_ms", ctypes.c_uint32),
                ("pressure", P(ctypes.c_float)), ("pressure_len", ctypes.c_size_t)]


FRAME_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint8, P(KivoTactileGloveFrame), vp)


def declare_hand(lib):
    declare(lib, {
        "kivo_init": (ctypes.c_int32, [ctypes.c_char_p]),
        "kivo_last_error": (ctypes.c_char_p, []),
        "kivo_hand_connect_sn": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_char_p, P(vp)]),
        "kivo_dev_device_name": (ctypes.c_int32, [vp, ctypes.c_char_p, ctypes.c_size_t]),
        "kivo_dev_disconnect": (ctypes.c_int32, [vp]),
        "kivo_dev_is_connected": (ctypes.c_bool, [vp]),
        "kivo_dev_release": (None, [vp]),
        "kivo_hand_enable": (ctypes.c_int32, [vp]),
        "kivo_hand_realtime_controller_open": (ctypes.c_int32, [vp, ctypes.c_double, P(vp)]),
        "kivo_hand_realtime_controller_set_target_position": (ctypes.c_int32, [vp, Floats20]),
        "kivo_hand_realtime_controller_get_actual_position": (ctypes.c_int32, [vp, Floats20]),
        "kivo_hand_realtime_controller_close": (None, [vp]),
        "kivo_hand_subscribe_tactile_pressure_frame": (ctypes.c_int32, [vp, FRAME_CALLBACK, vp, P(vp)]),
        "kivo_sub_close": (None, [vp]),
        "kivo_fakehand_serial_number": (ctypes.c_char_p, []),
        "kivo_fakehand_plug": (ctypes.c_int32, [ctypes.c_bool]),
        "kivo_fakehand_unplug": (None, []),
        "kivo_fakehand_stream_feedback": (ctypes.c_int32, [ctypes.c_uint32]),
        "kivo_fakehand_set_positions": (ctypes.c_int32, [Floats20]),
        "kivo_fakehand_set_fault": (ctypes.c_int32, [ctypes.c_uint8, ctypes.c_uint32]),
        "kivo_fakehand_joint_object": (ctypes.c_int32, [ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint8,
                                                        P(ctypes.c_uint32)]),
        "kivo_fakehand_target_count": (ctypes.c_uint64, []),
        "kivo_fakehand_last_target": (ctypes.c_int32, [Floats20]),
        "kivo_fakehand_press_taxel": (ctypes.c_int32, [ctypes.c_uint16, ctypes.c_float]),
    })


def wait_for(cond, what, seconds=10.0):
    """Polls `cond` until it holds (a bounded wait for a condition)."""
    deadline = time.monotonic() + seconds
    while not cond():
        if time.monotonic() > deadline:
            check(False, f"timed out waiting for {what}")
            return False
        time.sleep(0.002)
    return True


def joint_object(lib, joint, key):
    value = ctypes.c_uint32()
    st = lib.kivo_fakehand_joint_object(joint, key[0], key[1], ctypes.byref(value))
    return value.value if st == 0 else None


def check_control_calls(lib):
    """The control interface's own refusals."""
    out = ctypes.c_uint32()
    check(lib.kivo_fakehand_joint_object(20, *CONTROL_WORD, ctypes.byref(out)) == -1, "joint 20 refused")
    check(lib.kivo_fakehand_joint_object(0, 0x7F, 0x7F, ctypes.byref(out)) == -3, "unknown object not found")
    check(lib.kivo_fakehand_set_fault(20, 1) == -1, "fault on joint 20 refused")
    check(lib.kivo_fakehand_press_taxel(768, 1.0) == -1, "taxel 768 refused")
    check(lib.kivo_fakehand_last_target(Floats20()) == -3, "no target before the first")


def drive_realtime(lib, dev):
    # The hand streams feedback at 1 kHz, standing at these angles.
    angles = Floats20(*[0.05 * (n + 1) * (-1 if n % 3 else 1) for n in range(20)])
    check(lib.kivo_fakehand_set_positions(angles) == 0, "positions set")
    check(lib.kivo_fakehand_stream_feedback(1000) == 0, "feedback streams")

    ctrl = vp()
    st = lib.kivo_hand_realtime_controller_open(dev, 1000.0, ctypes.byref(ctrl))
    if st != 0:
        check(False, f"realtime controller open: {st} {last_error(lib)}")
        return
    try:
        rate_bits = struct.unpack("<I", struct.pack("<f", 1000.0))[0]
        check(all(joint_object(lib, n, REALTIME_RATE) == rate_bits for n in range(20)),
              "1000 Hz written to every joint")
        other = vp()
        check(lib.kivo_hand_realtime_controller_open(dev, 500.0, ctypes.byref(other)) == -1,
              "a second rate refused while 1 kHz runs")

        actual = Floats20()
        wait_for(lambda: lib.kivo_hand_realtime_controller_get_actual_position(ctrl, actual) == 0
                 and all(abs(actual[n] - angles[n]) < 1e-6 for n in range(20)), "the fake's angles read back")

        # A host loop's second of targets: every frame reaches the hand, and
        # sending keeps well inside the 1 ms period.
        before = lib.kivo_fakehand_target_count()
        target = Floats20()
        start = time.monotonic()
        for i in range(1000):
            for n in range(20):
                target[n] = 0.001 * i - 0.01 * n
            if lib.kivo_hand_realtime_controller_set_target_position(ctrl, target) != 0:
                check(False, f"target {i}: {last_error(lib)}")
                break
        elapsed = time.monotonic() - start
        check(elapsed < 1.0, f"1000 targets sent in {elapsed:.3f} s, under a 1 kHz loop's second")
        wait_for(lambda: lib.kivo_fakehand_target_count() == before + 1000, "1000 target frames at the hand")
        last = Floats20()
        check(lib.kivo_fakehand_last_target(last) == 0 and all(abs(last[n] - target[n]) < 1e-6 for n in range(20)),
              f"the last target as sent: {list(last)[:4]}")
    finally:
        lib.kivo_hand_realtime_controller_close(ctrl)


def check_fault_reported(lib):
    """A fault the hand starts reporting reaches the SDK's log (standard
    error, here a file) as a warning naming the joint."""
    with tempfile.TemporaryFile(mode="w+b") as err:
        saved = os.dup(2)
        sys.stderr.flush()
        os.dup2(err.fileno(), 2)
        try:
            check(lib.kivo_fakehand_set_fault(6, 1) == 0, "fault set on joint 6")

            def logged():
                err.seek(0)
                return b"Joint motor F2J3" in err.read()
            seen = wait_for(logged, "the warning of finger 2 joint 3's fault")
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        check(seen, "fault warning logged")
    check(lib.kivo_fakehand_set_fault(6, 0) == 0, "fault cleared")


def check_pressure(lib, dev):
    got = {}
    cv = threading.Condition()

    def on_frame(status, msg, _user):
        if status != 0 or not msg:
            return
        f = msg.contents
        with cv:
            got["last"] = (f.sequence, f.handedness, f.pressure_len, f.pressure[5 * 32 + 7], f.pressure[0])
            cv.notify_all()

    callback = FRAME_CALLBACK(on_frame)
    sub = vp()
    st = lib.kivo_hand_subscribe_tactile_pressure_frame(dev, callback, None, ctypes.byref(sub))
    if st != 0:
        check(False, f"pressure subscription: {st} {last_error(lib)}")
        return
    try:
        # The subscription may start after a frame went by: the glove presses
        # again until one arrives.
        deadline = time.monotonic() + 10
        with cv:
            while not (got.get("last") and got["last"][3] == 2.5):
                if time.monotonic() > deadline:
                    break
                cv.release()
                st = lib.kivo_fakehand_press_taxel(5 * 32 + 7, 2.5)
                cv.acquire()
                check(st in (0, -4), f"press: {st}")
                cv.wait(0.05)
        last = got.get("last")
        check(last is not None and last[1:] == (1, 768, 2.5, 0.0),
              f"taxel row 5 column 7 pressed at 2.5 on the right glove: {last}")
    finally:
        lib.kivo_sub_close(sub)


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: fakehand_ctypes_test.py LIBKIVO_SDK_C_FAKEHAND")
    lib = ctypes.CDLL(sys.argv[1])
    declare_hand(lib)
    check(lib.kivo_init(None) == 0, "kivo_init(NULL)")
    check_control_calls(lib)

    sn = lib.kivo_fakehand_serial_number()
    dev = vp()
    st = lib.kivo_hand_connect_sn(sn, None, ctypes.byref(dev))
    if st != 0:
        check(False, f"kivo_hand_connect_sn({sn}): {st} {last_error(lib)}")
        return report()
    try:
        name = ctypes.create_string_buffer(32)
        check(lib.kivo_dev_device_name(dev, name, 32) > 0 and name.value == b"kivo_hand", f"device name {name.value}")
        check(all(joint_object(lib, n, CONTROL_WORD) == 5 for n in range(20)), "joints disabled as the hand opened")
        check(lib.kivo_hand_enable(dev) == 0, f"enable: {last_error(lib)}")
        check(all(joint_object(lib, n, CONTROL_WORD) == 1 for n in range(20)), "enable reached every joint")
        drive_realtime(lib, dev)
        check_fault_reported(lib)
        check_pressure(lib, dev)
        check(lib.kivo_dev_disconnect(dev) == 0, f"disconnect: {last_error(lib)}")
    finally:
        lib.kivo_dev_release(dev)

    # Unplugged, the hand cannot be opened (the SDK's "hand open" failure).
    lib.kivo_fakehand_unplug()
    again = vp()
    check(lib.kivo_hand_connect_sn(sn, b"gone", ctypes.byref(again)) == -99
          and "hand open: USB device not found" in last_error(lib), f"unplugged: {last_error(lib)}")
    check(lib.kivo_fakehand_stream_feedback(1000) == -3, "no hand to stream")
    check(lib.kivo_fakehand_press_taxel(0, 1.0) == -3, "no glove to press")

    # Plugged in again without a glove: a new hand, connected afresh.
    check(lib.kivo_fakehand_plug(False) == 0, "plugged without a glove")
    check(lib.kivo_fakehand_press_taxel(0, 1.0) == -3, "still no glove to press")
    st = lib.kivo_hand_connect_sn(sn, b"again", ctypes.byref(again))
    check(st == 0, f"reconnect: {st} {last_error(lib)}")
    if st == 0:
        check(lib.kivo_fakehand_target_count() == 0, "the new hand received nothing yet")
        # Unplugged under a session: the device goes away.
        lib.kivo_fakehand_unplug()
        wait_for(lambda: not lib.kivo_dev_is_connected(again), "the unplugged hand to read as not connected")
        lib.kivo_dev_release(again)
    return report()


if __name__ == "__main__":
    sys.exit(main())
