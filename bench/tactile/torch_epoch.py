#!/usr/bin/env python3
"""One contact-model training epoch in python3-torch, the reference beside
kivo_tactile_training_bench: the same network (40-256-256, two heads of 744
taxels, softplus sigma + 0.1), T = 12,000 rows (10,800 training rows in
batches of 512 with input noise sd 0.1 and dropout 0.2, the masked Laplace
loss, one AdamW step per batch with weight decay 1e-4; then the validation
loss over 1,200 rows without dropout), float32 on one thread.

Prints the median wall time of the epochs after a warm-up one.

usage: torch_epoch.py [epochs]   (default 3; run pinned, e.g. taskset -c 3)
"""
import statistics
import sys
import time

import torch

ROWS, TRAIN, STATE, HIDDEN, TAXELS, BATCH = 12_000, 10_800, 40, 256, 744, 512


class ContactMlp(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = torch.nn.Linear(STATE, HIDDEN)
        self.fc2 = torch.nn.Linear(HIDDEN, HIDDEN)
        self.mu_head = torch.nn.Linear(HIDDEN, TAXELS)
        self.log_sigma_head = torch.nn.Linear(HIDDEN, TAXELS)
        self.drop = torch.nn.Dropout(0.2)

    def forward(self, x):
        h = self.drop(torch.relu(self.fc1(x)))
        h = self.drop(torch.relu(self.fc2(h)))
        return self.mu_head(h), torch.nn.functional.softplus(self.log_sigma_head(h)) + 0.1


def laplace_loss(mu, sigma, y, m):
    nll = torch.log(2 * sigma) + (y - mu).abs() / sigma
    return (nll * m).sum() / m.sum().clamp(min=1)


def main():
    epochs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    torch.set_num_threads(1)
    torch.manual_seed(68)
    x = torch.randn(ROWS, STATE)
    y = torch.randn(ROWS, TAXELS)
    m = (torch.rand(ROWS, TAXELS) > 0.05).float()
    net = ContactMlp()
    opt = torch.optim.AdamW(net.parameters(), lr=1e-3, weight_decay=1e-4)
    times = []
    for epoch in range(epochs + 1):
        start = time.perf_counter()
        net.train()
        order = torch.randperm(TRAIN)
        for b in range(0, TRAIN, BATCH):
            idx = order[b:b + BATCH]
            xb = x[idx] + 0.1 * torch.randn(len(idx), STATE)
            mu, sigma = net(xb)
            loss = laplace_loss(mu, sigma, y[idx], m[idx])
            opt.zero_grad(set_to_none=True)
            loss.backward()
            opt.step()
        net.eval()
        with torch.no_grad():
            mu, sigma = net(x[TRAIN:])
            laplace_loss(mu, sigma, y[TRAIN:], m[TRAIN:])
        if epoch > 0:
            times.append(time.perf_counter() - start)
    print("torch %s, one thread: %.3f s per epoch (median of %d)" % (torch.__version__, statistics.median(times),
                                                                     len(times)))


if __name__ == "__main__":
    main()
