#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus/ in the input format of
nuvari_fuzz.cpp: a bus (unit count, then each unit's ID reply) and then
steps, each a kind byte followed by its own bytes."""
import pathlib

OPS = [0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0xF0]


def bus(*ids):
    return bytes([len(ids), *ids])


def open_(i):
    return bytes([0, 0, i + 1])


def close(i):
    return bytes([1, 0, i + 1])


def command(k, i, channel, argument=b"\x00"):
    """k: 0 cycle, 1 start, 2 stop, 3 status, 4 counter, 5 FIFO count, 6 FIFO read.
    argument: b"\\x00" the valid one, or a selector byte and its bytes."""
    return bytes([2 + k, 1, i, 1, channel]) + argument


def script(unit, op, shape, data=b""):
    return bytes([9, unit, OPS.index(op), shape]) + data


def fault(which, nth):
    return bytes([12, which, nth - 1])


def change_before(call, nth, unit, plug_first=False):
    """The bus changes just before the nth call of kind `call` (SimCall
    number): `unit` unplugged, or plugged in ahead of every other."""
    return bytes([12, 0x40 | (0x20 if plug_first else 0) | call, nth - 1, unit])


def silent(unit, on):
    return bytes([14, unit, on])


def delay(unit, index):
    return bytes([15, unit, index])


def unplug(unit):
    return bytes([16, unit])


def plug(unit, position):
    return bytes([17, unit, position])


def fifo_push(unit, channel, thirds):
    return bytes([19, unit, channel, thirds])


def every_command(i, channel=1):
    return b"".join(command(k, i, channel) for k in range(7))


SEEDS = {
    "every-command-on-four-units": bus(0, 1, 2, 3)
    + b"".join(open_(i) for i in range(4))
    + fifo_push(0, 1, 255)
    + b"".join(every_command(i) for i in range(4))
    + b"".join(close(i) for i in range(4)),
    "replies-of-every-length": bus(0)
    + open_(0)
    + fifo_push(0, 1, 200)
    + script(0, 0x60, 1, b"\x03")
    + command(6, 0, 1)
    + script(0, 0x80, 0xF4, b"\x80\xff\x00\x00\x12\x34")
    + command(6, 0, 1)
    + script(0, 0x70, 2, b"\xff\xff")
    + command(4, 0, 1)
    + script(0, 0x50, 0, b"")
    + command(3, 0, 1),
    "faults-on-the-way": bus(1, 0)
    + fault(4, 2)
    + open_(0)
    + fault(6, 1)
    + open_(0)
    + open_(0)
    + fault(11, 2)
    + every_command(0, 2),
    "unplug-and-replug": bus(0, 1, 2)
    + b"".join(open_(i) for i in range(3))
    + unplug(1)
    + every_command(1, 0)
    + close(1)
    + plug(1, 0)
    + open_(1)
    + every_command(0, 0),
    "silent-and-slow": bus(0, 1)
    + open_(0)
    + open_(1)
    + silent(0, 1)
    + every_command(0)
    + silent(0, 0)
    + delay(1, 3)
    + every_command(1)
    + delay(1, 4)
    + every_command(1),
    "arguments-out-of-range": bus(0)
    + open_(0)
    + bytes([2, 0, 0x00, 0x04, 1, 1, 0x00, 0x01, 0x00, 0x01])  # ID 4, cycle 65537
    + command(0, 0, 3)
    + command(1, 0, 1, b"\x03\x03")
    + command(6, 0, 1, b"\x02\x02\x01")  # 513 entries asked for
    + command(6, 0, 1, b"\x02\xff\xff")  # -1
    + close(0)
    + every_command(0),
    # Units come and go inside library calls: the held unit moves, a twin of
    # the wanted one takes its position before the reopen, a unit goes mid-read.
    "bus-changes-mid-call": bus(0, 1, 2)
    + open_(1)
    + change_before(0, 2, 0)  # unit 0 unplugged before the first path lookup
    + open_(2)
    + unplug(2)
    + plug(2, 2)
    + change_before(0, 3, 2, plug_first=True)
    + open_(0)
    + fifo_push(1, 0, 200)
    + change_before(12, 3, 1)  # unplugged before the first chunk's read
    + command(6, 1, 0),
    "too-many-units": bus(0, 1, 2, 3, 0, 1) + open_(0) + unplug(5) + unplug(4) + open_(0),
    # Found against an earlier library: a time-out that could not be set was
    # ignored, leaving a handle whose transfers could wait forever.
    "finding-time-out-not-set": bus(0) + fault(10, 3) + open_(0) + silent(0, 1) + command(2, 0, 0),
    # Found against an earlier simulated platform: a scripted reply longer than the
    # unit's reply buffer overran it.
    "finding-longest-script": bus(0) + open_(0) + fifo_push(0, 1, 100) + script(0, 0x80, 0xFF, bytes(16))
    + command(6, 0, 1),
}

if __name__ == "__main__":
    corpus = pathlib.Path(__file__).with_name("corpus")
    corpus.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (corpus / name).write_bytes(data)
