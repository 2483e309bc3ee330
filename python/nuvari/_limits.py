"""The ranges the library accepts and the bound of a transfer, as nuvari.h
defines them (the suite checks that the two agree)."""

DEVICE_ID_MAX = 3
"""Device IDs are 0 to this."""
CHANNEL_MAX = 2
"""Channels are 0 to this."""
MODE_MAX = 2
"""Modes are 0 to this."""
CYCLE_MIN = 1
"""Cycles are CYCLE_MIN to CYCLE_MAX."""
CYCLE_MAX = 65536
"""Cycles are CYCLE_MIN to CYCLE_MAX."""
FIFO_READ_MAX = 512
"""A FIFO read asks for 1 to this many entries."""
TRANSFER_TIMEOUT_MS = 1000
"""Each transfer to or from a unit gives up after this many milliseconds."""
