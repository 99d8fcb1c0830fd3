#!/usr/bin/env python3
"""The contact model at run time against numpy and scipy: the script builds a
published model directory (weights N(0, 1) * 0.05 from seed 1234, np.savez
parameters, contact.json), writes input frames as .npy files, runs the test
program's reference test, which loads the directory and writes its forward
pass, residuals, scores and contact maps, and recomputes them all here.

A second model and input of the script's own cover the edge cases of the
definitions: other weights, statistics far from symmetric (means up to 2,
deviations below the 0.001 floor and zero, velocity deviations wide enough
that the velocity limit shows through the input clip), a user threshold scale of 5
(loaded as 2.0), thresholds of 0, bias offsets of either sign, a random
number of frames with joint jumps whose velocities pass the limit of 50,
frame times 0 and 1 us apart (taken as one second), frames without joints,
readings below zero, NaN and both infinities, and scores of exactly 0.

usage: contact_model.py <test program> <work directory>
"""
import hashlib
import json
import math
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
from scipy.signal import convolve2d

TAXELS, JOINTS, STATE, HIDDEN = 744, 20, 40, 256
ROWS, COLS = 24, 31
SHAPES = [("fc1.weight", (HIDDEN, STATE)), ("fc1.bias", (HIDDEN,)), ("fc2.weight", (HIDDEN, HIDDEN)),
          ("fc2.bias", (HIDDEN,)), ("mu_head.weight", (TAXELS, HIDDEN)), ("mu_head.bias", (TAXELS,)),
          ("log_sigma_head.weight", (TAXELS, HIDDEN)), ("log_sigma_head.bias", (TAXELS,))]


def make_weights():
    rng = np.random.default_rng(1234)
    return {name: (rng.standard_normal(shape) * 0.05).astype(np.float32) for name, shape in SHAPES}


