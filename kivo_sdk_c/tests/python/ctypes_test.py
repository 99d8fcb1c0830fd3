"""The C interface from Python through ctypes, as a Python host uses it: the
records laid out by ctypes must match the library's, and a device of the
device emulator (glove profile, on 127.0.0.1) is connected by address with the
bridge off, read and listed, then disconnected and released.

    python3 ctypes_test.py LIBKIVO_SDK_C KIVO_DEVSIM

Exits 0 when every check holds; prints each failed check otherwise.
"""

import ctypes
import sys

from kivo_ctypes_common import (KivoConnectOptions, KivoConnectTarget, check, check_layouts, connect_by_address,
                                declare, emulator, last_error, report)


class KivoDiscoveredDevice(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("serial_number", ctypes.c_char * 64),
        ("model_name", ctypes.c_char * 32),
        ("model", ctypes.c_uint8),
        ("transport", ctypes.c_uint8),
        ("address", ctypes.c_char * 64),
    ]


class KivoParamInfo(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("readable", ctypes.c_uint8), ("writable", ctypes.c_uint8)]


class KivoTopicInfo(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("is_global", ctypes.c_uint8)]


def check_record_layouts():
    check_layouts({
        KivoConnectTarget: (16, {"kind": 0, "value": 8}),
        KivoConnectOptions: (32, {"request_timeout_ms": 0, "request_retries": 4, "enable_bridge": 8,
                                  "auto_time_sync_interval_ms": 16, "auto_time_sync": 24}),
        KivoDiscoveredDevice: (162, {"serial_number": 0, "model_name": 64, "model": 96, "transport": 97,
                                     "address": 98}),
        KivoParamInfo: (16, {"path": 0, "readable": 8, "writable": 9}),
        KivoTopicInfo: (16, {"path": 0, "is_global": 8}),
    })


def declare_device(lib):
    P = ctypes.POINTER
    dev_p = ctypes.c_void_p
    sigs = {
        "kivo_init": (ctypes.c_int32, [P(ctypes.c_uint32)]),
        "kivo_version": (ctypes.c_char_p, []),
        "kivo_last_error": (ctypes.c_char_p, []),
        "kivo_buffer_free": (None, [P(ctypes.c_uint8), ctypes.c_size_t]),
        "kivo_connect_options_default": (None, [P(KivoConnectOptions)]),
        "kivo_connect": (ctypes.c_int32, [P(KivoConnectTarget), ctypes.c_char_p, P(KivoConnectOptions), P(dev_p)]),
        "kivo_dev_device_name": (ctypes.c_int32, [dev_p, ctypes.c_char_p, ctypes.c_size_t]),
        "kivo_dev_serial_number": (ctypes.c_int32, [dev_p, ctypes.c_char_p, ctypes.c_size_t]),
        "kivo_dev_model": (ctypes.c_int32, [dev_p, ctypes.c_char_p, ctypes.c_size_t]),
        "kivo_dev_transport": (ctypes.c_uint8, [dev_p]),
        "kivo_dev_is_connected": (ctypes.c_bool, [dev_p]),
        "kivo_dev_get": (ctypes.c_int32, [dev_p, ctypes.c_char_p, P(P(ctypes.c_uint8)), P(ctypes.c_size_t)]),
        "kivo_dev_list_params": (ctypes.c_int32, [dev_p, P(P(KivoParamInfo)), P(ctypes.c_size_t)]),
        "kivo_dev_list_topics": (ctypes.c_int32, [dev_p, P(P(KivoTopicInfo)), P(ctypes.c_size_t)]),
        "kivo_param_array_free": (None, [P(KivoParamInfo), ctypes.c_size_t]),
        "kivo_topic_array_free": (None, [P(KivoTopicInfo), ctypes.c_size_t]),
        "kivo_dev_disconnect": (ctypes.c_int32, [dev_p]),
        "kivo_dev_release": (None, [dev_p]),
    }
    declare(lib, sigs)


def text(lib, getter, dev):
    n = getter(dev, None, 0)
    buf = ctypes.create_string_buffer(n + 1)
    check(getter(dev, buf, n + 1) == n, f"{getter.__name__} copies {n} bytes")
    return buf.value.decode()


def emulator_value(sim, path):
    """The bytes the emulator holds at `path`, through its control channel."""
    sim.stdin.write(f"get {path}\n")
    sim.stdin.flush()
    value = None
    while True:
        line = sim.stdout.readline().strip()
        if line.startswith("VALUE "):
            value = bytes.fromhex(line[6:])
        if line == "OK" or line.startswith("ERR") or not line:
            return value


