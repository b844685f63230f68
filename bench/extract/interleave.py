#!/usr/bin/env python3
"""Runs the extractor driver and bsdtar on one archive in alternating order and prints the medians of
wall and CPU time, so that a load that changes while the benchmark runs weighs on both alike.
Usage: interleave.py DRIVER ARCHIVE OUT_DIR RUNS"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

driver, archive, out, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
commands = {"Extractor": [driver, archive, out], "bsdtar -xf": ["bsdtar", "-xf", archive, "-C", out]}
wall = {name: [] for name in commands}
cpu = {name: [] for name in commands}
for i in range(runs + 1):  # the first round warms up
    order = list(commands) if i % 2 == 0 else list(reversed(list(commands)))
    for name in order:
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(commands[name], check=True)
        end = time.perf_counter()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if i:
            wall[name].append(end - start)
            cpu[name].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
shutil.rmtree(out, ignore_errors=True)
w = {name: statistics.median(v) * 1000 for name, v in wall.items()}
c = {name: statistics.median(v) * 1000 for name, v in cpu.items()}
print("%s: median wall %.0f ms vs %.0f ms (ratio %.2f), CPU %.0f ms vs %.0f ms, %d alternating runs"
      % (os.path.basename(archive), w["Extractor"], w["bsdtar -xf"], w["Extractor"] / w["bsdtar -xf"],
         c["Extractor"], c["bsdtar -xf"], runs))
