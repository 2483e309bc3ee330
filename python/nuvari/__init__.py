"""NUVARI: control and read up to four USB counter units.

    import nuvari

    print(nuvari.units())                 # the IDs that answer, e.g. [0, 1, 2, 3]
    with nuvari.Unit(0) as unit:          # the unit reporting device ID 0
        channel = unit.channels[0]
        channel.set_cycle(100)
        channel.start(nuvari.Mode.PERIODIC_SAMPLING)
        first, second = channel.read()
        entries = channel.fifo_read(512)  # [Entry(first, second), ...]
        channel.stop()                    # else closing stops what this Unit started

    # Recording: the acquisition library's threads drain the channels.
    with nuvari.acquire([(0, 0, nuvari.Mode.PERIODIC_SAMPLING, 10)], duration=2) as acq:
        for item in acq:                  # blocks of entries (NumPy arrays) and Events
            print(item)

Every failing call raises a subclass of NuvariError carrying the status
``code``; arguments out of range raise ParamOutOfRangeError (also a
ValueError) naming the argument, before anything is sent. The native library
(NUVARI.dll on Windows, libnuvari.so on Linux) is loaded on first use: from
the path in NUVARI_LIBRARY if that is set, else from beside this package,
else from the system's search path; the acquisition library
(nuvari_acquire.dll, libnuvari_acquire.so) from NUVARI_ACQUIRE_LIBRARY, else
beside the library loaded, then as the library itself is looked for.
"""

from ._library import ACQUIRE_ENV_VAR, ENV_VAR, LibraryNotFoundError
from ._limits import (CHANNEL_MAX, CYCLE_MAX, CYCLE_MIN, DEVICE_ID_MAX, FIFO_READ_MAX, MODE_MAX,
                      TRANSFER_TIMEOUT_MS)
from .errors import (AcquireChannelTakenError, AcquireChannelUnknownError, AcquireEndedError,
                     AcquireNoMemoryError, AcquireRunningError, AcquisitionError, AlreadyOpenError, DeviceNotFoundError, IdOutOfRangeError, NotOpenError,
                     NuvariError, OpenFailedError, ParamOutOfRangeError, TooManyDevicesError,
                     TransferFailedError)
from ._version import __version__
from .unit import FIFO_MAX, Channel, Entry, Mode, Reading, Unit, library, units
from .acquisition import (SAMPLE_FIELDS, TIME_UNKNOWN, Acquisition, Call, ChannelSpec, EndReason,
                          Event, EventKind, Sample, acquire, acquire_library, block_dtype,
                          samples, to_pandas)

__all__ = [
    "ACQUIRE_ENV_VAR", "AcquireChannelTakenError", "AcquireChannelUnknownError",
    "AcquireEndedError", "AcquireNoMemoryError", "AcquireRunningError", "Acquisition",
    "AcquisitionError", "Call", "ChannelSpec", "EndReason", "Event", "EventKind",
    "SAMPLE_FIELDS", "Sample", "TIME_UNKNOWN", "acquire", "acquire_library", "block_dtype",
    "samples", "to_pandas",
    "AlreadyOpenError", "CHANNEL_MAX", "CYCLE_MAX", "CYCLE_MIN", "Channel", "DEVICE_ID_MAX",
    "DeviceNotFoundError", "ENV_VAR", "Entry", "FIFO_MAX", "FIFO_READ_MAX", "IdOutOfRangeError",
    "LibraryNotFoundError", "MODE_MAX", "Mode", "NotOpenError", "NuvariError", "OpenFailedError",
    "ParamOutOfRangeError", "Reading", "TRANSFER_TIMEOUT_MS", "TooManyDevicesError",
    "TransferFailedError", "Unit", "library", "units",
]
