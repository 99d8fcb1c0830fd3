"""Calibrates a glove's tactile contact model for a new SDK user: the wearer
is prompted for four poses, the frames of each are collected, the model is
trained and installed for the user (the topic "tactile_binary" then uses
it). The example deletes its user at the end.

    KIVO_SDK_LIB=.../libkivo_sdk_c.so python3 calibrate.py 127.0.0.1:47911

(On the emulator, the wearer's part is its control command
"motion tactile POSE" as each pose starts; without it the glove goes on with
its loop, which trains a model as well.)
"""

import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kivo import P, UserInfo, check, close, connect, declare, lib, main  # noqa: E402

c_str, vp = ctypes.c_char_p, ctypes.c_void_p


class Options(ctypes.Structure):
    _fields_ = [("seconds_per_pose", ctypes.c_float), ("epochs", ctypes.c_uint32), ("install", ctypes.c_bool),
                ("has_sensitivity", ctypes.c_bool), ("sensitivity", ctypes.c_double), ("timeout_s", ctypes.c_double)]


class Progress(ctypes.Structure):
    _fields_ = [("state", ctypes.c_int32), ("state_name", c_str), ("step_index", ctypes.c_uint32),
                ("step_total", ctypes.c_uint32), ("step_name", c_str), ("collect_elapsed", ctypes.c_float),
                ("collect_target", ctypes.c_float), ("frames_collected", ctypes.c_uint32),
                ("epoch", ctypes.c_uint32), ("epoch_total", ctypes.c_uint32), ("best_val", ctypes.c_float)]


class Prompt(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("step_index", ctypes.c_uint32), ("step_total", ctypes.c_uint32),
                ("step_name", c_str), ("seconds_per_pose", ctypes.c_float), ("paired_frames", ctypes.c_uint32),
                ("warnings", P(c_str)), ("warnings_len", ctypes.c_size_t)]


PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int32, P(Progress), vp)
PROMPT = ctypes.CFUNCTYPE(ctypes.c_int32, P(Prompt), vp)


class Callbacks(ctypes.Structure):
    _fields_ = [("progress", PROGRESS), ("progress_user_data", vp), ("prompt", PROMPT), ("prompt_user_data", vp)]


class PoseFrames(ctypes.Structure):
    _fields_ = [("pose_name", c_str), ("frames", ctypes.c_uint32)]


class Summary(ctypes.Structure):
    _fields_ = [("poses_collected", ctypes.c_uint64), ("frames_per_pose", P(PoseFrames)),
                ("frames_per_pose_len", ctypes.c_size_t), ("epochs", ctypes.c_uint32),
                ("best_val_loss", ctypes.c_float), ("alive_taxels", ctypes.c_uint64), ("dead_pct", ctypes.c_float),
                ("installed", ctypes.c_bool), ("model_dir", c_str), ("has_verified_alive_taxels", ctypes.c_bool),
                ("verified_alive_taxels", ctypes.c_uint64)]


declare("kivo_create_user", ctypes.c_int32, c_str, c_str, c_str, P(UserInfo))
declare("kivo_switch_user", ctypes.c_int32, c_str, P(UserInfo))
declare("kivo_delete_user", ctypes.c_int32, c_str)
declare("kivo_user_info_free", None, P(UserInfo))
declare("kivo_glove_calibrate_tactile_blocking", ctypes.c_int32, vp, P(Options), P(Callbacks), P(Summary))
declare("kivo_tactile_calibration_summary_free", None, P(Summary))


@PROMPT
def on_prompt(prompt, user_data):
    """Asks the wearer for each pose; a real application waits for them here."""
    p = prompt.contents
    if p.kind == 0:
        print(f'pose {p.step_index + 1}/{p.step_total}: hold "{p.step_name.decode()}" for {p.seconds_per_pose:.1f} s')
    elif p.kind == 1:
        print(f"  collected {p.paired_frames} frames, {p.warnings_len} warning(s)")
    return 0  # continue


@PROGRESS
def on_progress(progress, user_data):
    """Reports the training epochs as they end; returning non-zero would cancel."""
    p = progress.contents
    if p.state == 3 and p.epoch > 0:
        print(f"  training epoch {p.epoch}/{p.epoch_total}: validation loss {p.best_val:.4f}")
    return 0


def calibrate(dev):
    options = Options(seconds_per_pose=2.0, epochs=2, install=True, has_sensitivity=False, timeout_s=60.0)
    summary = Summary()
    check(lib.kivo_glove_calibrate_tactile_blocking(dev, ctypes.byref(options),
                                                    ctypes.byref(Callbacks(on_progress, None, on_prompt, None)),
                                                    ctypes.byref(summary)), "kivo_glove_calibrate_tactile_blocking")
    print(f"calibrated: {summary.poses_collected} poses, {summary.epochs} epochs, {summary.alive_taxels} live taxels"
          f" ({summary.dead_pct:.1f}% dead), model {'installed' if summary.installed else 'not installed'}"
          f" in {(summary.model_dir or b'-').decode()}")
    installed = summary.installed
    lib.kivo_tactile_calibration_summary_free(ctypes.byref(summary))
    if not installed:
        print("the model was not installed", file=sys.stderr)
    return installed


def switch(user_id):
    info = UserInfo()
    check(lib.kivo_switch_user(user_id, ctypes.byref(info)), "kivo_switch_user")
    lib.kivo_user_info_free(ctypes.byref(info))


def run(address):
    lib.kivo_init(None)
    # Calibrations belong to a named user (the default user cannot calibrate).
    user = UserInfo()
    check(lib.kivo_create_user(b"Calibration example", None, None, ctypes.byref(user)), "kivo_create_user")
    user_id = user.user_id  # a copy: bytes
    lib.kivo_user_info_free(ctypes.byref(user))
    try:
        switch(user_id)
        dev = connect(address, "glove")
        try:
            return calibrate(dev)
        finally:
            close(dev)
    finally:
        switch(b"")  # the default user
        check(lib.kivo_delete_user(user_id), "kivo_delete_user")


main(run, "calibrate.py IP:PORT", 1)
