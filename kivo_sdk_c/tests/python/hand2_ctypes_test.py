"""The second-generation hand's C functions that need no device, from Python
through ctypes: the records laid out by ctypes must match the library's, the
joint numbering and fault catalogue answer as from C, and the hand's reboot
is the glove's entry point.

    python3 hand2_ctypes_test.py LIBKIVO_SDK_C

Exits 0 when every check holds; prints each failed check otherwise.
"""

import ctypes
import sys

from kivo_ctypes_common import check, check_layouts, report


class KivoTransferStats(ctypes.Structure):
    _fields_ = [("tx_total", ctypes.c_uint32), ("timeout_total", ctypes.c_uint32),
                ("tx_per_sec", ctypes.c_uint16), ("timeout_rate_pct", ctypes.c_uint8)]


class KivoNodeDiagnostics(ctypes.Structure):
    _fields_ = [("node_type", ctypes.c_uint8), ("online", ctypes.c_uint8),
                ("ms_since_last_response", ctypes.c_uint32), ("request_total", ctypes.c_uint32),
                ("response_ok_total", ctypes.c_uint32), ("timeout_total", ctypes.c_uint32),
                ("response_rate_pct", ctypes.c_uint8), ("request_per_sec", ctypes.c_uint16)]


class KivoFingerCommunicationDiagnostics(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in (
        "tx_frame_total", "rx_frame_total", "tx_byte_total", "rx_byte_total", "crc_error_total",
        "frame_format_error_total", "uart_hw_error_total")] + [
        ("tx_frame_per_sec", ctypes.c_uint16), ("rx_frame_per_sec", ctypes.c_uint16),
        ("tx_kbps", ctypes.c_uint32), ("rx_kbps", ctypes.c_uint32), ("error_per_sec", ctypes.c_uint16),
        ("transfer_stats", KivoTransferStats * 5), ("nodes", KivoNodeDiagnostics * 5)]


class ZuveZaveCommunicationDiagnostics(ctypes.Structure):
    _fields_ = [("fingers", KivoFingerCommunicationDiagnostics * 5)]


class KivoFrameHeader(ctypes.Structure):
    _fields_ = [("seq", ctypes.c_uint32), ("timestamp_us", ctypes.c_uint64), ("frame_id", ctypes.c_char * 32)]


class KivoFingertipSensorInfo(ctypes.Structure):
    _fields_ = [("header", KivoFrameHeader), ("digest", ctypes.c_uint32), ("model", ctypes.c_char * 32),
                ("device_type", ctypes.c_uint16), ("rate_hz", ctypes.c_float), ("format", ctypes.c_char * 2048)]


class KivoJointStatusFlags(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint8) for name in ("mode", "mode_is_2", "bit4", "bit5", "bit6")]


class KivoFlashLogExport(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("count", ctypes.c_uint32)]


class KivoJointCommand(ctypes.Structure):
    _fields_ = [("position", ctypes.c_float), ("velocity", ctypes.c_float), ("effort", ctypes.c_float)]


class KivoErrorInfo(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("is_test", ctypes.c_uint8), ("name", ctypes.c_char * 64),
                ("severity", ctypes.c_char * 24), ("clear_policy", ctypes.c_char * 24),
                ("desc", ctypes.c_char * 160), ("cause", ctypes.c_char * 320), ("resolution", ctypes.c_char * 256)]


