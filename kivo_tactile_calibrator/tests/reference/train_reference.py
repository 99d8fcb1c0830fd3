#!/usr/bin/env python3
"""The contact model trainer's numeric steps against numpy (and torch's
autograd and AdamW when python3-torch is installed): the script writes a network
(weights scaled N(0, 1) from seed 68), one batch with missing readings and a
data set, runs the test program's reference test, and recomputes in float64
what it wrote back: the forward pass without dropout, the masked Laplace
loss, the eight gradients, one AdamW step (lr 0.001), the input
normalisation, the 0.99-quantile thresholds, the validity mask and the bias.

Tolerance: 1e-5 relative (with an absolute floor of 1e-5 of the largest
value of the array, for entries near zero); the mask exactly.

usage: train_reference.py <test program> <work directory>
"""
import os
import shutil
import subprocess
import sys

import numpy as np

TAXELS, STATE, HIDDEN = 744, 40, 256
NAMES = [("fc1.weight", (HIDDEN, STATE)), ("fc1.bias", (HIDDEN,)), ("fc2.weight", (HIDDEN, HIDDEN)),
         ("fc2.bias", (HIDDEN,)), ("mu_head.weight", (TAXELS, HIDDEN)), ("mu_head.bias", (TAXELS,)),
         ("log_sigma_head.weight", (TAXELS, HIDDEN)), ("log_sigma_head.bias", (TAXELS,))]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def close(name, got, want, rtol=1e-5):
    got = np.asarray(got, dtype=np.float64).reshape(-1)
    want = np.asarray(want, dtype=np.float64).reshape(-1)
    if got.shape != want.shape:
        fail("%s: shape %s != %s" % (name, got.shape, want.shape))
    atol = 1e-5 * max(float(np.max(np.abs(want))), 1e-30)
    bad = np.abs(got - want) > rtol * np.abs(want) + atol
    if np.any(bad):
        i = int(np.argmax(bad))
        fail("%s differs at %d: %r != %r (%d entries)" % (name, i, got[i], want[i], int(np.sum(bad))))


def forward(w, x):
    h1 = np.maximum(x @ w["fc1.weight"].T + w["fc1.bias"], 0)
    h2 = np.maximum(h1 @ w["fc2.weight"].T + w["fc2.bias"], 0)
    mu = h2 @ w["mu_head.weight"].T + w["mu_head.bias"]
    s = h2 @ w["log_sigma_head.weight"].T + w["log_sigma_head.bias"]
    sigma = np.maximum(s, 0) + np.log1p(np.exp(-np.abs(s))) + 0.1
    return h1, h2, mu, s, sigma


def loss_and_grads(w, x, y, m):
    h1, h2, mu, s, sigma = forward(w, x)
    scale = 1.0 / (m.sum() + 1e-8)
    diff = y - mu
    loss = np.sum(m * (np.abs(diff) / sigma + np.log(sigma))) * scale
    gmu = -m * scale * np.sign(diff) / sigma
    gs = m * scale * (1 / sigma - np.abs(diff) / sigma ** 2) / (1 + np.exp(-s))
    g = {"mu_head.weight": gmu.T @ h2, "mu_head.bias": gmu.sum(0),
         "log_sigma_head.weight": gs.T @ h2, "log_sigma_head.bias": gs.sum(0)}
    da2 = (gmu @ w["mu_head.weight"] + gs @ w["log_sigma_head.weight"]) * (h2 > 0)
    g["fc2.weight"], g["fc2.bias"] = da2.T @ h1, da2.sum(0)
    da1 = (da2 @ w["fc2.weight"]) * (h1 > 0)
    g["fc1.weight"], g["fc1.bias"] = da1.T @ x, da1.sum(0)
    return mu, sigma, loss, g


def adamw_first_step(w, g, lr=1e-3, b1=0.9, b2=0.999, eps=1e-8, wd=1e-4):
    out = {}
    for name in w:
        p = w[name] * (1 - lr * wd)
        m = (1 - b1) * g[name]
        v = (1 - b2) * g[name] ** 2
        out[name] = p - (lr / (1 - b1)) * m / (np.sqrt(v) / np.sqrt(1 - b2) + eps)
    return out


def torch_check(w32, x, y, m, got_grads, got_steps):
    try:
        import torch
    except ImportError:
        print("python3-torch not installed: the autograd check is skipped")
        return
    t = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in w32.items()}
    xt, yt, mt = (torch.tensor(a, dtype=torch.float64) for a in (x, y, m))
    h1 = torch.relu(xt @ t["fc1.weight"].T + t["fc1.bias"])
    h2 = torch.relu(h1 @ t["fc2.weight"].T + t["fc2.bias"])
    mu = h2 @ t["mu_head.weight"].T + t["mu_head.bias"]
    sigma = torch.nn.functional.softplus(h2 @ t["log_sigma_head.weight"].T + t["log_sigma_head.bias"]) + 0.1
    loss = (mt * ((yt - mu).abs() / sigma + sigma.log())).sum() / (mt.sum() + 1e-8)
    loss.backward()
    for name in t:
        close("torch grad " + name, got_grads[name], t[name].grad.numpy())
    # One step of torch's own AdamW from the trainer's gradients.
    params = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in w32.items()}
    for name, p in params.items():
        p.grad = torch.tensor(got_grads[name].astype(np.float64).reshape(w32[name].shape))
    opt = torch.optim.AdamW(params.values(), lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=1e-4)
    opt.step()
    for name, p in params.items():
        close("torch AdamW step " + name, got_steps[name], p.detach().numpy(), rtol=1e-6)
    print("torch %s autograd and AdamW agree" % torch.__version__)


