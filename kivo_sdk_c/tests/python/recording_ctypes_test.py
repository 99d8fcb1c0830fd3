"""The recording functions from Python through ctypes: the recording records
laid out by ctypes must match the library's; a recording of the device
emulator's (glove profile, on 127.0.0.1) emf_raw_data is started, watched
through a status callback, stopped and freed, and its summary read.

    python3 recording_ctypes_test.py LIBKIVO_SDK_C KIVO_DEVSIM

Exits 0 when every check holds; prints each failed check otherwise.
"""

import ctypes
import os
import sys
import tempfile
import threading

from kivo_ctypes_common import (KivoConnectOptions, KivoConnectTarget, check, check_layouts, connect_by_address,
                                declare, emulator, last_error, report)


class KivoRecorderOptions(ctypes.Structure):
    _fields_ = [("compression", ctypes.c_uint32), ("chunk_size", ctypes.c_uint64)]


class KivoRecordingChannelSummary(ctypes.Structure):
    _fields_ = [("channel_id", ctypes.c_uint16), ("name", ctypes.c_char_p), ("message_count", ctypes.c_uint64)]


class KivoRecordingSummary(ctypes.Structure):
    _fields_ = [
        ("messages_written", ctypes.c_uint64),
        ("file_size_bytes", ctypes.c_uint64),
        ("duration_s", ctypes.c_double),
        ("total_frames", ctypes.c_uint64),
        ("total_drops", ctypes.c_uint64),
        ("frame_drop_rate", ctypes.c_double),
        ("sync_offset_mean_ms", ctypes.c_double),
        ("sync_offset_max_ms", ctypes.c_double),
        ("sync_completeness", ctypes.c_double),
        ("alerts_raised", ctypes.c_uint32),
        ("stats_duration_s", ctypes.c_double),
        ("channels", ctypes.POINTER(KivoRecordingChannelSummary)),
        ("channel_count", ctypes.c_size_t),
    ]


class KivoRecordingStatus(ctypes.Structure):
    _fields_ = [("paused", ctypes.c_uint32), ("messages_written", ctypes.c_uint64), ("elapsed_s", ctypes.c_double)]


RECORDING_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint8, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_char_p,
                                      ctypes.c_void_p)


def check_record_layouts():
    check_layouts({
        KivoRecorderOptions: (16, {"compression": 0, "chunk_size": 8}),
        KivoRecordingChannelSummary: (24, {"channel_id": 0, "name": 8, "message_count": 16}),
        KivoRecordingSummary: (104, {"messages_written": 0, "file_size_bytes": 8, "duration_s": 16,
                                     "total_frames": 24, "total_drops": 32, "frame_drop_rate": 40,
                                     "sync_offset_mean_ms": 48, "sync_offset_max_ms": 56, "sync_completeness": 64,
                                     "alerts_raised": 72, "stats_duration_s": 80, "channels": 88,
                                     "channel_count": 96}),
        KivoRecordingStatus: (24, {"paused": 0, "messages_written": 8, "elapsed_s": 16}),
    })


def declare_recording(lib):
    P = ctypes.POINTER
    vp = ctypes.c_void_p
    sigs = {
        "kivo_init": (ctypes.c_int32, [P(ctypes.c_uint32)]),
        "kivo_last_error": (ctypes.c_char_p, []),
        "kivo_connect_options_default": (None, [P(KivoConnectOptions)]),
        "kivo_connect": (ctypes.c_int32, [P(KivoConnectTarget), ctypes.c_char_p, P(KivoConnectOptions), P(vp)]),
        "kivo_dev_disconnect": (ctypes.c_int32, [vp]),
        "kivo_dev_release": (None, [vp]),
        "kivo_topic_recorder_create": (ctypes.c_int32, [P(KivoRecorderOptions), P(vp)]),
        "kivo_topic_recorder_record": (ctypes.c_int32, [vp, vp, ctypes.c_char_p]),
        "kivo_topic_recorder_start": (ctypes.c_int32, [vp, ctypes.c_char_p, P(vp)]),
        "kivo_topic_recorder_free": (None, [vp]),
        "kivo_recording_handle_pause": (ctypes.c_int32, [vp]),
        "kivo_recording_handle_resume": (ctypes.c_int32, [vp]),
        "kivo_recording_handle_stop": (ctypes.c_int32, [vp, P(KivoRecordingSummary)]),
        "kivo_recording_handle_free": (None, [vp]),
        "kivo_recording_handle_watch_status": (ctypes.c_int32, [vp, RECORDING_CALLBACK, vp, P(vp)]),
        "kivo_recording_subscription_close": (ctypes.c_int32, [vp]),
        "kivo_recording_summary_free": (None, [P(KivoRecordingSummary)]),
    }
    declare(lib, sigs)