def run(lib, sim, address):
    check(lib.kivo_init(None) == 0, "kivo_init(NULL)")
    check(lib.kivo_version() == b"2026.10.26", "kivo_version")

    # Failures report through the thread's last error.
    lib.kivo_connect_options_default(None)
    check(last_error(lib) == "kivo_connect_options_default: NULL out parameter", "options default NULL")
    check(lib.kivo_connect(None, None, None, None) == -1, "connect NULL")
    check(last_error(lib) == "kivo_connect: NULL target or out_dev", "connect NULL message")

    options = KivoConnectOptions()
    lib.kivo_connect_options_default(ctypes.byref(options))
    check((options.request_timeout_ms, options.request_retries, options.enable_bridge,
           options.auto_time_sync_interval_ms, options.auto_time_sync) == (1000, 3, True, 30000, True),
          "option defaults")
    dev = connect_by_address(lib, address, b"py", options)
    if dev is None:
        return
    try:
        check(text(lib, lib.kivo_dev_device_name, dev) == "py", "device name")
        check(text(lib, lib.kivo_dev_serial_number, dev) == "GLV0000000000001", "serial number")
        check(text(lib, lib.kivo_dev_model, dev) == "0x0001", "model")
        check(lib.kivo_dev_transport(dev) == 0, "transport UDP")
        check(lib.kivo_dev_is_connected(dev), "connected")

        data = ctypes.POINTER(ctypes.c_uint8)()
        n = ctypes.c_size_t()
        check(lib.kivo_dev_get(dev, b"hw_version", ctypes.byref(data), ctypes.byref(n)) == 0, "get hw_version")
        got = ctypes.string_at(data, n.value)
        lib.kivo_buffer_free(data, n)
        check(got == emulator_value(sim, "hw_version"), f"hw_version bytes {got.hex()}")

        check(lib.kivo_dev_get(dev, b"imu_data/index", ctypes.byref(data), ctypes.byref(n)) == -3, "topic refused")
        check(last_error(lib) == "Path not found: imu_data/index", "topic refusal message")

        params = ctypes.POINTER(KivoParamInfo)()
        count = ctypes.c_size_t()
        check(lib.kivo_dev_list_params(dev, ctypes.byref(params), ctypes.byref(count)) == 0, "list params")
        access = {params[i].path.decode(): (params[i].readable, params[i].writable) for i in range(count.value)}
        lib.kivo_param_array_free(params, count)
        check(access.get("device_mode") == (1, 1), "device_mode is read-write")
        check("tactile" not in access, "streams are not parameters")

        topics = ctypes.POINTER(KivoTopicInfo)()
        check(lib.kivo_dev_list_topics(dev, ctypes.byref(topics), ctypes.byref(count)) == 0, "list topics")
        paths = [topics[i].path.decode() for i in range(count.value)]
        flags = {topics[i].is_global for i in range(count.value)}
        lib.kivo_topic_array_free(topics, count)
        check("emf_raw_data" in paths and "imu_data/index" in paths, "device and computed topics listed")
        check("tf" not in paths and flags <= {0}, "no global topic in the device's list")

        check(lib.kivo_dev_disconnect(dev) == 0, f"disconnect: {last_error(lib)}")
        check(not lib.kivo_dev_is_connected(dev), "disconnected")
    finally:
        lib.kivo_dev_release(dev)
    lib.kivo_dev_release(None)


# ---- first-generation hand ----

class KivoTactileGloveDiagnostics(ctypes.Structure):
    _fields_ = [("uptime_ms", ctypes.c_uint32), ("frame_count", ctypes.c_uint64), ("crc_err_count", ctypes.c_uint32),
                ("dropout_count", ctypes.c_uint32), ("usb_reset_count", ctypes.c_uint32)]


class KivoJointCommand(ctypes.Structure):
    _fields_ = [("position", ctypes.c_float), ("velocity", ctypes.c_float), ("effort", ctypes.c_float)]


def check_hand(lib):
    check(ctypes.sizeof(KivoTactileGloveDiagnostics) == 32, "sizeof(KivoTactileGloveDiagnostics) == 32")
    check(KivoTactileGloveDiagnostics.frame_count.offset == 8, "KivoTactileGloveDiagnostics.frame_count at 8")
    check(ctypes.sizeof(KivoJointCommand) == 12, "sizeof(KivoJointCommand) == 12")
    P = ctypes.POINTER
    for name in ("kivo_hand_joint_label", "kivo_hand_finger_name"):
        f = getattr(lib, name)
        f.restype = ctypes.c_int32
        f.argtypes = [ctypes.c_uint8, ctypes.c_char_p, ctypes.c_size_t, P(ctypes.c_size_t)]
    send = lib.kivo_hand_joint_command_publisher_send
    send.restype = ctypes.c_int32
    send.argtypes = [ctypes.c_void_p, P(KivoJointCommand)]
    buf = ctypes.create_string_buffer(16)
    needed = ctypes.c_size_t(0)
    check(lib.kivo_hand_joint_label(19, buf, 16, ctypes.byref(needed)) == 0, "joint_label(19)")
    check(buf.value == b"pinky_joint4" and needed.value == 13, f"joint 19 is {buf.value!r}, needs {needed.value}")
    check(lib.kivo_hand_finger_name(5, buf, 16, None) == -1, "finger_name(5) refused")
    check(last_error(lib) == "kivo_hand_finger_name: index 5 out of range 0..5", f"finger_name(5): {last_error(lib)}")
    cmds = (KivoJointCommand * 20)()
    check(send(None, cmds) == -1, "send without a publisher refused")
    check(last_error(lib) == "kivo_hand_joint_command_publisher_send: NULL publisher", f"send: {last_error(lib)}")
