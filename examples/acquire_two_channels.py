#!/usr/bin/env python3
"""Records two channels for a few seconds with the acquisition library: unit 0
channel 0 sampling every 10 cycles (mode 1) and unit 1 channel 1 counting
freely (mode 0, read every 10 ms). Prints every event and a line a second of
entries, then the totals. A time base of 1 ms a cycle step (the simulated
units') gives sample times; pass the real units' own with --time-base."""

import argparse
from typing import Dict, Tuple

import nuvari


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("seconds", nargs="?", type=float, default=2.0,
                        help="how long to record (default: 2)")
    parser.add_argument("--time-base", type=float, default=0.001,
                        help="seconds of one cycle step of the units (default: 0.001)")
    options = parser.parse_args()
    channels = [nuvari.ChannelSpec(0, 0, nuvari.Mode.PERIODIC_SAMPLING, 10),
                nuvari.ChannelSpec(1, 1, nuvari.Mode.FREE_COUNTING)]
    counts: Dict[Tuple[int, int], int] = {(spec.unit, spec.channel): 0 for spec in channels}
    began = shown = 0
    with nuvari.acquire(channels, duration=options.seconds, time_base=options.time_base) as acq:
        for item in acq:
            if isinstance(item, nuvari.Event):
                began = began or item.mono_ns
                print(f"{(item.mono_ns - began) / 1e9:8.3f} s  {item}")
                continue
            samples = list(nuvari.samples(item))
            for sample in samples:
                counts[sample.unit, sample.channel] += 1
            last = samples[-1]
            if last.mono_ns - shown >= 1_000_000_000:
                shown = last.mono_ns
                print(f"{(last.mono_ns - began) / 1e9:8.3f} s  unit {last.unit} channel "
                      f"{last.channel}: {last.first} {last.second} (index {last.sample_index})")
        dropped = acq.totals()[1]
    print(f"recorded {counts[0, 0]} + {counts[1, 1]} entries ({dropped} dropped), "
          f"{acq.left_running} channels left running")


if __name__ == "__main__":
    main()
