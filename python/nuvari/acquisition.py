"""Acquisition: channels of up to four units recorded by the acquisition
library on threads of its own, delivered as one stream of blocks and events.

    with nuvari.acquire([(0, 0, nuvari.Mode.PERIODIC_SAMPLING, 10), (1, 1, 0)],
                        duration=3, time_base=0.001) as acq:
        for item in acq:
            if isinstance(item, nuvari.Event):
                print(item)              # in order with the data
            else:
                print(len(item), "entries, first values", item["first"])

A block is the entries between two events: a NumPy structured array of
BLOCK_DTYPE when NumPy is there, else a list of Sample tuples. Leaving the
block, close(), garbage collection or an exception stops every channel the
acquisition started and closes the units it opened.
"""

from __future__ import annotations

import ctypes
import dataclasses
import enum
import threading
from typing import (Any, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union)

from . import _library
from .errors import NuvariError, error_for
from .unit import library

TIME_UNKNOWN = -(2 ** 63)
"""The sample time of an entry when the acquisition has no time base."""
BUFFER_DEFAULT = 1 << 16
"""Records the acquisition holds for this reader by default (NUVARI_ACQUIRE_CONSUMER_MIN
to NUVARI_ACQUIRE_CONSUMER_MAX: 16 to 16777216)."""
BLOCK_MAX_DEFAULT = 4096
"""Records one pull takes at most by default."""
_WAIT_MS = 100  # a pull's wait: short enough for Ctrl-C to be seen between pulls
_ENDED = 21  # AcquireEnded: the End record was delivered, nothing follows

SAMPLE_FIELDS = ("unit", "channel", "mode", "first", "second", "sample_index", "mono_ns",
                 "utc_ns", "sample_ns")
"""The fields of an entry, in the order of Sample and of BLOCK_DTYPE."""


class Sample(NamedTuple):
    """One entry, as a block without NumPy holds it."""

    unit: int
    channel: int
    mode: int
    first: int
    """The first value, 0 to 65535."""
    second: int
    """The second value, 0 to 65535 (in mode 1 the unit's sample number)."""
    sample_index: int
    """The sample index: the unit's number unwrapped into 64 bits across wraps and
    restarts; -1 in mode 0, which numbers nothing."""
    mono_ns: int
    """Host time on the acquisition's monotonic clock, ns."""
    utc_ns: int
    """Host time, ns since 1970-01-01 UTC."""
    sample_ns: int
    """Sample time on the monotonic clock, ns; TIME_UNKNOWN without a time base."""


class EventKind(enum.IntEnum):
    """What an event says (the record kinds of nuvari_acquire.h other than entries)."""

    FIFO_FULL = 1
    """A read found the FIFO full: the unit may have lost entries. count: what it delivered."""
    SAMPLES_MISSING = 2
    """count sample numbers never arrived, from index on."""
    UNIT_FAILED = 3
    """A call on the unit failed: call, status."""
    UNIT_UNPLUGGED = 4
    """The unit no longer answers nor opens; it is looked for again."""
    UNIT_BACK = 5
    """The unit answers again, its channels restarted; count: the gap in ns."""
    UNIT_LOST = 6
    """The unit was given up (the retry limit passed)."""
    CHANNEL_STARTED = 7
    """A channel was started; count: its cycle."""
    CHANNEL_ENDED = 8
    """A channel stopped by itself (mode 2 after its cycle)."""
    CHANNEL_STOPPED = 9
    """The acquisition stopped a channel it had started."""
    CHANNEL_LEFT_RUNNING = 10
    """The acquisition could not stop a channel it had started: status."""
    DROPPED = 11
    """This reader fell behind: count entries and index events were dropped here."""
    END = 12
    """The acquisition ended: status is the EndReason, count the channels left running."""


class EndReason(enum.IntEnum):
    """Why an acquisition ended."""

    ASKED = 0
    DURATION = 1
    CHANNELS_ENDED = 2
    UNITS_LOST = 3
    START_FAILED = 4
    DESTROYED = 5


