#!/usr/bin/env python3
"""Records channel 0's FIFO of the first unit that answers, for a few seconds,
and prints each entry as it arrives."""

import argparse
import sys
import time

import nuvari


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("seconds", nargs="?", type=float, default=1.0,
                        help="how long to record (default: 1)")
    seconds = parser.parse_args().seconds
    found = nuvari.units()
    if not found:
        sys.exit("no unit answers with an ID from 0 to 3")
    with nuvari.Unit(found[0]) as unit:
        channel = unit.channels[0]
        channel.set_cycle(100)
        channel.start(nuvari.Mode.PERIODIC_SAMPLING)
        print(f"recording unit {unit.id} channel {channel.index} for {seconds:.1f} s")
        recorded = 0
        end = time.monotonic() + seconds
        while True:
            time.sleep(0.05)
            try:
                entries = channel.fifo_read()
            except nuvari.TransferFailedError as error:
                entries = error.entries  # what arrived before the failure is still ours
                print(f"warning: {error}", file=sys.stderr)
            for entry in entries:
                print(entry.first, entry.second)
            recorded += len(entries)
            if time.monotonic() >= end:
                break
        channel.stop()
    print(f"recorded {recorded} entries")


if __name__ == "__main__":
    try:
        main()
    except (nuvari.NuvariError, nuvari.LibraryNotFoundError) as error:
        sys.exit(str(error))
