"""Unit and Channel: the nine functions with Python's manners."""

from __future__ import annotations

import ctypes
import enum
import threading
import warnings
from typing import Any, List, NamedTuple, Optional, Sequence, Set, Tuple, Type

from . import _library
from ._limits import CHANNEL_MAX, CYCLE_MAX, CYCLE_MIN, DEVICE_ID_MAX, FIFO_READ_MAX, MODE_MAX
from .errors import (AlreadyOpenError, DeviceNotFoundError, IdOutOfRangeError, NotOpenError,
                     NuvariError, OpenFailedError, ParamOutOfRangeError, TransferFailedError,
                     error_for)

FIFO_MAX = FIFO_READ_MAX
"""The most entries one FIFO read delivers (kept under its earlier name)."""


class Reading(NamedTuple):
    """A channel's two current values, each 0 to 65535."""

    first: int
    second: int


class Entry(NamedTuple):
    """One FIFO entry: its two values, each 0 to 65535."""

    first: int
    second: int


class Mode(enum.IntEnum):
    """The three modes a channel starts in. The unit gives them their meaning;
    the names say what the simulated units do in each."""

    FREE_COUNTING = 0
    """Counts pulses from the start; the FIFO is left alone."""
    PERIODIC_SAMPLING = 1
    """Every cycle, one entry (pulses in the period, sample number) into the FIFO."""
    SINGLE_CYCLE = 2
    """Counts for one cycle, stores one entry and stops."""


_lib: Any = None
_lib_lock = threading.Lock()


def library() -> Any:
    """The loaded native library (loaded on first use)."""
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _library.load()
        return _lib


def _call_text(function: str, device_id: Any, arguments: Sequence[Tuple[str, Any]]) -> str:
    shown = ", ".join([f"unit {device_id!r}"] + [f"{name} {value!r}" for name, value in arguments])
    return f"{function}({shown})"


def _checked(value: Any, name: str, low: int, high: int, error: Type[NuvariError], call: str,
             device_id: Any) -> int:
    """`value` if it is an int from low to high; else the error naming it. Checked
    here, before ctypes would wrap a value too wide for its C type around."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{call}: {name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise error(call, device_id, f"{name} {value} is out of range {low} to {high}")
    return value


def units() -> List[int]:
    """The device IDs of the units that answer, lowest first, each found as the
    tool finds them: opened and closed again. A unit this process holds open
    counts; one that answers but cannot be opened (held by another program)
    does not. Raises TooManyDevicesError when more than four are plugged in."""
    lib = library()
    found = []
    for device_id in range(DEVICE_ID_MAX + 1):
        code = lib.Nuvari_Device_Open(device_id)
        if code == 0:
            lib.Nuvari_Device_Close(device_id)
            found.append(device_id)
        elif code == AlreadyOpenError.code:
            found.append(device_id)
        elif code not in (DeviceNotFoundError.code, OpenFailedError.code):
            raise error_for(_call_text("Nuvari_Device_Open", device_id, ()), code, device_id)
    return found


class Unit:
    """One open unit, opened by the device ID it reports (0 to 3).

    Use it as a context manager, or call close(); a Unit that is collected
    while open closes too. Closing stops the channels this Unit started
    (Channel.start) and did not stop, so that none is left running on the
    unit; a channel someone else started (another program, an acquisition)
    is left as it is. Calls on different units may run on different threads
    at the same time; calls on one unit are serialised by the library.
    """

    def __init__(self, device_id: int) -> None:
        self._open = False
        call = _call_text("Nuvari_Device_Open", device_id, ())
        self._id = _checked(device_id, "device ID", 0, DEVICE_ID_MAX, IdOutOfRangeError, call,
                            device_id)
        self._lib = library()
        code = self._lib.Nuvari_Device_Open(self._id)
        if code != 0:
            raise error_for(call, code, self._id)
        self._open = True
        self._started: Set[int] = set()  # channels started here and not stopped since
        self.channels: Tuple[Channel, ...] = tuple(Channel(self, i) for i in range(CHANNEL_MAX + 1))
        """The unit's three channels, by index."""

    @property
    def id(self) -> int:
        """The device ID the unit was opened by."""
        return self._id

    @property
    def is_open(self) -> bool:
        """Whether the unit is still open (close() not yet called)."""
        return self._open

    def channel(self, index: int) -> "Channel":
        """Channel `index` (0 to 2); another index fails at its first call."""
        return Channel(self, index)

    def close(self) -> None:
        """Stops the channels this Unit started and did not stop, then closes
        the unit; later calls raise NotOpenError. Safe to repeat. The unit is
        closed even when a stop fails: the first failure is raised then, its
        message naming the channels that may still run."""
        if not self._open:
            return
        failures = []
        for index in sorted(self._started):
            code = self._lib.Nuvari_Counter_Stop(self._id, index)
            if code != 0:
                failures.append((index, code))
        self._started.clear()
        self._open = False
        self._lib.Nuvari_Device_Close(self._id)
        if failures:
            left = ", ".join(str(index) for index, _ in failures)
            call = _call_text("Nuvari_Counter_Stop", self._id, (("channel", failures[0][0]),))
            error = error_for(call, failures[0][1], self._id)
            error.args = (f"{error}; the unit was closed with channel(s) {left} perhaps still "
                          f"running",)
            raise error

    def __enter__(self) -> "Unit":
        return self

    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> None:
        if exc_type is None:
            self.close()
            return
        # The block's own exception goes on; a failed stop is said beside it.
        try:
            self.close()
        except NuvariError as error:
            warnings.warn(str(error), RuntimeWarning, stacklevel=2)

    def __del__(self) -> None:
        if getattr(self, "_open", False):
            try:
                self.close()
            except NuvariError as error:
                warnings.warn(str(error), RuntimeWarning, stacklevel=2)

    def __repr__(self) -> str:
        state = "open" if self._open else "closed"
        return f"<nuvari.Unit {self._id} {state}>"


