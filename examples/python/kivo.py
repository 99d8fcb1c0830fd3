"""The little every Python example shares: the SDK's C library loaded through
ctypes, its status check and a glove or hand connected by address.

The library is loaded from the path in KIVO_SDK_LIB, else from the default
library path (libkivo_sdk_c.so.0). Only the standard library is used.
"""

import ctypes
import os
import sys

P = ctypes.POINTER
lib = ctypes.CDLL(os.environ.get("KIVO_SDK_LIB") or "libkivo_sdk_c.so.0")


def declare(name, restype, *argtypes):
    """Declares one C function's signature and returns it."""
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


class KivoError(Exception):
    pass


def check(status, what):
    """Raises KivoError with the library's message when `status` is not 0."""
    if status != 0:
        why = lib.kivo_last_error()
        raise KivoError(f"{what} failed ({status}): {why.decode() if why else 'no message'}")


class ConnectTarget(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_uint8), ("value", ctypes.c_char_p)]


class ConnectOptions(ctypes.Structure):
    _fields_ = [
        ("request_timeout_ms", ctypes.c_uint32),
        ("request_retries", ctypes.c_uint32),
        ("enable_bridge", ctypes.c_bool),
        ("auto_time_sync_interval_ms", ctypes.c_uint64),
        ("auto_time_sync", ctypes.c_bool),
    ]


class FrameHeader(ctypes.Structure):
    _fields_ = [("seq", ctypes.c_uint32), ("timestamp_us", ctypes.c_uint64), ("frame_id", ctypes.c_char * 32)]


class UserInfo(ctypes.Structure):
    """An SDK user; its strings are freed with kivo_user_info_free."""
    _fields_ = [("user_id", ctypes.c_char_p), ("display_name", ctypes.c_char_p), ("description", ctypes.c_char_p),
                ("external_id", ctypes.c_char_p), ("is_default", ctypes.c_bool), ("created_at", ctypes.c_char_p),
                ("updated_at", ctypes.c_char_p)]


declare("kivo_init", ctypes.c_int32, P(ctypes.c_uint32))
declare("kivo_shutdown", None)
declare("kivo_version", ctypes.c_char_p)
declare("kivo_last_error", ctypes.c_char_p)
declare("kivo_connect_options_default", None, P(ConnectOptions))
declare("kivo_connect", ctypes.c_int32, P(ConnectTarget), ctypes.c_char_p, P(ConnectOptions), P(ctypes.c_void_p))
declare("kivo_dev_disconnect", ctypes.c_int32, ctypes.c_void_p)
declare("kivo_dev_release", None, ctypes.c_void_p)
declare("kivo_sub_close", None, ctypes.c_void_p)


def connect(address, alias):
    """The device at `address` ("IP:PORT"), kept to this process (no bridge)."""
    lib.kivo_init(None)
    options = ConnectOptions()
    lib.kivo_connect_options_default(ctypes.byref(options))
    options.enable_bridge = False
    dev = ctypes.c_void_p()
    check(lib.kivo_connect(ctypes.byref(ConnectTarget(1, address.encode())), alias.encode(), ctypes.byref(options),
                           ctypes.byref(dev)), "kivo_connect")
    return dev


def close(dev):
    """Disconnects and releases a device from connect()."""
    try:
        check(lib.kivo_dev_disconnect(dev), "kivo_dev_disconnect")
    finally:
        lib.kivo_dev_release(dev)
        lib.kivo_shutdown()


def main(run, usage, least, most=None):
    """Runs `run(*arguments)` with `least` to `most` (default `least`)
    command-line arguments: exit 0 when it returns a true value, 1 with the
    failure on stderr, 2 for a usage error."""
    if not least <= len(sys.argv) - 1 <= (most or least):
        print("usage:", usage, file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(0 if run(*sys.argv[1:]) else 1)
    except KivoError as e:
        print(e, file=sys.stderr)
        sys.exit(1)
