"""NUVARI: control and read up to four USB counter units.

    import nuvari

    with nuvari.Unit(0) as unit:          # the unit reporting device ID 0
        channel = unit.channels[0]
        channel.set_cycle(100)
        channel.start(1)
        first, second = channel.read()
        entries = channel.fifo_read(512)  # [Entry(first, second), ...]
        channel.stop()

Every failing call raises a subclass of NuvariError carrying the status
``code``. The native library (NUVARI.dll on Windows, libnuvari.so on Linux) is
loaded on first use: from the path in NUVARI_LIBRARY if that is set, else
from beside this package, else from the system's search path.
"""

from ._library import ENV_VAR, LibraryNotFoundError
from .errors import (AlreadyOpenError, DeviceNotFoundError, IdOutOfRangeError, NotOpenError,
                     NuvariError, OpenFailedError, ParamOutOfRangeError, TooManyDevicesError,
                     TransferFailedError)
from .unit import FIFO_MAX, Channel, Entry, Reading, Unit, library

__version__ = "1.0.0"

__all__ = [
    "AlreadyOpenError", "Channel", "DeviceNotFoundError", "ENV_VAR", "Entry", "FIFO_MAX",
    "IdOutOfRangeError", "LibraryNotFoundError", "NotOpenError", "NuvariError",
    "OpenFailedError", "ParamOutOfRangeError", "Reading", "TooManyDevicesError",
    "TransferFailedError", "Unit", "library",
]