# ---- glove calibration: records and argument checks (no device needed) ----

class KivoGloveCalibrationOptions(ctypes.Structure):
    _fields_ = [("skip_constraints", ctypes.c_bool), ("timeout_s", ctypes.c_double)]


class KivoTactileCalibrationOptions(ctypes.Structure):
    _fields_ = [
        ("seconds_per_pose", ctypes.c_float),
        ("epochs", ctypes.c_uint32),
        ("install", ctypes.c_bool),
        ("has_sensitivity", ctypes.c_bool),
        ("sensitivity", ctypes.c_double),
        ("timeout_s", ctypes.c_double),
    ]


class KivoPoseFrames(ctypes.Structure):
    _fields_ = [("pose_name", ctypes.c_char_p), ("frames", ctypes.c_uint32)]


class KivoTactileCalibrationSummary(ctypes.Structure):
    _fields_ = [
        ("poses_collected", ctypes.c_uint64),
        ("frames_per_pose", ctypes.POINTER(KivoPoseFrames)),
        ("frames_per_pose_len", ctypes.c_size_t),
        ("epochs", ctypes.c_uint32),
        ("best_val_loss", ctypes.c_float),
        ("alive_taxels", ctypes.c_uint64),
        ("dead_pct", ctypes.c_float),
        ("installed", ctypes.c_bool),
        ("model_dir", ctypes.c_char_p),
        ("has_verified_alive_taxels", ctypes.c_bool),
        ("verified_alive_taxels", ctypes.c_uint64),
    ]


def check_glove_calibration(lib):
    P = ctypes.POINTER
    sigs = {
        "kivo_glove_calibration_options_default": (ctypes.c_int32, [P(KivoGloveCalibrationOptions)]),
        "kivo_glove_calibration_start": (ctypes.c_int32, [ctypes.c_void_p, P(KivoGloveCalibrationOptions),
                                                          ctypes.c_void_p, ctypes.c_void_p, P(ctypes.c_void_p)]),
        "kivo_glove_calibrate_tactile_blocking": (ctypes.c_int32, [ctypes.c_void_p, P(KivoTactileCalibrationOptions),
                                                                   ctypes.c_void_p, P(KivoTactileCalibrationSummary)]),
        "kivo_tactile_calibration_summary_free": (None, [P(KivoTactileCalibrationSummary)]),
        "kivo_glove_calibration_session_free": (None, [ctypes.c_void_p]),
    }
    declare(lib, sigs)
    check(ctypes.sizeof(KivoGloveCalibrationOptions) == 16, "sizeof(KivoGloveCalibrationOptions) == 16")
    check(ctypes.sizeof(KivoTactileCalibrationOptions) == 32, "sizeof(KivoTactileCalibrationOptions) == 32")
    check(ctypes.sizeof(KivoPoseFrames) == 16, "sizeof(KivoPoseFrames) == 16")
    check(ctypes.sizeof(KivoTactileCalibrationSummary) == 72, "sizeof(KivoTactileCalibrationSummary) == 72")

    options = KivoGloveCalibrationOptions(True, 1.0)
    check(lib.kivo_glove_calibration_options_default(ctypes.byref(options)) == 0, "calibration options default")
    check((options.skip_constraints, options.timeout_s) == (False, 900.0), "calibration option defaults")
    session = ctypes.c_void_p(1)
    options.timeout_s = float("nan")
    check(lib.kivo_glove_calibration_start(None, ctypes.byref(options), None, None, ctypes.byref(session)) == -1,
          "start without a device")
    check(session.value is None, "no session on failure")
    check(last_error(lib) == "kivo_glove_calibration_start: NULL device", "start NULL device message")
    lib.kivo_glove_calibration_session_free(None)

    summary = KivoTactileCalibrationSummary()
    ctypes.memset(ctypes.byref(summary), 0xAB, ctypes.sizeof(summary))
    tactile = KivoTactileCalibrationOptions(1.0, 0, False, False, float("nan"), 10.0)
    check(lib.kivo_glove_calibrate_tactile_blocking(None, ctypes.byref(tactile), None, ctypes.byref(summary)) == -1,
          "tactile without a device")
    check(summary.poses_collected == 0 and not summary.frames_per_pose and not summary.model_dir,
          "tactile summary zeroed")
    check(last_error(lib) == "kivo_glove_calibrate_tactile_blocking: NULL device", "tactile NULL device message")
    lib.kivo_tactile_calibration_summary_free(ctypes.byref(summary))
    lib.kivo_tactile_calibration_summary_free(None)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: ctypes_test.py LIBKIVO_SDK_C KIVO_DEVSIM")
    check_record_layouts()
    lib = ctypes.CDLL(sys.argv[1])
    declare_device(lib)
    check_hand(lib)
    check_glove_calibration(lib)
    with emulator(sys.argv[2]) as (sim, address):
        run(lib, sim, address)
    return report()


if __name__ == "__main__":
    sys.exit(main())