def stats(x_norm_mu, sigma, y, m):
    z = np.maximum(y - x_norm_mu, 0) / np.maximum(sigma, 1e-6)
    v = np.sort(z.astype(np.float32), axis=0)
    rows = len(y)
    pos = np.float32(rows - 1) * np.float32(0.99)
    lo = int(np.floor(pos))
    hi = min(lo + 1, rows - 1)
    frac = np.float32(pos - np.float32(lo))
    q = (np.float32(1) - frac) * v[lo] + frac * v[hi]
    thr = np.maximum(q, 1.5) + 0.5
    valid = ((m >= 0.5).all(0) & (y.max(0) - y.min(0) >= 0.01)).astype(np.uint8)
    mu_c = np.where(np.isfinite(x_norm_mu), np.clip(x_norm_mu, -2, 2), 0)
    r = np.clip(y - mu_c, -2, 2)
    use = (valid[None, :] == 1) & np.isfinite(y) & (y >= 0)
    count = use.sum(0)
    bias = np.where(count > 0, np.where(use, r, 0).sum(0) / np.maximum(count, 1), 0)
    return thr, valid, bias


def main():
    program, work = sys.argv[1], os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rng = np.random.default_rng(68)
    w = {}
    for name, shape in NAMES:
        fan_in = STATE if name.startswith("fc1") else HIDDEN
        w[name] = (rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32)
        np.save(os.path.join(work, name + ".npy"), w[name])
    w["log_sigma_head.weight"] *= np.float32(0.1)
    w["log_sigma_head.bias"] = (w["log_sigma_head.bias"] - 2).astype(np.float32)
    for name in ("log_sigma_head.weight", "log_sigma_head.bias"):
        np.save(os.path.join(work, name + ".npy"), w[name])
    batch = 64
    x = rng.standard_normal((batch, STATE)).astype(np.float32)
    y = rng.uniform(-0.5, 1.5, (batch, TAXELS)).astype(np.float32)
    m = (rng.random((batch, TAXELS)) > 0.05).astype(np.float32)
    y[m == 0] = 0
    for name, a in (("x", x), ("y", y), ("m", m)):
        np.save(os.path.join(work, name + ".npy"), a)

    rows = 300
    raw_x = np.concatenate([rng.uniform(-1, 1, (rows, 20)), rng.normal(0, 3, (rows, 20))], 1).astype(np.float32)
    raw_x[:, 7] = 0.25  # a constant column: its spread is floored
    data_y = (0.5 + 0.3 * np.sin(raw_x[:, :1] * 3 + np.arange(TAXELS) * 0.01)
              + rng.laplace(0, 0.05, (rows, TAXELS))).astype(np.float32)
    data_m = np.ones((rows, TAXELS), dtype=np.float32)
    data_m[17, 5:40] = 0
    data_y[17, 5:40] = 0
    data_y[:, 100:120] = 0.3
    for name, a in (("raw_x", raw_x), ("data_y", data_y), ("data_m", data_m)):
        np.save(os.path.join(work, name + ".npy"), a)

    env = dict(os.environ, KIVO_TRAIN_REFERENCE_DIR=work)
    subprocess.run([program, "--gtest_filter=TrainReference.*"], env=env, check=True, stdout=subprocess.DEVNULL)
    out = lambda name: np.load(os.path.join(work, name + ".npy"))

    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    mu, sigma, loss, g = loss_and_grads(w64, x.astype(np.float64), y.astype(np.float64), m.astype(np.float64))
    close("mu", out("out_mu"), mu)
    close("sigma", out("out_sigma"), sigma)
    close("loss", out("out_loss"), [loss])
    got_grads = {}
    for name, _ in NAMES:
        got_grads[name] = out("grad_" + name)
        close("grad " + name, got_grads[name], g[name])
    stepped = adamw_first_step(w64, {k: got_grads[k].astype(np.float64).reshape(w[k].shape) for k in w})
    for name, _ in NAMES:
        close("AdamW step " + name, out("step_" + name), stepped[name], rtol=1e-6)
    torch_check(w64, x, y, m, got_grads, {name: out("step_" + name) for name, _ in NAMES})

    x64 = raw_x.astype(np.float64)
    mean = x64.mean(0)
    std = np.maximum(np.sqrt(((x64 - mean) ** 2).mean(0)) + 1e-8, 0.001)
    close("state_mean", out("out_mean"), mean, rtol=1e-12)
    close("state_std", out("out_std"), std, rtol=1e-12)
    norm_x = (raw_x - mean.astype(np.float32)) / std.astype(np.float32)
    close("normalised x", out("out_norm_x"), norm_x)
    w1 = {k: out("step_" + k).reshape(w[k].shape).astype(np.float64) for k in w}
    _, _, dmu, _, dsigma = forward(w1, out("out_norm_x").astype(np.float64))
    close("data mu", out("out_data_mu"), dmu)
    close("data sigma", out("out_data_sigma"), dsigma)
    # The statistics from the program's own mu and sigma, so that an f32
    # rounding of the network cannot move a sorted value.
    thr, valid, bias = stats(out("out_data_mu").astype(np.float32), out("out_data_sigma").astype(np.float32),
                             data_y, data_m)
    close("z_threshold", out("out_z"), thr)
    if not np.array_equal(out("out_valid"), valid):
        fail("valid_mask differs in %d taxels" % int(np.sum(out("out_valid") != valid)))
    if valid.sum() != TAXELS - 20 - 35:
        fail("the data set's invalid taxels are not the 55 planted ones")
    close("bias_offset", out("out_bias"), bias)
    print("forward pass, loss %.6f, 8 gradients, AdamW step, normalisation and statistics of %d taxels (%d valid) agree"
          % (loss, TAXELS, int(valid.sum())))


if __name__ == "__main__":
    main()
