#!/usr/bin/env python3
"""Benchmark of `nuvari plot` on a long recording: twelve channels at cycle
1 for SECONDS (an hour by default: 43.2 million entries, one spike, one gap),
made as an HDF5 file by tests/support/long_recording.py (needs h5py). Reports
the plot's CPU time and the SVG's size; the goals are at most 10 s of CPU
and under 5 MB. Not a timed test: it fails only when the plot fails.

Usage: plot_bench.py TOOL [SECONDS]"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

tool = sys.argv[1]
seconds = sys.argv[2] if len(sys.argv) > 2 else "3600"
maker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support",
                     "long_recording.py")
work = tempfile.mkdtemp(prefix="nuvari-plot-bench-")
try:
    recording = os.path.join(work, "long.h5")
    subprocess.run([sys.executable, maker, recording, seconds], check=True,
                   stdout=subprocess.DEVNULL)
    svg = os.path.join(work, "long.svg")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.monotonic()
    run = subprocess.run([tool, "plot", recording, "-o", svg], capture_output=True, text=True)
    wall = time.monotonic() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if run.returncode != 0:
        sys.exit("the plot failed: " + run.stderr)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    entries = 12 * int(float(seconds) * 1000)
    print("nuvari plot, 12 channels at cycle 1 for %s s (%d entries, %.0f MB of HDF5):"
          % (seconds, entries, os.path.getsize(recording) / 1e6))
    print("  CPU time   %.2f s (%.2f s user + %.2f s system; %.2f s wall; goal: at most 10 s)"
          % (cpu, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime, wall))
    print("  peak RSS   %.0f MB" % (after.ru_maxrss / 1024))
    print("  SVG        %.2f MB (goal: under 5 MB)" % (os.path.getsize(svg) / 1e6))
finally:
    shutil.rmtree(work, ignore_errors=True)