class Call(enum.IntEnum):
    """The call a UNIT_FAILED event names."""

    DEVICE_OPEN = 0
    CYCLE_SET = 1
    COUNTER_START = 2
    COUNTER_STOP = 3
    STATUS_READ = 4
    COUNTER_READ = 5
    FIFO_READ = 6


_FUNCTIONS = ("Nuvari_Device_Open", "Nuvari_Cycle_Set", "Nuvari_Counter_Start",
              "Nuvari_Counter_Stop", "Nuvari_Status_Read", "Nuvari_Counter_Read",
              "Nuvari_Fifo_Read")


@dataclasses.dataclass(frozen=True)
class Event:
    """One event of the stream. unit and channel are None where none is meant;
    the fields a kind does not use are 0 (index -1)."""

    kind: EventKind
    unit: Optional[int]
    channel: Optional[int]
    mode: int
    count: int
    index: int
    status: int
    """UNIT_FAILED, CHANNEL_LEFT_RUNNING: the status code; END: the EndReason."""
    call: Optional[Call]
    """UNIT_FAILED: the call that failed."""
    mono_ns: int
    utc_ns: int

    @property
    def call_text(self) -> str:
        """The failed call as an error names it, e.g. "Nuvari_Fifo_Read(unit 1, channel 0)"."""
        function = _FUNCTIONS[self.call] if self.call is not None else "acquisition"
        channel = "" if self.channel is None else f", channel {self.channel}"
        return f"{function}(unit {self.unit}{channel})"

    def __str__(self) -> str:
        where = "".join([f" unit {self.unit}" if self.unit is not None else "",
                         f" channel {self.channel}" if self.channel is not None else ""])
        text = self.kind.name.lower().replace("_", " ") + where
        kind = self.kind
        if kind == EventKind.UNIT_FAILED:
            text += f": {self.call_text} failed, {_status_name(self.status)}"
        elif kind == EventKind.CHANNEL_LEFT_RUNNING:
            text += f": stop failed, {_status_name(self.status)}"
        elif kind in (EventKind.SAMPLES_MISSING, EventKind.DROPPED, EventKind.FIFO_FULL):
            text += f": {self.count}"
        elif kind == EventKind.UNIT_BACK:
            text += f": after {self.count / 1e9:.3f} s"
        elif kind == EventKind.END:
            text += f": {EndReason(self.status).name.lower().replace('_', ' ')}, " \
                    f"{self.count} channels left running"
        return text


class ChannelSpec(NamedTuple):
    """A channel to record: unit (device ID 0 to 3), channel (0 to 2), mode (0 to
    2) and cycle (1 to 65536; mode 0 sets none)."""

    unit: int
    channel: int
    mode: int
    cycle: int = 1


Block = Any
"""A block of entries: a NumPy array of BLOCK_DTYPE, or a list of Sample."""
Item = Union[Block, Event]


def _status_name(status: int) -> str:
    name: bytes = acquire_library().Nuvari_Status_Name(status)
    return f"{name.decode()} ({status})"


_acquire_lib: Any = None
_acquire_lock = threading.Lock()


def acquire_library() -> Any:
    """The loaded acquisition library (loaded on first use, after library())."""
    global _acquire_lib
    core = library()
    with _acquire_lock:
        if _acquire_lib is None:
            _acquire_lib = _library.load_acquire(core._name)
        return _acquire_lib


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def _dtypes(numpy: Any) -> Tuple[Any, Any]:
    """The record's dtype (NuvariRecord byte for byte) and a block's."""
    record = numpy.dtype([("sample_index", "<i8"), ("count", "<i8"), ("mono_ns", "<i8"),
                          ("utc_ns", "<i8"), ("sample_ns", "<i8"), ("first", "<i4"),
                          ("second", "<i4"), ("unit", "<i2"), ("status", "<i2"),
                          ("channel", "u1"), ("kind", "u1"), ("mode", "u1"), ("call", "u1")])
    assert record.itemsize == ctypes.sizeof(_library.Record)
    block = numpy.dtype([(name, record.fields[name][0]) for name in SAMPLE_FIELDS])
    return record, block


