#!/usr/bin/env python3
"""The contact model trainer's numeric steps against numpy (and torch's
autograd and AdamW when python3-torch is installed): the script writes a network
(weights scaled N(0, 1) from seed 68), one batch with missing readings and a
data set, runs the test program's reference test, and recomputes in float64
what it wrote back: the forward pass without dropout, the masked Laplace
loss, the eight gradients, one AdamW step (lr 0.001), the input
normalisation, the 0.99-quantile thresholds, the validity mask and the bias.

Then the training form (TrainEpochReference): the program runs one forward
and backward pass with dropout on the batch, and three epochs with dropout
and input noise over rows the script makes, in orders it shuffles and at the
cosine learning rates of the schedule, and writes back the random draws it
used (the contract of draws is in train_epoch_reference_test.cpp). Checked
here: the draws' statistics (the dropped fraction 0.2, per hidden unit and
overall, uniformity and independence of the uniforms; mean 0, sd 1 and
normality of the noise), the program's dropout derivatives against the
draws, the gradient with dropout against numpy, torch's autograd and
central differences, and every epoch (noise of sd 0.1, masks, Laplace loss,
AdamW over consecutive steps) repeated in float64 from the draws: 99% of
each tensor's weights within 1e-5 of its largest entry and all within 1e-3,
mean batch losses 1e-4 relative.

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


def forward(w, x, k1=1.0, k2=1.0):
    """k1, k2: the dropout factors of the hidden units (0 or 1/0.8), 1 for
    the inference form."""
    h1 = np.maximum(x @ w["fc1.weight"].T + w["fc1.bias"], 0) * k1
    h2 = np.maximum(h1 @ w["fc2.weight"].T + w["fc2.bias"], 0) * k2
    mu = h2 @ w["mu_head.weight"].T + w["mu_head.bias"]
    s = h2 @ w["log_sigma_head.weight"].T + w["log_sigma_head.bias"]
    sigma = np.maximum(s, 0) + np.log1p(np.exp(-np.abs(s))) + 0.1
    return h1, h2, mu, s, sigma


def loss_and_grads(w, x, y, m, k1=1.0, k2=1.0):
    h1, h2, mu, s, sigma = forward(w, x, k1, k2)
    scale = 1.0 / (m.sum() + 1e-8)
    diff = y - mu
    loss = np.sum(m * (np.abs(diff) / sigma + np.log(sigma))) * scale
    gmu = -m * scale * np.sign(diff) / sigma
    gs = m * scale * (1 / sigma - np.abs(diff) / sigma ** 2) / (1 + np.exp(-s))
    g = {"mu_head.weight": gmu.T @ h2, "mu_head.bias": gmu.sum(0),
         "log_sigma_head.weight": gs.T @ h2, "log_sigma_head.bias": gs.sum(0)}
    da2 = (gmu @ w["mu_head.weight"] + gs @ w["log_sigma_head.weight"]) * (h2 > 0) * k2
    g["fc2.weight"], g["fc2.bias"] = da2.T @ h1, da2.sum(0)
    da1 = (da2 @ w["fc2.weight"]) * (h1 > 0) * k1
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


def torch_gradients(torch, w, x, y, m, k1=1.0, k2=1.0):
    """The loss's gradients by torch's autograd in float64, with the dropout
    factors k1, k2 of the hidden units (1 for the inference form)."""
    t = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in w.items()}
    xt, yt, mt, k1t, k2t = (torch.tensor(np.asarray(a, dtype=np.float64)) for a in (x, y, m, k1, k2))
    h1 = torch.relu(xt @ t["fc1.weight"].T + t["fc1.bias"]) * k1t
    h2 = torch.relu(h1 @ t["fc2.weight"].T + t["fc2.bias"]) * k2t
    mu = h2 @ t["mu_head.weight"].T + t["mu_head.bias"]
    sigma = torch.nn.functional.softplus(h2 @ t["log_sigma_head.weight"].T + t["log_sigma_head.bias"]) + 0.1
    loss = (mt * ((yt - mu).abs() / sigma + sigma.log())).sum() / (mt.sum() + 1e-8)
    loss.backward()
    return {name: v.grad.numpy() for name, v in t.items()}


def torch_check(w32, x, y, m, got_grads, got_steps):
    try:
        import torch
    except ImportError:
        print("python3-torch not installed: the autograd check is skipped")
        return
    for name, grad in torch_gradients(torch, w32, x, y, m).items():
        close("torch grad " + name, got_grads[name], grad)
    # One step of torch's own AdamW from the trainer's gradients.
    params = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in w32.items()}
    for name, p in params.items():
        p.grad = torch.tensor(got_grads[name].astype(np.float64).reshape(w32[name].shape))
    opt = torch.optim.AdamW(params.values(), lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=1e-4)
    opt.step()
    for name, p in params.items():
        close("torch AdamW step " + name, got_steps[name], p.detach().numpy(), rtol=1e-6)
    print("torch %s autograd and AdamW agree" % torch.__version__)


KEEP = 1 / 0.8
EPOCHS, EPOCH_ROWS = 3, 600


def keep_factors(u):
    """The dropout factors of uniform draws: dropped below 0.2."""
    return np.where(u < np.float32(0.2), 0.0, KEEP)


def draw_statistics(u, normals):
    """The draws behave as the training form says: each hidden unit dropped
    with probability 0.2, independently; the noise standard normal. Bounds
    at about four standard errors, tests at p 1e-4."""
    from scipy import stats as sps
    n = u.size
    dropped = float(np.mean(u < 0.2))
    if not (np.all(u >= 0) and np.all(u < 1)):
        fail("a uniform draw outside [0, 1)")
    if abs(dropped - 0.2) > 4 * np.sqrt(0.16 / n):
        fail("dropped fraction %.4f of %d draws, not 0.2" % (dropped, n))
    per_unit = (u.reshape(-1, HIDDEN) < 0.2).sum(0)
    if sps.chisquare(np.stack([per_unit, u.shape[0] * 0 + u.size // HIDDEN - per_unit]).T.ravel(),
                     np.tile([0.2, 0.8], HIDDEN) * (u.size // HIDDEN)).pvalue < 1e-4:
        fail("the dropped fractions differ between hidden units")
    if sps.kstest(u.ravel(), "uniform").pvalue < 1e-4:
        fail("the dropout draws are not uniform")
    flat = u.ravel().astype(np.float64)
    r = np.corrcoef(flat[:-1], flat[1:])[0, 1]
    if abs(r) > 4 / np.sqrt(n):
        fail("consecutive dropout draws correlate (r %.4f)" % r)
    z = normals.astype(np.float64)
    if abs(z.mean()) > 4 / np.sqrt(z.size) or abs(z.std() - 1) > 4 * np.sqrt(0.5 / z.size):
        fail("noise draws of mean %.4f, sd %.4f" % (z.mean(), z.std()))
    if sps.kstest(z, "norm").pvalue < 1e-4:
        fail("the noise draws are not normal")
    print("dropout draws: %d, dropped %.4f; noise draws: %d, mean %.4f, sd %.4f" % (n, dropped, z.size, z.mean(),
                                                                                    z.std()))


def masked_loss(w, x, y, m, k1, k2):
    _, _, mu, _, sigma = forward(w, x, k1, k2)
    return np.sum(m * (np.abs(y - mu) / sigma + np.log(sigma))) / (m.sum() + 1e-8)


def central_difference_check(w64, x, y, m, k1, k2, got, rng):
    """The program's gradient with dropout against central differences of
    the float64 loss with the same masks: along two random directions of
    every tensor and along one of its entries."""
    worst = 0.0
    for name, shape in NAMES:
        g = got[name].astype(np.float64).reshape(shape)
        unit = np.zeros(shape)
        unit.reshape(-1)[rng.integers(unit.size)] = 1
        for d in (rng.standard_normal(shape), rng.standard_normal(shape), unit):
            d = d / np.linalg.norm(d)
            h = 1e-6
            diff = []
            for sgn in (1, -1):
                wp = dict(w64, **{name: w64[name] + sgn * h * d})
                diff.append(masked_loss(wp, x, y, m, k1, k2))
            fd = (diff[0] - diff[1]) / (2 * h)
            want = float(np.sum(g * d))
            err = abs(want - fd) / (1e-3 * abs(fd) + 1e-5 * float(np.linalg.norm(g)) + 1e-9)
            worst = max(worst, err)
            if err > 1:
                fail("dropout gradient of %s along a direction: %r, central difference %r" % (name, want, fd))
    return worst


def torch_dropout_check(w64, x, y, m, k1, k2, got):
    try:
        import torch
    except ImportError:
        print("python3-torch not installed: the dropout autograd check is skipped")
        return
    for name, grad in torch_gradients(torch, w64, x, y, m, k1, k2).items():
        close("torch dropout grad " + name, got[name], grad)


def dropout_pass(w, x, y, m, out, rng):
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    x64, y64, m64 = (a.astype(np.float64) for a in (x, y, m))
    u1, u2 = out("dropout_u1"), out("dropout_u2")
    k1, k2 = keep_factors(u1), keep_factors(u2)
    # The program's dropout derivatives: the relu's times the draw's factor.
    a1 = x64 @ w64["fc1.weight"].T + w64["fc1.bias"]
    clear = np.abs(a1) > 1e-5
    if not np.array_equal(out("dropout_d1")[clear], ((a1 > 0) * k1)[clear].astype(np.float32)):
        fail("the first layer's dropout derivatives are not the draws' masks")
    h1 = np.maximum(a1, 0) * k1
    a2 = h1 @ w64["fc2.weight"].T + w64["fc2.bias"]
    clear = np.abs(a2) > 1e-5
    if not np.array_equal(out("dropout_d2")[clear], ((a2 > 0) * k2)[clear].astype(np.float32)):
        fail("the second layer's dropout derivatives are not the draws' masks")
    _, _, loss, g = loss_and_grads(w64, x64, y64, m64, k1, k2)
    close("dropout loss", out("dropout_loss"), [loss])
    got = {name: out("dropout_grad_" + name) for name, _ in NAMES}
    for name, _ in NAMES:
        close("dropout grad " + name, got[name], g[name])
    torch_dropout_check(w64, x64, y64, m64, k1, k2, got)
    worst = central_difference_check(w64, x64, y64, m64, k1, k2, got, rng)
    print("dropout pass: loss %.6f, 8 gradients agree (central differences at %.2g of their bound)" % (loss, worst))
    return u1, u2


class AdamW:
    def __init__(self, w, b1=0.9, b2=0.999, eps=1e-8, wd=1e-4):
        self.m = {k: np.zeros_like(v) for k, v in w.items()}
        self.v = {k: np.zeros_like(v) for k, v in w.items()}
        self.t, self.b1, self.b2, self.eps, self.wd = 0, b1, b2, eps, wd

    def step(self, w, g, lr):
        self.t += 1
        c1, c2 = 1 - self.b1 ** self.t, 1 - self.b2 ** self.t
        for k in w:
            self.m[k] = self.b1 * self.m[k] + (1 - self.b1) * g[k]
            self.v[k] = self.b2 * self.v[k] + (1 - self.b2) * g[k] ** 2
            w[k] = w[k] * (1 - lr * self.wd) - (lr / c1) * self.m[k] / (np.sqrt(self.v[k]) / np.sqrt(c2) + self.eps)


def epochs(w, rng, work, program):
    """Rows of the script's own: inputs standard normal with a few wide
    columns, readings a smooth function of the inputs with Laplace noise,
    5% missing; three epochs of two batches (512 and 88 rows)."""
    x = rng.standard_normal((EPOCH_ROWS, STATE)).astype(np.float32)
    x[:, 3] *= 4
    y = (0.4 + 0.2 * np.tanh(x[:, :1] + 0.5 * x[:, 1:2] * np.cos(np.arange(TAXELS) * 0.05))
         + rng.laplace(0, 0.05, (EPOCH_ROWS, TAXELS))).astype(np.float32)
    m = (rng.random((EPOCH_ROWS, TAXELS)) > 0.05).astype(np.float32)
    y[m == 0] = 0
    orders = np.stack([rng.permutation(EPOCH_ROWS) for _ in range(EPOCHS)]).astype(np.float64)
    lrs = np.array([1e-5 + 0.000495 * (1 + np.cos(np.pi * e / EPOCHS)) for e in range(EPOCHS)])
    for name, a in (("epoch_x", x), ("epoch_y", y), ("epoch_m", m), ("epoch_orders", orders), ("epoch_lrs", lrs)):
        np.save(os.path.join(work, name + ".npy"), a)
    return x, y, m, orders.astype(np.int64), lrs


def repeat_epochs(w, x, y, m, orders, lrs, out):
    normals, u1, u2 = out("epoch_normals"), out("epoch_u1"), out("epoch_u2")
    params = {k: v.astype(np.float64) for k, v in w.items()}
    opt = AdamW(params)
    at_n = at_u = 0
    worst_w = worst_bulk = worst_loss = 0.0
    for e, lr in enumerate(lrs):
        losses = []
        for start in range(0, EPOCH_ROWS, 512):
            rows = orders[e][start:start + 512]
            n = len(rows)
            z = normals[at_n:at_n + n * STATE].reshape(n, STATE)
            k1 = keep_factors(u1[at_u:at_u + n * HIDDEN].reshape(n, HIDDEN))
            k2 = keep_factors(u2[at_u:at_u + n * HIDDEN].reshape(n, HIDDEN))
            at_n, at_u = at_n + n * STATE, at_u + n * HIDDEN
            xb = (x[rows] + np.float32(0.1) * z).astype(np.float64)  # the noise is added in float32
            _, _, loss, g = loss_and_grads(params, xb, y[rows].astype(np.float64), m[rows].astype(np.float64), k1, k2)
            losses.append(loss)
            opt.step(params, g, lr)
        got_loss = float(out("epoch_losses")[e])
        worst_loss = max(worst_loss, abs(got_loss - np.mean(losses)) / abs(np.mean(losses)))
        if abs(got_loss - np.mean(losses)) > 1e-4 * abs(np.mean(losses)):
            fail("epoch %d: mean batch loss %r, reference %r" % (e + 1, got_loss, np.mean(losses)))
        for name, shape in NAMES:
            got = out("epoch%d_%s" % (e, name)).astype(np.float64)
            want = params[name].reshape(-1)
            diff = np.abs(got - want) / float(np.max(np.abs(want)))
            # A hidden unit at its relu's edge in one row can go either way in
            # float32: a few entries may move by some learning-rate steps'
            # share, the bulk must stay at rounding level.
            bulk, most = float(np.quantile(diff, 0.99)), float(np.max(diff))
            worst_w, worst_bulk = max(worst_w, most), max(worst_bulk, bulk)
            if bulk > 1e-5 or most > 1e-3:
                fail("epoch %d: %s differs by %.3e (99th percentile) and %.3e (most) of its largest entry"
                     % (e + 1, name, bulk, most))
    if at_n != normals.size or at_u != u1.size:
        fail("the program drew %d noise and %d dropout values, the epochs use %d and %d"
             % (normals.size, u1.size, at_n, at_u))
    print("%d epochs with dropout and noise agree: weights %.2e (99th percentile), %.2e (most) of each tensor's "
          "largest entry, losses %.2e" % (len(lrs), worst_bulk, worst_w, worst_loss))
    return normals, u1, u2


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

    # The training form, on the network as the script wrote it.
    np.save(os.path.join(work, "seeds.npy"), np.array([151, 2024], dtype=np.float64))
    ex, ey, em, orders, lrs = epochs(w, rng, work, program)
    env = dict(os.environ, KIVO_TRAIN_EPOCH_REFERENCE_DIR=work)
    subprocess.run([program, "--gtest_filter=TrainEpochReference.*"], env=env, check=True, stdout=subprocess.DEVNULL)
    u1, u2 = dropout_pass(w, x, y, m, out, rng)
    normals, eu1, eu2 = repeat_epochs(w, ex, ey, em, orders, lrs, out)
    draw_statistics(np.concatenate([u1.ravel(), u2.ravel(), eu1, eu2]).reshape(-1, HIDDEN), normals)


if __name__ == "__main__":
    main()
