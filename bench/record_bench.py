#!/usr/bin/env python3
"""Benchmark of `nuvari record`: all twelve channels of four simulated units
at cycle 1 (12,000 entries/s) for SECONDS (10 by default), into each FORMAT
in turn (csv, jsonl, json, hdf5; default: csv, and hdf5 where the tool has
it). Reports for each the entries recorded, the entries lost (reads that
found a FIFO full, sample numbers missing: both must be 0), the tool's CPU
time per entry and the file's size per hour. Not a timed test: it fails
only when entries were lost or a run failed.

Usage: record_bench.py TOOL [SECONDS [FORMAT...]]"""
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
formats = sys.argv[3:]
if not formats:
    formats = ["csv"]
    if "hdf5" in subprocess.run([tool, "record", "--help"], capture_output=True,
                                text=True).stdout:
        formats.append("hdf5")
extensions = {"csv": "csv", "jsonl": "jsonl", "json": "json", "hdf5": "h5"}
channels = ["%d:%d" % (unit, channel) for unit in range(4) for channel in range(3)]


def losses(path):
    """Entries a channel, entries lost, reads that found a FIFO full."""
    per_channel = {}
    lost = 0
    full_reads = 0
    with open(path, newline="") as f:
        for row in csv.DictReader(line for line in f if not line.startswith("#")):
            if row["event"]:  # events: a full FIFO or entries dropped are losses too
                full_reads += row["event"] == "fifo full"
                lost += int(row["count"]) if row["event"] in ("samples missing", "dropped") else 0
                continue
            key = (row["unit"], row["channel"])
            expected = per_channel.get(key, 0) + 1
            lost += (int(row["second"]) - expected) % 65536
            per_channel[key] = int(row["second"])
    return per_channel, lost, full_reads


work = tempfile.mkdtemp(prefix="nuvari-record-bench-")
env = dict(os.environ, XDG_RUNTIME_DIR=work, NUVARI_UNITS="sim")  # units of its own
env.pop("NUVARI_SIM_UNITS", None)
failed = []
try:
    print("nuvari record, 12 channels of 4 simulated units at cycle 1, %.1f s a format:"
          % seconds)
    print("  %-6s %9s %6s %6s %14s %11s %12s" % ("format", "entries", "lost", "full",
                                                  "CPU/entry", "% of a core", "size/hour"))
    for name in formats:
        out = os.path.join(work, "bench." + extensions[name])
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        began = time.monotonic()
        run = subprocess.run([tool, "record", *channels, "--mode", "1", "--cycle", "1",
                              "--duration", str(seconds), "--out", out, "--force"],
                             capture_output=True, text=True, env=env)
        wall = time.monotonic() - began
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
        size = os.path.getsize(out) if os.path.exists(out) else 0
        readable = out
        if name != "csv":  # read back through the tool's own reader
            readable = os.path.join(work, "back.csv")
            subprocess.run([tool, "convert", out, readable, "--force"], capture_output=True,
                           env=env)
        per_channel, lost, full_reads = losses(readable)
        entries = sum(per_channel.values())
        print("  %-6s %9d %6d %6d %11.2f us %10.1f %% %9.1f MB"
              % (name, entries, lost, full_reads, 1e6 * cpu / max(entries, 1),
                 100 * cpu / wall, size / seconds * 3600 / 1e6))
        if run.returncode != 0 or lost or full_reads or len(per_channel) != 12:
            failed.append("%s (exit %d): %s" % (name, run.returncode, run.stderr))
    if failed:
        sys.exit("a recording failed or lost entries:\n" + "\n".join(failed))
finally:
    shutil.rmtree(work, ignore_errors=True)
