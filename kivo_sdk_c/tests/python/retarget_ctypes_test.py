"""The retargeting functions from Python through ctypes: the frame sequences
the C++ test program wrote (every hand model and side) replayed through the
shared library give the same outputs, bit for bit; refused arguments and
keypoints answer with their codes and texts.

    python3 retarget_ctypes_test.py LIBKIVO_SDK_C KIVO_SDK_C_TESTS WORK_DIR

Exits 0 when every check holds; prints each failed check otherwise.
"""

import ctypes
import math
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

from kivo_ctypes_common import check, failures  # noqa: E402


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def main():
    lib = ctypes.CDLL(sys.argv[1])
    session_p = ctypes.c_void_p
    lib.kivo_retarget_session_create.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(session_p)]
    lib.kivo_retarget_session_create.restype = ctypes.c_int32
    lib.kivo_retarget_session_step.argtypes = [session_p, ctypes.POINTER(ctypes.c_float),
                                               ctypes.POINTER(ctypes.c_float)]
    lib.kivo_retarget_session_step.restype = ctypes.c_int32
    lib.kivo_retarget_session_reset.argtypes = [session_p]
    lib.kivo_retarget_session_reset.restype = ctypes.c_int32
    lib.kivo_retarget_session_free.argtypes = [session_p]
    lib.kivo_retarget_session_free.restype = None
    lib.kivo_last_error.argtypes = []
    lib.kivo_last_error.restype = ctypes.c_char_p

    cases = write_and_load(sys.argv[2], sys.argv[3], "retarget_c_cases.json", "KIVO_RETARGET_C_CASES_OUT",
                           "RetargetC.WriteCtypesCases")
    check(len(cases) == 4, "four model and side cases written")
    Frame, Joints = ctypes.c_float * 63, ctypes.c_float * 20
    for case in cases:
        name = "hand model %d, handedness %d" % (case["hand_model"], case["handedness"])
        s = session_p()
        rc = lib.kivo_retarget_session_create(case["hand_model"], case["handedness"], ctypes.byref(s))
        check(rc == 0 and s.value, name + ": created")
        for n, (frame, expected) in enumerate(zip(case["frames"], case["outputs"])):
            out = Joints()
            rc = lib.kivo_retarget_session_step(s, Frame(*frame), out)
            check(rc == 0, "%s, frame %d: step %d" % (name, n, rc))
            check([f32(v) for v in expected] == list(out), "%s, frame %d: same outputs" % (name, n))
        check(lib.kivo_retarget_session_reset(s) == 0, name + ": reset")
        first = Joints()
        lib.kivo_retarget_session_step(s, Frame(*case["frames"][0]), first)
        check([f32(v) for v in case["outputs"][0]] == list(first), name + ": after reset, the first output again")

        bad = list(case["frames"][0])
        bad[7] = math.inf
        out = Joints(*([7.0] * 20))
        rc = lib.kivo_retarget_session_step(s, Frame(*bad), out)
        check(rc == -11, name + ": infinite keypoint refused with -11")
        check(lib.kivo_last_error() == b"Algorithm error: retargeting: invalid keypoints: contains NaN or Inf",
              name + ": keypoint error text")
        check(list(out) == [7.0] * 20, name + ": output untouched")
        lib.kivo_retarget_session_free(s)

    s = session_p(1234)
    check(lib.kivo_retarget_session_create(2, 0, ctypes.byref(s)) == -1 and not s.value, "hand model 2 refused")
    check(lib.kivo_last_error() == b"kivo_retarget_session_create: unknown hand model", "hand model text")
    check(lib.kivo_retarget_session_create(0, 2, ctypes.byref(s)) == -1, "handedness 2 refused")
    check(lib.kivo_last_error() == b"kivo_retarget_session_create: unknown handedness", "handedness text")
    check(lib.kivo_retarget_session_create(0, 0, None) == -1, "NULL out refused")
    check(lib.kivo_last_error() == b"kivo_retarget_session_create: NULL out_session", "NULL out text")
    check(lib.kivo_retarget_session_step(None, None, None) == -1, "NULL session refused")
    lib.kivo_retarget_session_free(None)

    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("retargeting through ctypes: every check holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
