#!/usr/bin/env python3
"""Makes a long recording as nuvari record writes it in HDF5, without units:
twelve channels (four units, three channels each) in mode 1 at cycle 1 with
a 1 ms time base, SECONDS long (an hour by default). Every channel counts a
steady 20 to 24 pulses a sample, except: one spike of SPIKE pulses on unit 2
channel 1 at sample 1,234,567, and 500 samples missing on unit 1 channel 0
from sample 2,000,001 (a samples missing event says so); in a recording
shorter than that, at a third and two thirds of it. Prints the spike and the
gap as JSON for the reader. Usage: long_recording.py OUT [SECONDS]"""
import json
import sys

import h5py
import numpy

SPIKE = 900
out = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3600.0
samples = int(seconds * 1000)
SPIKE_AT = (2, 1, min(1234567, samples // 3))          # unit, channel, sample index
GAP = (1, 0, min(2000001, 2 * samples // 3), 500)      # unit, channel, first missing, how many
began_ns = 1797600000000000000

kind_names = ["fifo full", "samples missing", "unit failed", "unit unplugged", "unit back",
              "unit lost", "channel started", "channel ended", "channel stopped",
              "channel left running", "dropped", "end"]
kinds = h5py.enum_dtype({name: k + 1 for k, name in enumerate(kind_names)}, basetype="u1")
event_type = numpy.dtype([("host_time", "<f8"), ("sample_time", "<f8"), ("sample_index", "<i8"),
                          ("count", "<i8"), ("unit", "<i2"), ("channel", "u1"), ("event", kinds),
                          ("status", "<i2"), ("call", "u1")])
column = dict(chunks=(65536,), maxshape=(None,), compression="gzip", compression_opts=1,
              shuffle=True)
noise = numpy.random.default_rng(7)
events = []
with h5py.File(out, "w", libver=("earliest", "v110")) as f:
    for key, value in {"format": "nuvari recording", "tool": "nuvari 1.0.0",
                       "library": "nuvari 1.0.0", "host": "long_recording.py",
                       "command": "long_recording.py", "note": "synthetic: one spike, one gap",
                       "began": "2026-12-18T10:00:00.000000Z", "time": "seconds after began",
                       "time_base_from": "--tick"}.items():
        f.attrs[key] = value
    f.attrs["began_utc_ns"] = numpy.int64(began_ns)
    f.attrs["time_base"] = 0.001
    f.attrs["poll_interval_ms"] = numpy.int64(10)
    for unit in range(4):
        g = f.create_group("unit%d" % unit)
        g.attrs["unit"] = numpy.int16(unit)
        g.attrs["kind"] = "simulated"
        g.attrs["path"] = "synthetic"
        g.attrs["bus"] = g.attrs["address"] = numpy.int64(-1)
        for channel in range(3):
            c = g.create_group("channel%d" % channel)
            started = 0.001 * (unit * 3 + channel + 1)
            for key, value in {"unit": numpy.int16(unit), "channel": numpy.uint8(channel),
                               "mode": numpy.uint8(1), "cycle": numpy.int64(1),
                               "started": started, "period": 0.001}.items():
                c.attrs[key] = value
            index = numpy.arange(1, samples + 1, dtype="<i8")
            first = noise.integers(20, 25, samples, dtype="<u2")
            if (unit, channel) == SPIKE_AT[:2]:
                first[SPIKE_AT[2] - 1] = SPIKE
            if (unit, channel) == GAP[:2]:
                keep = (index < GAP[2]) | (index >= GAP[2] + GAP[3])
                index, first = index[keep], first[keep]
                events.append((started + (GAP[2] - 1) * 0.001 + 0.0005, numpy.nan, GAP[2],
                               GAP[3], unit, channel, 2, 0, 255))
            sample_time = started + index * 0.001
            c.create_dataset("host_time", data=sample_time + 0.0004, **column)
            c.create_dataset("sample_time", data=sample_time, **column)
            c.create_dataset("sample_index", data=index, **column)
            c.create_dataset("first", data=first, **column)
            c.create_dataset("second", data=(index % 65536).astype("<u2"), **column)
            c.attrs["entries"] = numpy.int64(len(index))
    f.create_dataset("events", data=numpy.array(events, dtype=event_type), **column)
    f.attrs["ended"] = "2026-12-18T11:00:00.000000Z"
    f.attrs["seconds"] = seconds
    f.attrs["reason"] = "ended after the duration"
print(json.dumps({"spike": {"unit": SPIKE_AT[0], "channel": SPIKE_AT[1],
                            "time": 0.001 * (SPIKE_AT[0] * 3 + SPIKE_AT[1] + 1) +
                            SPIKE_AT[2] * 0.001, "value": SPIKE},
                  "gap": {"unit": GAP[0], "channel": GAP[1], "missing": GAP[3],
                          "from": 0.001 * (GAP[0] * 3 + GAP[1] + 1) + (GAP[2] - 1) * 0.001,
                          "to": 0.001 * (GAP[0] * 3 + GAP[1] + 1) + (GAP[2] + GAP[3]) * 0.001},
                  "end": 0.001 * 12 + samples * 0.001}))
