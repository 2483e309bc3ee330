#!/usr/bin/env python3
"""Benchmark of `nuvari record`: all twelve channels of four simulated units
at cycle 1 (12,000 entries/s) for SECONDS (10 by default). Reports the
entries recorded, the entries lost (reads that found a FIFO full, sample
numbers missing: both must be 0) and the tool's CPU time per entry. Not a
timed test: it fails only when entries were lost or the run failed.

Usage: record_bench.py TOOL [SECONDS]"""
import csv
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

tool = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
channels = ["%d:%d" % (unit, channel) for unit in range(4) for channel in range(3)]

work = tempfile.mkdtemp(prefix="nuvari-record-bench-")
env = dict(os.environ, XDG_RUNTIME_DIR=work, NUVARI_UNITS="sim")  # units of its own
env.pop("NUVARI_SIM_UNITS", None)
out = os.path.join(work, "bench.csv")
try:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.monotonic()
    run = subprocess.run([tool, "record", *channels, "--mode", "1", "--cycle", "1",
                          "--duration", str(seconds), "--out", out],
                         capture_output=True, text=True, env=env)
    wall = time.monotonic() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    user = after.ru_utime - before.ru_utime
    system = after.ru_stime - before.ru_stime
    per_channel = {}
    lost = 0
    full_reads = 0
    with open(out, newline="") as f:
        for row in csv.DictReader(line for line in f if not line.startswith("#")):
            if row["event"]:  # events: a full FIFO or entries dropped are losses too
                full_reads += row["event"] == "fifo full"
                lost += int(row["count"]) if row["event"] in ("samples missing", "dropped") else 0
                continue
            key = (row["unit"], row["channel"])
            expected = per_channel.get(key, 0) + 1
            lost += (int(row["second"]) - expected) % 65536
            per_channel[key] = int(row["second"])
    entries = sum(per_channel.values())
    print("nuvari record, 12 channels of 4 simulated units at cycle 1, %.1f s:" % seconds)
    print("  entries recorded      %d (%.0f entries/s; the units sample %d/s)"
          % (entries, entries / seconds, 12 * 1000))
    print("  entries lost          %d (sample numbers missing), reads finding a FIFO full: %d"
          % (lost, full_reads))
    print("  tool CPU time         %.3f s user + %.3f s system in %.2f s wall (%.1f %% of a core)"
          % (user, system, wall, 100 * (user + system) / wall))
    print("  CPU time per entry    %.2f us" % (1e6 * (user + system) / max(entries, 1)))
    if run.returncode != 0 or lost or full_reads or len(per_channel) != 12:
        sys.exit("the recording failed or lost entries (exit %d):\n%s"
                 % (run.returncode, run.stderr))
finally:
    shutil.rmtree(work, ignore_errors=True)
