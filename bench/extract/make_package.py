#!/usr/bin/env python3
"""Writes a package tree of about 3000 files and 200 MiB: nested folders, mostly small files, a few
large ones, contents half text-like (compressible) and half random, from a fixed seed.
Usage: make_package.py ROOT [FILES [MIB]]   (defaults 3000 and 200)"""
import os
import random
import sys

root = sys.argv[1]
rng = random.Random(20261212)
words = [b"sync", b"client", b"folder", b"upload", b"token", b"chunk", b"delta", b"index", b"queue", b"state"]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
target_total = (int(sys.argv[3]) if len(sys.argv) > 3 else 200) * 1024 * 1024
# Size classes: many small files, some medium, a few large ones carrying most of the bytes.
sizes = []
for i in range(count):
    r = rng.random()
    if r < 0.80:
        sizes.append(rng.randint(200, 16 * 1024))
    elif r < 0.97:
        sizes.append(rng.randint(16 * 1024, 256 * 1024))
    else:
        sizes.append(rng.randint(1, 8) * 1024 * 1024)
scale = target_total / sum(sizes)
sizes = [max(1, int(s * scale)) for s in sizes]

def content(size):
    if rng.random() < 0.5:
        line = b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
        return (line * (size // len(line) + 1))[:size]
    return rng.randbytes(size)

for i, size in enumerate(sizes):
    depth = rng.randint(0, 4)
    folder = os.path.join(root, *("d%d" % rng.randint(0, 7) for _ in range(depth)))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bin" % i if count > 10000 else "f%04d.bin" % i), "wb") as f:
        f.write(content(size))
