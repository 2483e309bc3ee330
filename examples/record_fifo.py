#!/usr/bin/env python3
"""Records channel 0's FIFO of the first unit that answers, for a few seconds
(the first argument; 1 by default), and prints each entry as it arrives."""

import sys
import time

import nuvari


def first_unit_open():
    """The unit with the lowest ID that is connected and free, or None."""
    for device_id in range(4):
        try:
            return nuvari.Unit(device_id)
        except nuvari.DeviceNotFoundError:
            pass
    return None


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    unit = first_unit_open()
    if unit is None:
        sys.exit("no unit answers with an ID from 0 to 3")
    with unit:
        channel = unit.channels[0]
        channel.set_cycle(100)
        channel.start(1)
        print(f"recording unit {unit.id} channel {channel.index} for {seconds:.1f} s")
        recorded = 0
        end = time.monotonic() + seconds
        while True:
            time.sleep(0.05)
            for entry in channel.fifo_read(nuvari.FIFO_MAX):
                print(entry.first, entry.second)
                recorded += 1
            if time.monotonic() >= end:
                break
        channel.stop()
    print(f"recorded {recorded} entries")


if __name__ == "__main__":
    try:
        main()
    except (nuvari.NuvariError, nuvari.LibraryNotFoundError) as error:
        sys.exit(str(error))