class Channel:
    """Channel `index` of a unit: the seven command functions."""

    def __init__(self, unit: Unit, index: int) -> None:
        self.unit = unit
        """The Unit the channel belongs to."""
        self.index = index
        """The channel's index, 0 to 2."""

    def __repr__(self) -> str:
        return f"<nuvari.Channel {self.index} of unit {self.unit.id}>"

    def _prepare(self, function: str, *arguments: Tuple[str, Any]) -> Tuple[str, int]:
        """The call's text and the checked channel; NotOpenError for a closed unit
        (its ID is never passed on: another Unit may hold it by now)."""
        call = _call_text(function, self.unit.id, (("channel", self.index),) + arguments)
        if not self.unit.is_open:
            raise NotOpenError(call, self.unit.id, "this Unit is closed")
        return call, _checked(self.index, "channel", 0, CHANNEL_MAX, ParamOutOfRangeError, call,
                              self.unit.id)

    def _run(self, call: str, function: str, *args: Any) -> None:
        code = getattr(self.unit._lib, function)(self.unit.id, *args)
        if code != 0:
            raise error_for(call, code, self.unit.id)

    def set_cycle(self, cycle: int) -> None:
        """Sets the cycle, 1 to 65536."""
        call, channel = self._prepare("Nuvari_Cycle_Set", ("cycle", cycle))
        cycle = _checked(cycle, "cycle", CYCLE_MIN, CYCLE_MAX, ParamOutOfRangeError, call,
                         self.unit.id)
        self._run(call, "Nuvari_Cycle_Set", channel, cycle)

    def start(self, mode: int) -> None:
        """Sends the mode (a Mode or 0 to 2), then starts the channel."""
        call, channel = self._prepare("Nuvari_Counter_Start", ("mode", mode))
        mode = _checked(int(mode) if isinstance(mode, Mode) else mode, "mode", 0, MODE_MAX,
                        ParamOutOfRangeError, call, self.unit.id)
        self._run(call, "Nuvari_Counter_Start", channel, mode)
        self.unit._started.add(channel)

    def stop(self) -> None:
        """Stops the channel."""
        call, channel = self._prepare("Nuvari_Counter_Stop")
        self._run(call, "Nuvari_Counter_Stop", channel)
        self.unit._started.discard(channel)

    def status(self) -> bool:
        """The channel's status bit."""
        call, channel = self._prepare("Nuvari_Status_Read")
        status = ctypes.c_uint8()
        self._run(call, "Nuvari_Status_Read", channel, ctypes.byref(status))
        return status.value != 0

    def read(self) -> Reading:
        """The two current values, as Reading(first, second)."""
        call, channel = self._prepare("Nuvari_Counter_Read")
        first, second = ctypes.c_int32(), ctypes.c_int32()
        self._run(call, "Nuvari_Counter_Read", channel, ctypes.byref(first), ctypes.byref(second))
        return Reading(first.value, second.value)

    def fifo_count(self) -> int:
        """Entries the FIFO holds, 0 to 512."""
        call, channel = self._prepare("Nuvari_Fifo_Cnt")
        count = ctypes.c_int16()
        self._run(call, "Nuvari_Fifo_Cnt", channel, ctypes.byref(count))
        return count.value

    def _fifo_into(self, n: int, first: Any, second: Any) -> Tuple[str, int, int]:
        """Reads up to n entries into the two int32 buffers. Returns the call's
        text, the status and the number of entries the buffers now hold."""
        call, channel = self._prepare("Nuvari_Fifo_Read", ("count", n))
        # Checked here too: n sizes the buffers.
        n = _checked(n, "count", 1, FIFO_READ_MAX, ParamOutOfRangeError, call, self.unit.id)
        count = ctypes.c_int16(n)
        code = self.unit._lib.Nuvari_Fifo_Read(self.unit.id, channel, ctypes.byref(count),
                                                first(n), second(n))
        if code == 0:
            return call, code, count.value
        if code == TransferFailedError.code:
            # A failed count query leaves the count as asked, with nothing stored;
            # a failed chunk stores fewer than asked and says how many.
            return call, code, count.value if count.value < n else 0
        raise error_for(call, code, self.unit.id)

    def fifo_read(self, n: int = FIFO_READ_MAX) -> List[Entry]:
        """Reads up to n (1 to 512) entries; returns them as Entry, oldest first,
        fewer than n when the FIFO held fewer. On TransferFailedError, the
        error's ``entries`` are those that arrived."""
        buffers: List[Any] = []

        def buffer(size: int) -> Any:
            buffers.append((ctypes.c_int32 * size)())
            return buffers[-1]

        call, code, delivered = self._fifo_into(n, buffer, buffer)
        entries = [Entry(f, s) for f, s in zip(buffers[0][:delivered], buffers[1][:delivered])]
        if code != 0:
            raise TransferFailedError(call, self.unit.id, entries=entries)
        return entries

    def fifo_read_arrays(self, n: int = FIFO_READ_MAX) -> Tuple[Any, Any]:
        """As fifo_read, but returns two NumPy int32 arrays (first values,
        second values), read straight into them. Needs NumPy (an optional
        dependency: Debian's python3-numpy, or `pip install numpy`)."""
        try:
            import numpy
        except ImportError as error:
            raise ImportError("fifo_read_arrays needs NumPy (Debian: python3-numpy); "
                              "fifo_read returns the same entries without it") from error
        arrays: List[Any] = []

        def buffer(size: int) -> Any:
            arrays.append(numpy.empty(size, dtype=numpy.int32))
            return arrays[-1].ctypes.data_as(ctypes.POINTER(ctypes.c_int32))

        call, code, delivered = self._fifo_into(n, buffer, buffer)
        result = (arrays[0][:delivered], arrays[1][:delivered])
        if code != 0:
            raise TransferFailedError(call, self.unit.id, entries=result)
        return result
