"""Unit and Channel: the nine functions with Python's manners."""

import ctypes
import threading
from collections import namedtuple

from . import _library
from .errors import IdOutOfRangeError, NotOpenError, ParamOutOfRangeError, error_for

Reading = namedtuple("Reading", "first second")
Reading.__doc__ = "A channel's two current values, each 0 to 65535."
Entry = namedtuple("Entry", "first second")
Entry.__doc__ = "One FIFO entry: its two values, each 0 to 65535."

FIFO_MAX = 512

_lib = None
_lib_lock = threading.Lock()


def library():
    """The loaded native library (loaded on first use)."""
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _library.load()
        return _lib


def _check(call, code):
    if code != 0:
        raise error_for(call, code)


def _fits(value, low, high, what, error, call):
    """Refuses what the C parameter cannot hold, rather than let ctypes wrap it around."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{call}: {what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise error(f"{call} with {what} {value}")
    return value


class Unit:
    """One open unit, opened by the device ID it reports (0 to 3).

    Use it as a context manager, or call close(); a Unit that is collected
    while open closes too. Calls on different units may run on different
    threads at the same time; calls on one unit are serialised by the library.
    """

    def __init__(self, device_id):
        call = f"Nuvari_Device_Open({device_id!r})"
        self._id = _fits(device_id, -32768, 32767, "device ID", IdOutOfRangeError, call)
        self._lib = library()
        self._open = False
        _check(call, self._lib.Nuvari_Device_Open(self._id))
        self._open = True
        self.channels = tuple(Channel(self, index) for index in range(3))

    @property
    def id(self):
        return self._id

    @property
    def is_open(self):
        return self._open

    def channel(self, index):
        """Channel `index` (0 to 2); another index fails at its first call."""
        return Channel(self, index)

    def close(self):
        """Closes the unit; later calls raise NotOpenError. Safe to repeat."""
        if self._open:
            self._open = False
            self._lib.Nuvari_Device_Close(self._id)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        if getattr(self, "_open", False):
            self.close()

    def __repr__(self):
        state = "open" if self._open else "closed"
        return f"<nuvari.Unit {self._id} {state}>"

    def _command(self, call, name, channel, *args):
        """Calls `name` for `channel`; `call` names it in errors as the caller wrote it."""
        if not self._open:
            # Never pass the ID on: another Unit may hold it by now.
            raise NotOpenError(call)
        channel = _fits(channel, 0, 255, "channel", ParamOutOfRangeError, call)
        _check(call, getattr(self._lib, name)(self._id, channel, *args))


class Channel:
    """Channel `index` of a unit: the seven command functions."""

    def __init__(self, unit, index):
        self.unit = unit
        self.index = index

    def __repr__(self):
        return f"<nuvari.Channel {self.index} of unit {self.unit.id}>"

    def _call(self, name, shown, *args):
        self.unit._command(self._call_string(name, *shown), name, self.index, *args)

    def _call_string(self, name, *shown):
        return f"{name}({', '.join(repr(a) for a in (self.unit.id, self.index) + shown)})"

    def set_cycle(self, cycle):
        """Sets the cycle, 1 to 65536."""
        call = self._call_string("Nuvari_Cycle_Set", cycle)
        _fits(cycle, -2**31, 2**31 - 1, "cycle", ParamOutOfRangeError, call)
        self._call("Nuvari_Cycle_Set", (cycle,), cycle)

    def start(self, mode):
        """Sends the mode (0 to 2), then starts the channel."""
        call = self._call_string("Nuvari_Counter_Start", mode)
        _fits(mode, 0, 255, "mode", ParamOutOfRangeError, call)
        self._call("Nuvari_Counter_Start", (mode,), mode)

    def stop(self):
        self._call("Nuvari_Counter_Stop", ())

    def status(self):
        """The channel's status bit, 0 or 1."""
        status = ctypes.c_uint8()
        self._call("Nuvari_Status_Read", (), ctypes.byref(status))
        return status.value

    def read(self):
        """The two current values, as Reading(first, second)."""
        first, second = ctypes.c_int32(), ctypes.c_int32()
        self._call("Nuvari_Counter_Read", (), ctypes.byref(first), ctypes.byref(second))
        return Reading(first.value, second.value)

    def fifo_count(self):
        """Entries the FIFO holds, 0 to 512."""
        count = ctypes.c_int16()
        self._call("Nuvari_Fifo_Cnt", (), ctypes.byref(count))
        return count.value

    def fifo_read(self, n=FIFO_MAX):
        """Reads up to n (1 to 512) entries; returns a list of Entry, oldest first,
        shorter than n when the FIFO held fewer."""
        call = self._call_string("Nuvari_Fifo_Read", n)
        # Checked here too: n sizes the buffers.
        _fits(n, 1, FIFO_MAX, "entry count", ParamOutOfRangeError, call)
        count = ctypes.c_int16(n)
        first = (ctypes.c_int32 * n)()
        second = (ctypes.c_int32 * n)()
        self._call("Nuvari_Fifo_Read", (n,), ctypes.byref(count), first, second)
        return [Entry(first[i], second[i]) for i in range(count.value)]