def check_record_layouts():
    check_layouts({
        KivoTransferStats: (12, {"tx_per_sec": 8, "timeout_rate_pct": 10}),
        KivoNodeDiagnostics: (24, {"ms_since_last_response": 4, "response_rate_pct": 20, "request_per_sec": 22}),
        KivoFingerCommunicationDiagnostics: (224, {"tx_frame_per_sec": 28, "tx_kbps": 32, "error_per_sec": 40,
                                                   "transfer_stats": 44, "nodes": 104}),
        ZuveZaveCommunicationDiagnostics: (1120, {"fingers": 0}),
        KivoFingertipSensorInfo: (2144, {"digest": 48, "model": 52, "device_type": 84, "rate_hz": 88,
                                         "format": 92}),
        KivoJointStatusFlags: (5, {"bit6": 4}),
        KivoFlashLogExport: (16, {"path": 0, "count": 8}),
        KivoJointCommand: (12, {"effort": 8}),
    })


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: hand2_ctypes_test.py LIBKIVO_SDK_C")
    check_record_layouts()
    lib = ctypes.CDLL(sys.argv[1])
    P = ctypes.POINTER
    lib.kivo_last_error.restype = ctypes.c_char_p
    lib.kivo_hand_2_joint_index_to_nid.argtypes = [ctypes.c_uint8, P(ctypes.c_uint8)]
    lib.kivo_hand_2_nid_to_joint_index.argtypes = [ctypes.c_uint8, P(ctypes.c_uint8)]
    lib.kivo_hand_2_decode_joint_status.argtypes = [ctypes.c_uint32, P(KivoJointStatusFlags)]
    lib.kivo_hand_2_describe_error.argtypes = [ctypes.c_uint16, P(KivoErrorInfo)]
    lib.kivo_hand_2_joint_label.argtypes = [ctypes.c_uint8, ctypes.c_char_p, ctypes.c_size_t, P(ctypes.c_size_t)]
    lib.kivo_hand_2_flash_log_export_free.argtypes = [P(KivoFlashLogExport)]
    lib.kivo_hand_2_flash_log_export_free.restype = None

    nid = ctypes.c_uint8()
    check(lib.kivo_hand_2_joint_index_to_nid(19, ctypes.byref(nid)) == 0 and nid.value == 24, "joint 19 on node 24")
    check(lib.kivo_hand_2_joint_index_to_nid(20, ctypes.byref(nid)) == -1, "joint 20 refused")
    check(lib.kivo_last_error() == b"kivo_hand_2_joint_index_to_nid: joint_index 20 out of range (0..=19)",
          "joint 20 message")
    joint = ctypes.c_uint8()
    check(lib.kivo_hand_2_nid_to_joint_index(6, ctypes.byref(joint)) == 0 and joint.value == 4, "node 6 is joint 4")

    flags = KivoJointStatusFlags()
    check(lib.kivo_hand_2_decode_joint_status(0x72, ctypes.byref(flags)) == 0, "status word decoded")
    check((flags.mode, flags.mode_is_2, flags.bit4, flags.bit5, flags.bit6) == (2, 1, 1, 1, 1), "0x72 flags")

    info = KivoErrorInfo()
    check(lib.kivo_hand_2_describe_error(0x0102, ctypes.byref(info)) == 0, "0x0102 described")
    check(info.name == b"IwdgResetDetected", f"0x0102 name {info.name}")
    check(lib.kivo_hand_2_describe_error(0x01A2, ctypes.byref(info)) == -3, "0x01A2 unknown")
    check(lib.kivo_last_error() == b"kivo_hand_2_describe_error: unknown code 0x01A2", "0x01A2 message")

    buf = ctypes.create_string_buffer(16)
    needed = ctypes.c_size_t()
    check(lib.kivo_hand_2_joint_label(4, buf, 16, ctypes.byref(needed)) == 0 and buf.value == b"index_S1",
          "joint 4 label")

    empty = KivoFlashLogExport()
    lib.kivo_hand_2_flash_log_export_free(ctypes.byref(empty))
    lib.kivo_hand_2_flash_log_export_free(None)

    as_address = lambda f: ctypes.cast(f, ctypes.c_void_p).value
    check(as_address(lib.kivo_hand_2_reboot) == as_address(lib.kivo_glove_reboot),
          "kivo_hand_2_reboot is kivo_glove_reboot")

    return report()


if __name__ == "__main__":
    sys.exit(main())