def block_dtype() -> Any:
    """The NumPy dtype of a block: the fields of SAMPLE_FIELDS. Needs NumPy."""
    numpy = _numpy()
    if numpy is None:
        raise ImportError("block_dtype needs NumPy (Debian: python3-numpy)")
    return _dtypes(numpy)[1]


def _check(code: int, call: str, device_id: Optional[int] = None) -> None:
    if code != 0:
        raise error_for(call, code, device_id)


def _event(record: Any) -> Event:
    kind = EventKind(record.kind)
    unit = None if record.unit < 0 else int(record.unit)
    channel = None if record.channel == 255 else int(record.channel)
    call = Call(record.call) if kind == EventKind.UNIT_FAILED else None
    return Event(kind, unit, channel, int(record.mode), int(record.count),
                 int(record.sample_index),
                 int(record.status), call, int(record.mono_ns), int(record.utc_ns))


class Acquisition:
    """A running acquisition and this program's reader of it.

    Made and started by acquire(). Iterating it yields, in the order they
    happened, blocks of entries and Event objects, up to the END event; the
    iteration then raises the failure that ended the acquisition, if one did
    (all its units given up: the status of the unit's last failed call) or a
    channel it could not stop (the stop's status). close() (leaving the with
    block, or the object being collected) stops every channel it started,
    drains them and closes the units it opened; a unit this program holds open
    (a Unit) is used and left open. One thread at a time may iterate it.
    """

    def __init__(self, channels: Iterable[Union[ChannelSpec, Sequence[int]]], *,
                 time_base: Optional[float] = None, duration: Optional[float] = None,
                 poll_interval: Optional[float] = None, retry_interval: Optional[float] = None,
                 retry_limit: Optional[float] = None, buffer: int = BUFFER_DEFAULT,
                 block_max: int = BLOCK_MAX_DEFAULT, arrays: Optional[bool] = None) -> None:
        self._handle: Optional[int] = None
        self._lib = acquire_library()
        self._numpy = _numpy() if arrays is not False else None
        if arrays and self._numpy is None:
            raise ImportError("arrays=True needs NumPy (Debian: python3-numpy)")
        if isinstance(block_max, bool) or not isinstance(block_max, int) or block_max < 1:
            raise ValueError(f"block_max must be an int of at least 1, not {block_max!r}")
        self._consumer: Optional[int] = None
        self._failure: Optional[NuvariError] = None  # raised once END was handed over
        self._left_error: Optional[NuvariError] = None
        self._pending: List[Item] = []  # read at a failed start, handed over first
        self._last_failed: dict[Optional[int], Event] = {}
        self._ended = False
        self.end: Optional[Event] = None
        """The END event once it was read."""
        self.left_running = 0
        """Channels the acquisition could not stop (known once it ended)."""
        handle = ctypes.c_void_p()
        _check(self._lib.Nuvari_Acquisition_Create(ctypes.byref(handle)),
               "Nuvari_Acquisition_Create")
        self._handle = handle.value
        try:
            self._configure(time_base, duration, poll_interval, retry_interval, retry_limit)
            for spec in channels:
                self.add(*spec, _before_start=True)
            consumer = ctypes.c_void_p()
            _check(self._lib.Nuvari_Consumer_Create(self._handle, _count(buffer, "buffer"),
                                                    ctypes.byref(consumer)),
                   f"Nuvari_Consumer_Create(capacity {buffer})")
            self._consumer = consumer.value
            self._pull_buffers(block_max)
        except BaseException:
            self.close()
            raise

    def _configure(self, time_base: Optional[float], duration: Optional[float],
                   poll_interval: Optional[float], retry_interval: Optional[float],
                   retry_limit: Optional[float]) -> None:
        lib, handle = self._lib, self._handle
        if time_base is not None:
            _check(lib.Nuvari_Acquisition_TimeBase_Set(handle, float(time_base)),
                   f"Nuvari_Acquisition_TimeBase_Set({time_base!r} s)")
        if duration is not None:
            _check(lib.Nuvari_Acquisition_Duration_Set(handle, _ms(duration, "duration")),
                   f"Nuvari_Acquisition_Duration_Set({duration!r} s)")
        if poll_interval is not None:
            _check(lib.Nuvari_Acquisition_Poll_Set(handle, _ms(poll_interval, "poll_interval")),
                   f"Nuvari_Acquisition_Poll_Set({poll_interval!r} s)")
        if retry_interval is not None or retry_limit is not None:
            interval = _ms(0.5 if retry_interval is None else retry_interval, "retry_interval")
            limit = _ms(0 if retry_limit is None else retry_limit, "retry_limit")
            _check(lib.Nuvari_Acquisition_Retry_Set(handle, interval, limit),
                   f"Nuvari_Acquisition_Retry_Set({retry_interval!r} s, {retry_limit!r} s)")

    def _pull_buffers(self, block_max: int) -> None:
        self._capacity = block_max
        self._count = ctypes.c_uint32()
        if self._numpy is not None:
            record, self._block_dtype = _dtypes(self._numpy)
            self._records = self._numpy.zeros(block_max, dtype=record)
            self._pointer = ctypes.cast(self._records.ctypes.data,
                                        ctypes.POINTER(_library.Record))
        else:
            self._records = (_library.Record * block_max)()
            self._pointer = ctypes.cast(self._records, ctypes.POINTER(_library.Record))

    def start(self) -> None:
        """Opens the units, sets the cycles and starts the channels (acquire()
        does this). A failure raises its status's error; the acquisition has
        then ended, and its events (the failure, END) are still read."""
        code = self._lib.Nuvari_Acquisition_Start(self._live())
        if code != 0:
            failed = self._start_failure()
            raise error_for(failed.call_text if failed else "Nuvari_Acquisition_Start", code,
                            failed.unit if failed else None)

    def _start_failure(self) -> Optional[Event]:
        """The UNIT_FAILED event of a failed start, leaving every item to be iterated."""
        items = self._pull(0)
        self._pending = items
        failed = [item for item in items
                  if isinstance(item, Event) and item.kind == EventKind.UNIT_FAILED]
        return failed[-1] if failed else None

    def add(self, unit: int, channel: int, mode: int, cycle: int = 1, *,
            _before_start: bool = False) -> None:
        """Adds a channel; while running it is started before this returns."""
        call = f"Nuvari_Acquisition_Channel_Add(unit {unit!r}, channel {channel!r}, " \
               f"mode {mode!r}, cycle {cycle!r})"
        for name, value in (("unit", unit), ("channel", channel), ("mode", mode),
                            ("cycle", cycle)):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{call}: {name} must be an int, not {type(value).__name__}")
        if not -2 ** 15 <= unit < 2 ** 15:
            raise error_for(call, 1, unit)
        if not (0 <= channel <= 255 and 0 <= mode <= 255 and -2 ** 31 <= cycle < 2 ** 31):
            raise error_for(call, 8, unit)
        _check(self._lib.Nuvari_Acquisition_Channel_Add(self._live(), unit, channel, mode,
                                                        cycle), call, unit)

    def remove(self, unit: int, channel: int) -> None:
        """Takes a channel out; while running it is stopped and drained first."""
        call = f"Nuvari_Acquisition_Channel_Remove(unit {unit!r}, channel {channel!r})"
        if not (isinstance(unit, int) and -2 ** 15 <= unit < 2 ** 15):
            raise error_for(call, 1, unit if isinstance(unit, int) else None)
        if not (isinstance(channel, int) and 0 <= channel <= 255):
            raise error_for(call, 8, unit)
        _check(self._lib.Nuvari_Acquisition_Channel_Remove(self._live(), unit, channel), call,
               unit)

    def stop(self) -> int:
        """Ends the acquisition and returns when every channel it started is
        stopped and drained; what is left to read ends with END. Returns the
        number of channels it could not stop."""
        left = ctypes.c_int32()
        self._lib.Nuvari_Acquisition_Stop(self._live(), ctypes.byref(left))
        self.left_running = left.value
        return left.value

    def totals(self) -> Tuple[int, int]:
        """Entries delivered to this reader so far, and entries dropped for it (not
        after close())."""
        self._live()
        delivered, dropped = ctypes.c_uint64(), ctypes.c_uint64()
        self._lib.Nuvari_Consumer_Totals_Get(self._consumer, ctypes.byref(delivered),
                                             ctypes.byref(dropped))
        return delivered.value, dropped.value

    def close(self) -> int:
        """Stops what the acquisition started (if it still runs) and frees it.
        Safe to repeat. Returns the channels it could not stop."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self.left_running = int(self._lib.Nuvari_Acquisition_Destroy(handle))
        return self.left_running

    def read(self, timeout: float = 0.1) -> List[Item]:
        """What there is now, as blocks and events (waiting up to timeout s for
        the first record); [] once the acquisition ended and all was read.
        Raises the failure that ended the acquisition, after its END."""
        if self._pending:
            items, self._pending = self._pending, []
            return items
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure
        if self._ended:
            return []
        return self._pull(_ms(timeout, "timeout"))

    def __iter__(self) -> Iterator[Item]:
        while True:
            items = self.read(_WAIT_MS / 1000)
            if not items and self._ended and self._failure is None and not self._pending:
                return
            yield from items

    def _pull(self, wait_ms: int) -> List[Item]:
        self._live()  # a closed acquisition's consumer is freed with it
        code = self._lib.Nuvari_Consumer_Pull(self._consumer, self._pointer, self._capacity,
                                              ctypes.byref(self._count), wait_ms)
        if code == _ENDED:
            self._ended = True
            return []
        _check(code, "Nuvari_Consumer_Pull")
        return self._items(self._count.value)

    def _items(self, n: int) -> List[Item]:
        """The n records pulled, as blocks between events."""
        if n == 0:
            return []
        numpy = self._numpy
        items: List[Item] = []
        if numpy is not None:
            records = self._records[:n]
            events = numpy.flatnonzero(records["kind"]).tolist()
        else:
            records = self._records
            events = [i for i in range(n) if records[i].kind != 0]
        begin = 0
        for at in events + [n]:
            if at > begin:
                items.append(self._block(records, begin, at))
            if at < n:
                items.append(self._note(_event(self._records[at]) if numpy is None
                                        else _event(_library.Record.from_buffer_copy(
                                            records[at].tobytes()))))
            begin = at + 1
        return items

    def _block(self, records: Any, begin: int, end: int) -> Block:
        if self._numpy is None:
            return [Sample(r.unit, r.channel, r.mode, r.first, r.second, r.sample_index, r.mono_ns,
                           r.utc_ns, r.sample_ns) for r in records[begin:end]]
        block = self._numpy.empty(end - begin, dtype=self._block_dtype)
        part = records[begin:end]
        for name in SAMPLE_FIELDS:
            block[name] = part[name]
        return block

    def _note(self, event: Event) -> Event:
        """Keeps what a failure needs: the last failed call of each unit, and at
        the end the failure to raise after END."""
        if event.kind == EventKind.UNIT_FAILED:
            self._last_failed[event.unit] = event
        elif event.kind == EventKind.CHANNEL_LEFT_RUNNING and self._failure is None:
            error = error_for(f"Nuvari_Counter_Stop(unit {event.unit}, channel {event.channel})",
                              event.status, event.unit)
            error.args = (f"{error}; the acquisition left this channel perhaps running",)
            self._left_error = error
        elif event.kind == EventKind.END:
            self.end = event
            self.left_running = event.count
            if event.status == EndReason.UNITS_LOST:
                lost = [e for e in self._last_failed.values() if e.unit is not None]
                failed = lost[-1] if lost else None
                status = failed.status if failed else 6
                error = error_for(failed.call_text if failed else "acquisition", status,
                                  failed.unit if failed else None)
                error.args = (f"{error}; the unit was given up and the acquisition ended",)
                self._failure = error
            elif event.count > 0:
                self._failure = self._left_error
        return event

    def _live(self) -> Optional[int]:
        if self._handle is None:
            raise error_for("acquisition", _ENDED, None)
        return self._handle

    def __enter__(self) -> "Acquisition":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "ended" if self._ended else "running"
        return f"<nuvari.Acquisition {state}>"


def _ms(seconds: float, name: str) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or \
            not 0 <= seconds * 1000 < 2 ** 32:
        raise ValueError(f"{name} must be a number of seconds from 0, not {seconds!r}")
    return int(round(seconds * 1000))


def _count(value: int, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 2 ** 32:
        raise ValueError(f"{name} must be a count of records, not {value!r}")
    return value


def acquire(channels: Iterable[Union[ChannelSpec, Sequence[int]]], *,
            time_base: Optional[float] = None, duration: Optional[float] = None,
            poll_interval: Optional[float] = None, retry_interval: Optional[float] = None,
            retry_limit: Optional[float] = None, buffer: int = BUFFER_DEFAULT,
            block_max: int = BLOCK_MAX_DEFAULT, arrays: Optional[bool] = None) -> Acquisition:
    """Records `channels` (ChannelSpec, or (unit, channel, mode[, cycle]) tuples)
    and returns the started Acquisition, to use in a with statement.

    time_base: seconds of one cycle step of the units (the simulated units':
    0.001); without it entries carry no sample time. duration: seconds to run
    (None: until stopped). poll_interval: how often mode 0 channels are read
    (default 0.01 s). retry_interval, retry_limit: how often an unplugged
    unit is looked for (default 0.5 s) and for how long (None: as long as it
    runs). buffer: records held for this reader; what does not fit is dropped
    and said by a DROPPED event. block_max: records one pull takes at most.
    arrays: blocks as NumPy arrays (None: when NumPy is there).

    Bad settings raise their status's error (ParamOutOfRangeError, ...) and
    start nothing; a failed start raises the failed call's status's error.
    """
    acquisition = Acquisition(channels, time_base=time_base, duration=duration,
                              poll_interval=poll_interval, retry_interval=retry_interval,
                              retry_limit=retry_limit, buffer=buffer, block_max=block_max,
                              arrays=arrays)
    try:
        acquisition.start()
    except BaseException:
        acquisition.close()
        raise
    return acquisition


def samples(block: Block) -> Iterator[Sample]:
    """The entries of a block, in either form, as Sample tuples."""
    if isinstance(block, list):
        yield from block
    else:
        for row in block.tolist():
            yield Sample(*row)


def to_pandas(items: Iterable[Item]) -> Any:
    """The entries of `items` (an Acquisition, read to its end, or the blocks
    and events of one) as a pandas DataFrame with the columns of SAMPLE_FIELDS
    and "utc" (the host time as a UTC timestamp); events are left out.
    sample_ns is NA where the sample time is unknown. Needs pandas."""
    import importlib
    try:
        pandas = importlib.import_module("pandas")
    except ImportError as error:
        raise ImportError("to_pandas needs pandas (Debian: python3-pandas)") from error
    numpy = _numpy()
    blocks = [item for item in items if not isinstance(item, Event)]
    if numpy is not None:
        arrays = [block if isinstance(block, numpy.ndarray)
                  else numpy.array([tuple(s) for s in block], dtype=block_dtype())
                  for block in blocks]
        table = numpy.concatenate(arrays) if arrays else numpy.empty(0, dtype=block_dtype())
        frame = pandas.DataFrame({name: table[name] for name in SAMPLE_FIELDS})
    else:
        frame = pandas.DataFrame([s for block in blocks for s in block],
                                 columns=list(SAMPLE_FIELDS))
    frame["sample_ns"] = frame["sample_ns"].astype("Int64").mask(
        frame["sample_ns"] == TIME_UNKNOWN)
    frame["utc"] = pandas.to_datetime(frame["utc_ns"], unit="ns", utc=True)
    return frame
