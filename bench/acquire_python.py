#!/usr/bin/env python3
"""The acquisition through Python beside the C API, in one run: twelve channels
of four private simulated units at cycle 1 (12,000 entries/s) for SECONDS
(60 by default), first by nuvari_acquire_bench (the C API and a bare loop of
Nuvari_Fifo_Read), then through nuvari.acquire in this process, its blocks as
NumPy arrays. Reports for the Python side the entries, the losses (sample
numbers missing, reads finding a FIFO full, entries dropped: all must be 0)
and the process CPU time per entry, and its ratio to the C API's figure.
Not a timed test: it fails only when entries were lost or a run failed.

Usage: acquire_python.py BUILD_DIR [SECONDS]"""

import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
work = tempfile.mkdtemp(prefix="nuvari-acquire-python-")
# Simulated units of its own, never the user's or another run's.
os.environ.update(NUVARI_UNITS="sim", XDG_RUNTIME_DIR=work,
                  NUVARI_LIBRARY=os.path.join(build, "src", "libnuvari.so"),
                  NUVARI_ACQUIRE_LIBRARY=os.path.join(build, "acquire", "libnuvari_acquire.so"))
os.environ.pop("NUVARI_SIM_UNITS", None)

# The C side first: its table, and its figure of the C API.
c_run = subprocess.run([os.path.join(build, "bench", "nuvari_acquire_bench"),
                        f"--seconds={seconds:g}"], capture_output=True, text=True)
c_table = c_run.stdout[c_run.stdout.find("Acquisition, "):]
c_row = re.search(r"^\| Engine, through the C API \| (\d+) \| (\d+) \| (\d+) \| [0-9.]+ s \| "
                  r"([0-9.]+) us \|$", c_run.stdout, re.MULTILINE)
if c_run.returncode != 0 or c_row is None:
    sys.exit(f"nuvari_acquire_bench failed (exit {c_run.returncode}):\n{c_run.stdout}{c_run.stderr}")
c_us = float(c_row.group(4))

# The Python side: the simulated platform loaded first is the copy libnuvari.so uses.
# (beside the units choice in a build with the USB platform, in its own folder without it).
sim_places = [os.path.join(build, "platforms", folder, "libnuvari_simulated.so")
              for folder in ("", "simulated")]
sim = ctypes.CDLL(next((place for place in sim_places if os.path.exists(place)), sim_places[0]))
sys.path.insert(0, os.path.join(source, "python"))
import nuvari  # noqa: E402  (after the platform, from this source tree)
import numpy  # noqa: E402,F401  (imported before the clock starts, as a user's program has it)

sim.Sim_Reset()
sim.Sim_Unit_Add.argtypes = [ctypes.c_char_p, ctypes.c_uint8]
for unit in range(4):
    sim.Sim_Unit_Add(f"\\\\?\\usb#bench#unit{unit}".encode(), unit)
sim.Sim_Log_Enable(0)
sim.Sim_Clock_RealTime_Set(1)

channels = [(unit, channel, nuvari.Mode.PERIODIC_SAMPLING, 1)
            for unit in range(4) for channel in range(3)]
entries = missing = full_reads = dropped = failures = 0
began, cpu = time.monotonic(), time.process_time()
with nuvari.acquire(channels, duration=seconds, time_base=0.001, arrays=True) as acq:
    for item in acq:
        if not isinstance(item, nuvari.Event):
            entries += len(item)
        elif item.kind == nuvari.EventKind.SAMPLES_MISSING:
            missing += item.count
        elif item.kind == nuvari.EventKind.FIFO_FULL:
            full_reads += 1
        elif item.kind == nuvari.EventKind.DROPPED:
            dropped += item.count
        elif item.kind in (nuvari.EventKind.UNIT_FAILED, nuvari.EventKind.CHANNEL_LEFT_RUNNING):
            failures += 1
cpu, wall = time.process_time() - cpu, time.monotonic() - began
python_us = 1e6 * cpu / max(entries, 1)

print(c_table.rstrip())
print()
print(f"Through Python (nuvari.acquire, blocks as NumPy arrays), the same 12 channels for "
      f"{seconds:g} s in the same run:")
print()
print("| Side | Entries | Lost | FIFO found full | CPU time | Per entry | Against the C API |")
print("|---|---:|---:|---:|---:|---:|---:|")
print(f"| Engine, through the C API | {c_row.group(1)} | {c_row.group(2)} | {c_row.group(3)} | | "
      f"{c_us:.3f} us | 1.00x |")
print(f"| Engine, through Python | {entries} | {missing + dropped} | {full_reads} | {cpu:.3f} s | "
      f"{python_us:.3f} us | {python_us / c_us:.2f}x |")
print()
print(f"Python's wall time {wall:.2f} s; the goal is at most 3x the C API's CPU time per entry.")
if missing or dropped or full_reads or failures or entries == 0:
    sys.exit("the Python side lost entries, found a FIFO full or saw a call fail")