def safetensors(weights):
    header, data, offset = {}, b"", 0
    for name in sorted(weights):
        raw = weights[name].astype("<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(weights[name].shape), "data_offsets": [offset, offset + len(raw)]}
        data += raw
        offset += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text + data


def make_params(rng):
    valid = (rng.random(TAXELS) > 0.1).astype(np.uint8)
    return {
        "z_threshold": rng.uniform(0.2, 2.0, TAXELS).astype(np.float32),
        "valid_mask": valid,
        "state_mean": rng.uniform(-0.5, 0.5, STATE),
        "state_std": rng.uniform(0.05, 2.0, STATE),
        "thr_scale_user": np.float32(1.0),
        "bias_offset": rng.uniform(-0.05, 0.05, TAXELS).astype(np.float32),
    }


def publish(directory, weights_bytes, npz_path):
    with open(npz_path, "rb") as f:
        npz_bytes = f.read()
    with open(os.path.join(directory, "contact.safetensors"), "wb") as f:
        f.write(weights_bytes)
    entries = {name: {"sha256": hashlib.sha256(b).hexdigest(), "bytes": len(b)}
               for name, b in (("contact.npz", npz_bytes), ("contact.safetensors", weights_bytes))}
    info = {"format_version": 1, "contract": {"tactile_pixels": TAXELS, "state_dim": STATE},
            "entries": dict(sorted(entries.items())), "provenance": {"device_sn": "REF", "run_id": None,
                                                                   "trained_at": None}}
    with open(os.path.join(directory, "contact.json"), "w") as f:
        f.write(json.dumps(info, indent=2))


def forward(w, x):
    x = x.astype(np.float32)
    h1 = np.maximum(w["fc1.weight"] @ x + w["fc1.bias"], 0)
    h2 = np.maximum(w["fc2.weight"] @ h1 + w["fc2.bias"], 0)
    mu = w["mu_head.weight"] @ h2 + w["mu_head.bias"]
    s = w["log_sigma_head.weight"] @ h2 + w["log_sigma_head.bias"]
    sigma = np.maximum(s, 0) + np.log1p(np.exp(-np.abs(s))) + np.float32(0.1)
    return mu.astype(np.float32), sigma.astype(np.float32)


def residuals(w, p, pressure, joints, has_joints, times_us):
    """Per frame (residual, score) as the running computation gives them."""
    prev, baseline = None, None
    out_r, out_s = [], []
    for k in range(len(pressure)):
        px = pressure[k]
        if not has_joints[k]:
            prev, baseline = None, None
            r = np.where(px < 0, -1.0, 0.0).astype(np.float32)
            out_r.append(r)
            out_s.append(r)
            continue
        q = joints[k]
        t = times_us[k] * 0.000001
        if prev is None:
            v = np.zeros(JOINTS)
        else:
            dt = t - prev[1]
            v = (q - prev[0]) / (dt if dt > 1e-6 else 1.0)
            v = np.clip(v, -50.0, 50.0)
        prev = (q, t)
        sd = np.maximum(p["state_std"], 0.001)
        x = np.concatenate([(q - p["state_mean"][:JOINTS]) / sd[:JOINTS], (v - p["state_mean"][JOINTS:]) / sd[JOINTS:]])
        x = np.clip(x.astype(np.float32), -5, 5)
        mu, sigma = forward(w, x)
        m = np.where(np.isfinite(mu), np.clip(mu, -2, 2), 0).astype(np.float32)
        with np.errstate(invalid="ignore"):
            use = (p["valid_mask"] != 0) & np.isfinite(px) & ~(px < 0)
            e = np.where(use, np.clip(px - m, -2, 2), 0).astype(np.float32)
        d = (e - p["bias_offset"]).astype(np.float32)
        baseline = d if baseline is None else (np.float32(0.6) * baseline + np.float32(0.4) * d).astype(np.float32)
        score = (np.maximum(np.nan_to_num(baseline, nan=0.0), 0) / np.maximum(sigma, 1e-6)).astype(np.float32)
        e = np.where(p["valid_mask"] != 0, e - p["bias_offset"], 0).astype(np.float32)
        neg = px < 0
        out_r.append(np.where(neg, -1.0, e).astype(np.float32))
        out_s.append(np.where(neg, -1.0, score).astype(np.float32))
    return np.array(out_r), np.array(out_s)


def detector(z, scale, scores):
    window = convolve2d(np.ones((ROWS, COLS)), np.ones((3, 3)), mode="same")
    need = np.maximum(np.ceil(4 * window / 9), 1)
    streak = np.zeros((ROWS, COLS), dtype=int)
    maps = []
    for s in scores:
        g = s.reshape(ROWS, COLS)
        with np.errstate(invalid="ignore"):
            raw = ((g >= 0) & (g > scale * z.reshape(ROWS, COLS))).astype(int)
        count = convolve2d(raw, np.ones((3, 3), dtype=int), mode="same")
        filtered = (raw == 1) & (count >= need)
        streak = np.where(filtered, np.minimum(streak + 1, 255), 0)
        on = streak >= 2
        with np.errstate(invalid="ignore"):
            maps.append(np.where(g < 0, -1.0, np.where(on, 1.0, 0.0)).reshape(-1).astype(np.float32))
    return np.array(maps)


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def run(program, work, weights, params, pressure, joints, has_joints, times, scores):
    """Publishes the model, has the program compute, and compares."""
    shutil.rmtree(work, ignore_errors=True)
    model = os.path.join(work, "model")
    os.makedirs(model)
    np.savez(os.path.join(model, "contact.npz"), **params)
    publish(model, safetensors(weights), os.path.join(model, "contact.npz"))
    np.save(os.path.join(work, "pressure.npy"), pressure)
    np.save(os.path.join(work, "joints.npy"), joints)
    np.save(os.path.join(work, "has_joints.npy"), has_joints)
    np.save(os.path.join(work, "times.npy"), times.astype(np.float64))
    np.save(os.path.join(work, "scores.npy"), scores)
    np.save(os.path.join(work, "x.npy"), np.linspace(-1, 1, STATE).astype(np.float32))

    env = dict(os.environ, KIVO_CONTACT_REFERENCE_DIR=work)
    subprocess.run([program, "--gtest_filter=ContactModelReference.*"], env=env, check=True, stdout=subprocess.DEVNULL)

    x = np.linspace(-1, 1, STATE).astype(np.float32)
    mu, sigma = forward(weights, x)
    got_mu, got_sigma = np.load(os.path.join(work, "mu.npy")), np.load(os.path.join(work, "sigma.npy"))
    for name, got, want in (("mu", got_mu, mu), ("sigma", got_sigma, sigma)):
        if not np.allclose(got, want, rtol=1e-5, atol=1e-7):
            fail("%s differs: max %g" % (name, np.max(np.abs(got - want))))

    want_r, want_s = residuals(weights, params, pressure, joints, has_joints, times)
    got_r, got_s = np.load(os.path.join(work, "residual.npy")), np.load(os.path.join(work, "score.npy"))
    for name, got, want in (("residual", got_r, want_r), ("score", got_s, want_s)):
        if not np.allclose(got, want, rtol=1e-4, atol=1e-5):
            fail("%s differs: max %g at %s" % (name, np.max(np.abs(got - want)),
                                               np.unravel_index(np.argmax(np.abs(got - want)), got.shape)))

    # The loader keeps the user scale within [0.3, 2.0].
    scale = np.clip(np.float32(params["thr_scale_user"]), np.float32(0.3), np.float32(2.0))
    want_maps = detector(params["z_threshold"], scale, scores)
    got_maps = np.load(os.path.join(work, "maps.npy"))
    if not np.array_equal(got_maps, want_maps):
        fail("contact maps differ in %d taxels" % int(np.sum(got_maps != want_maps)))
    contacts = int(np.sum(want_maps == 1))
    if contacts == 0:
        fail("the detector frames hold no contact")
    return mu, len(pressure), len(scores), contacts


def blob_scores(rng, count):
    blobs = convolve2d(rng.normal(0, 1, (ROWS, COLS)), np.ones((3, 3)) / 9, mode="same")
    scores = []
    for k in range(count):
        if k % 7 == 0:
            blobs = convolve2d(rng.normal(0, 1, (ROWS, COLS)), np.ones((3, 3)) / 9, mode="same")
        s = (blobs * 3 + rng.normal(0, 0.3, (ROWS, COLS))).reshape(-1)
        s[rng.random(TAXELS) < 0.01] = np.nan
        scores.append(s.astype(np.float32))
    return np.array(scores)


def own_round(program, work):
    rng = np.random.default_rng(11420)
    weights = {name: (rng.standard_normal(shape) * rng.uniform(0.02, 0.08)).astype(np.float32)
               for name, shape in SHAPES}
    std = rng.uniform(0.01, 3.0, STATE)
    std[rng.random(STATE) < 0.15] = 0.0
    std[rng.random(STATE) < 0.15] = 1e-5
    wide = JOINTS + np.flatnonzero(rng.random(JOINTS) < 0.5)
    std[wide] = rng.uniform(15.0, 40.0, len(wide))  # velocities at the limit still inside the input clip
    z = rng.uniform(0.1, 1.0, TAXELS).astype(np.float32)
    z[rng.random(TAXELS) < 0.1] = 0.0
    params = {
        "z_threshold": z,
        "valid_mask": (rng.random(TAXELS) > 0.3).astype(np.uint8),
        "state_mean": np.concatenate([rng.uniform(-2.0, 2.0, JOINTS), rng.uniform(-1.0, 3.0, JOINTS)]),
        "state_std": std,
        "thr_scale_user": np.float32(5.0),
        "bias_offset": rng.uniform(-0.2, 0.2, TAXELS).astype(np.float32),
    }
    frames = int(rng.integers(60, 160))
    pressure = rng.uniform(-0.5, 3.0, (frames, TAXELS)).astype(np.float32)
    for value, share in ((np.nan, 0.02), (np.inf, 0.01), (-np.inf, 0.01)):
        pressure[rng.random((frames, TAXELS)) < share] = value
    joints = np.cumsum(rng.normal(0, 0.05, (frames, JOINTS)), axis=0)
    joints[::9] += rng.uniform(-2.0, 2.0, (len(joints[::9]), JOINTS))  # jumps beyond 50 rad/s
    steps = rng.integers(2_000, 30_000, frames)
    steps[rng.random(frames) < 0.08] = 0
    steps[rng.random(frames) < 0.08] = 1
    times = (5_000_000 + np.cumsum(steps)).astype(np.uint64)
    has_joints = (rng.random(frames) > 0.05).astype(np.uint8)
    scores = blob_scores(rng, 300)
    scores[:, rng.random(TAXELS) < 0.05] = 0.0
    scores[rng.random(scores.shape) < 0.01] = -1.0
    return run(program, work, weights, params, pressure, joints, has_joints, times, scores)


def main():
    program, work = sys.argv[1], os.path.abspath(sys.argv[2])
    weights = make_weights()
    rng = np.random.default_rng(99)
    params = make_params(rng)
    frames = 200
    pressure = rng.uniform(-0.2, 3.0, (frames, TAXELS)).astype(np.float32)
    pressure[rng.random((frames, TAXELS)) < 0.01] = np.nan
    pressure[rng.random((frames, TAXELS)) < 0.005] = np.inf
    joints = np.cumsum(rng.normal(0, 0.02, (frames, JOINTS)), axis=0)
    steps = rng.integers(5_000, 20_000, frames)
    steps[rng.random(frames) < 0.05] = 0  # repeated frame times
    times = (1_000_000 + np.cumsum(steps)).astype(np.uint64)
    has_joints = (np.arange(frames) % 50 != 37).astype(np.uint8)
    scores = blob_scores(rng, 1000)
    mu, frames, maps, contacts = run(program, os.path.join(work, "published"), weights, params, pressure, joints,
                                     has_joints, times, scores)
    if not np.allclose(mu[:3], [-0.10049251, 0.04919774, 0.06336778], rtol=1e-6):
        fail("the seed-1234 fixture is not the one the figures were taken from")
    print("forward pass, %d residual frames and %d contact maps (%d contacts) agree" % (frames, maps, contacts))
    _, frames, maps, contacts = own_round(program, os.path.join(work, "own"))
    print("own model: %d residual frames and %d contact maps (%d contacts) agree" % (frames, maps, contacts))


if __name__ == "__main__":
    main()