def record(lib, dev, out_dir):
    bad = KivoRecorderOptions(3, 0)
    rec = ctypes.c_void_p()
    check(lib.kivo_topic_recorder_create(ctypes.byref(bad), ctypes.byref(rec)) == -1, "compression 3 refused")
    check(last_error(lib) == "invalid recording compression", "compression refusal message")
    check(not rec.value, "no recorder after a refusal")

    check(lib.kivo_topic_recorder_create(None, ctypes.byref(rec)) == 0, "create with default options")
    try:
        st = lib.kivo_topic_recorder_record(rec, dev, b"emf_raw_data")
        check(st == 0, f"record emf_raw_data: {st} {last_error(lib)}")
        path = os.path.join(out_dir, "glove.mcap")
        handle = ctypes.c_void_p()
        st = lib.kivo_topic_recorder_start(rec, path.encode(), ctypes.byref(handle))
        if st != 0:
            check(False, f"start: {st} {last_error(lib)}")
            return
    finally:
        # The recording goes on without its recorder.
        lib.kivo_topic_recorder_free(rec)

    written = threading.Condition()
    seen = {"count": 0, "ended": 0, "other": 0}

    @RECORDING_CALLBACK
    def on_status(status, value, lagged, error, user):
        with written:
            if status == 0 and value:
                seen["count"] = KivoRecordingStatus.from_address(value).messages_written
            elif status == 2:
                seen["ended"] += 1
            else:
                seen["other"] += 1
            written.notify_all()

    mon = ctypes.c_void_p()
    check(lib.kivo_recording_handle_watch_status(handle, on_status, None, ctypes.byref(mon)) == 0, "watch status")
    with written:
        check(written.wait_for(lambda: seen["count"] >= 20, timeout=30), "messages written")
    check(lib.kivo_recording_handle_pause(handle) == 0, "pause")
    check(lib.kivo_recording_handle_resume(handle) == 0, "resume")

    summary = KivoRecordingSummary()
    st = lib.kivo_recording_handle_stop(handle, ctypes.byref(summary))
    check(st == 0, f"stop: {st} {last_error(lib)}")
    with written:
        check(seen["ended"] == 1 and seen["other"] == 0, f"one end before the stop returned: {seen}")
    check(lib.kivo_recording_subscription_close(mon) == 0, "close the monitor")
    check(summary.channel_count == 1, "one channel")
    if summary.channel_count == 1:
        channel = summary.channels[0]
        check(channel.name == b"/GLV0000000000001/emf_raw_data", f"channel name {channel.name!r}")
        check(channel.channel_id == 1, "channel id 1")
        check(channel.message_count == summary.messages_written, "the channel holds every message")
    check(summary.messages_written >= 20, "messages in the summary")
    check(summary.file_size_bytes == os.path.getsize(path), "file size")

    again = KivoRecordingSummary()
    check(lib.kivo_recording_handle_stop(handle, ctypes.byref(again)) == -1, "second stop refused")
    check(last_error(lib) == "recording is stopping or already stopped", "second stop message")
    lib.kivo_recording_summary_free(ctypes.byref(summary))
    check(bytes(summary) == bytes(ctypes.sizeof(summary)), "summary freed to zero")
    lib.kivo_recording_summary_free(ctypes.byref(summary))
    lib.kivo_recording_handle_free(handle)


def run(lib, address):
    check(lib.kivo_init(None) == 0, "kivo_init(NULL)")
    options = KivoConnectOptions()
    lib.kivo_connect_options_default(ctypes.byref(options))
    dev = connect_by_address(lib, address, b"py-rec", options)
    if dev is None:
        return
    try:
        with tempfile.TemporaryDirectory(prefix="kivo_ctypes_recording_") as out_dir:
            record(lib, dev, out_dir)
        check(lib.kivo_dev_disconnect(dev) == 0, f"disconnect: {last_error(lib)}")
    finally:
        lib.kivo_dev_release(dev)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: recording_ctypes_test.py LIBKIVO_SDK_C KIVO_DEVSIM")
    check_record_layouts()
    lib = ctypes.CDLL(sys.argv[1])
    declare_recording(lib)
    with emulator(sys.argv[2]) as (_, address):
        run(lib, address)
    return report()


if __name__ == "__main__":
    sys.exit(main())
