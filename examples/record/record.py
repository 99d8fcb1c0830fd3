"""Records a glove's raw EMF data and tactile frames and the computed sensor
poses into an MCAP file for about a second, then reads the file's summary
back (its channels and statistics) with nothing but `struct`.

    KIVO_SDK_LIB=.../libkivo_sdk_c.so python3 record.py 127.0.0.1:47911 [glove.mcap]
"""

import ctypes
import os
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kivo import P, check, close, connect, declare, lib, main  # noqa: E402

WANTED = 200  # messages to write before stopping
TOPICS = ["emf_raw_data", "tactile", "emf_poses"]


class ChannelSummary(ctypes.Structure):
    _fields_ = [("channel_id", ctypes.c_uint16), ("name", ctypes.c_char_p), ("message_count", ctypes.c_uint64)]


class RecordingSummary(ctypes.Structure):
    _fields_ = [("messages_written", ctypes.c_uint64), ("file_size_bytes", ctypes.c_uint64),
                ("duration_s", ctypes.c_double), ("total_frames", ctypes.c_uint64), ("total_drops", ctypes.c_uint64),
                ("frame_drop_rate", ctypes.c_double), ("sync_offset_mean_ms", ctypes.c_double),
                ("sync_offset_max_ms", ctypes.c_double), ("sync_completeness", ctypes.c_double),
                ("alerts_raised", ctypes.c_uint32), ("stats_duration_s", ctypes.c_double),
                ("channels", P(ChannelSummary)), ("channel_count", ctypes.c_size_t)]


class RecordingStatus(ctypes.Structure):
    _fields_ = [("paused", ctypes.c_uint32), ("messages_written", ctypes.c_uint64), ("elapsed_s", ctypes.c_double)]


STATUS_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint8, P(RecordingStatus), ctypes.c_uint64, ctypes.c_char_p,
                                   ctypes.c_void_p)
vp = ctypes.c_void_p
declare("kivo_topic_recorder_create", ctypes.c_int32, vp, P(vp))
declare("kivo_topic_recorder_record", ctypes.c_int32, vp, vp, ctypes.c_char_p)
declare("kivo_topic_recorder_start", ctypes.c_int32, vp, ctypes.c_char_p, P(vp))
declare("kivo_topic_recorder_free", None, vp)
declare("kivo_recording_handle_watch_status", ctypes.c_int32, vp, STATUS_CALLBACK, vp, P(vp))
declare("kivo_recording_handle_stop", ctypes.c_int32, vp, P(RecordingSummary))
declare("kivo_recording_handle_free", None, vp)
declare("kivo_recording_subscription_close", ctypes.c_int32, vp)
declare("kivo_recording_summary_free", None, P(RecordingSummary))


def read_summary(path):
    """The channels ({id: topic}) and the statistics record of an MCAP file's summary section."""
    with open(path, "rb") as f:
        data = f.read()
    magic = b"\x89MCAP0\r\n"
    if data[:8] != magic or data[-8:] != magic:
        raise SystemExit(f"{path} is not a complete MCAP file")
    summary_start, = struct.unpack_from("<Q", data, len(data) - 8 - 20)  # the footer's first field
    channels, stats, per_channel, pos = {}, None, {}, summary_start
    while data[pos] != 0x02:  # up to the footer
        opcode, length = struct.unpack_from("<BQ", data, pos)
        body = pos + 9
        if opcode == 0x04:  # channel: id, schema id, topic
            channel_id, _, topic_len = struct.unpack_from("<HHI", data, body)
            channels[channel_id] = data[body + 8:body + 8 + topic_len].decode()
        elif opcode == 0x0B:  # statistics
            stats = struct.unpack_from("<QHIIIIQQ", data, body)
            counts_len, = struct.unpack_from("<I", data, body + 42)
            per_channel = dict(struct.iter_unpack("<HQ", data[body + 46:body + 46 + counts_len]))
        pos = body + length
    if stats is None:
        raise SystemExit(f"{path} has no statistics record")
    return channels, stats, per_channel


def record(dev, path):
    recorder = vp()
    check(lib.kivo_topic_recorder_create(None, ctypes.byref(recorder)), "kivo_topic_recorder_create")
    handle = vp()
    try:
        for topic in TOPICS:
            check(lib.kivo_topic_recorder_record(recorder, dev, topic.encode()), f"record {topic}")
        check(lib.kivo_topic_recorder_start(recorder, path.encode(), ctypes.byref(handle)), "start")
    finally:
        lib.kivo_topic_recorder_free(recorder)  # a started recording goes on without it

    written = threading.Condition()
    seen = {"messages": 0, "ended": False}

    @STATUS_CALLBACK
    def on_status(status, value, lagged, error, user_data):
        with written:
            if status == 0:
                seen["messages"] = value.contents.messages_written
            seen["ended"] = status in (2, 3)
            written.notify_all()

    monitor = vp()
    summary = RecordingSummary()
    try:
        check(lib.kivo_recording_handle_watch_status(handle, on_status, None, ctypes.byref(monitor)), "watch status")
        with written:
            written.wait_for(lambda: seen["messages"] >= WANTED or seen["ended"], timeout=5)
    finally:
        stopped = lib.kivo_recording_handle_stop(handle, ctypes.byref(summary))
        lib.kivo_recording_subscription_close(monitor)
        lib.kivo_recording_handle_free(handle)
    check(stopped, "stop")
    print(f"{path}: {summary.messages_written} messages, {summary.file_size_bytes} bytes, {summary.duration_s:.2f} s")
    lib.kivo_recording_summary_free(ctypes.byref(summary))


def run(address, path="glove.mcap"):
    dev = connect(address, "glove")
    try:
        record(dev, path)
    finally:
        close(dev)
    channels, stats, per_channel = read_summary(path)
    messages, start_ns, end_ns = stats[0], stats[6], stats[7]
    print(f"read back: {messages} messages on {len(channels)} channels over {(end_ns - start_ns) / 1e9:.2f} s")
    for channel_id, topic in sorted(channels.items()):
        print(f"  channel {channel_id} {topic}: {per_channel.get(channel_id, 0)} messages")
    ok = messages >= WANTED and sorted(t.split("/")[-1] for t in channels.values()) == sorted(TOPICS)
    if not ok:
        print(f"expected {WANTED} messages or more on the channels {TOPICS}", file=sys.stderr)
    return ok


main(run, "record.py IP:PORT [FILE.mcap]", 1, 2)
