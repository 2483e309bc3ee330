"""One exception class per NUVARI status code, all under NuvariError.

The texts are those of the library's status table (nuvari_status.h), and
those of the acquisition library's own codes (nuvari_acquire.h); the suite
checks that they say the same."""

from __future__ import annotations

from typing import Any, Dict, Optional, Type

from ._limits import (CHANNEL_MAX, CYCLE_MAX, CYCLE_MIN, DEVICE_ID_MAX, FIFO_READ_MAX, MODE_MAX,
                      TRANSFER_TIMEOUT_MS)

_RANGES = (f"channels are 0 to {CHANNEL_MAX}, modes 0 to {MODE_MAX}, cycles {CYCLE_MIN} to "
           f"{CYCLE_MAX}, FIFO counts 1 to {FIFO_READ_MAX}")

# code: (name, meaning, remedy); "{id}" is where the call's device ID goes.
TEXTS: Dict[int, "tuple[str, str, str]"] = {
    0: ("Ok", "done", ""),
    1: ("IdOutOfRange", f"device ID {{id}} is out of range: units have IDs 0 to {DEVICE_ID_MAX}",
        "pass the ID the unit reports"),
    3: ("AlreadyOpen", "unit {id} is already open in this process",
        "close it before opening it again"),
    4: ("TooManyDevices", "more than four units are plugged in",
        "unplug the ones you do not need and try again"),
    5: ("OpenFailed", "unit {id} answered but could not be opened",
        "another program may be using it, or it is not bound to WinUSB: close that program or "
        "replug the unit, then try again"),
    6: ("DeviceNotFound", "no unit answers with ID {id}",
        "check that it is plugged in and not open in another program"),
    7: ("NotOpen", "unit {id} is not open", "open it first"),
    8: ("ParamOutOfRange", "a value is out of range for unit {id}", _RANGES + "; nothing was sent"),
    9: ("TransferFailed",
        f"a transfer to or from unit {{id}} failed or timed out (bound: {TRANSFER_TIMEOUT_MS} ms)",
        "the unit stays open: check the cable, replug the unit and try again"),
}


# The acquisition library's own codes, beside those of the nine functions.
ACQUIRE_TEXTS: Dict[int, "tuple[str, str, str]"] = {
    20: ("AcquireRunning", "the acquisition has started: its settings can no longer change",
         "set them before it starts"),
    21: ("AcquireEnded", "the acquisition has ended", "make a new one"),
    22: ("AcquireChannelTaken", "unit {id}'s channel is in the acquisition already",
         "remove it first to add it again"),
    23: ("AcquireChannelUnknown", "unit {id}'s channel is not in the acquisition",
         "remove only a channel that was added"),
    24: ("AcquireNoMemory", "a buffer of the acquisition could not be made",
         "ask for smaller buffers"),
}


def text_fill(text: str, device_id: Optional[int]) -> str:
    """`text` with the device ID put where "{id}" stands."""
    return text.replace("{id}", str(device_id))


class NuvariError(Exception):
    """A NUVARI call returned a status other than Ok.

    ``code`` is the status code, ``call`` the call as it was made (e.g.
    ``"Nuvari_Cycle_Set(unit 0, channel 1, cycle 0)"``) and ``device_id`` its
    unit. The message names the call, the status and, for an argument refused
    before the call, that argument: ``channel 3 is out of range 0 to 2``.
    """

    code: Optional[int] = None
    name = "unknown status"

    def __init__(self, call: str, device_id: Optional[int] = None, detail: Optional[str] = None,
                 code: Optional[int] = None) -> None:
        if code is not None:
            self.code = code
        self.call = call
        self.device_id = device_id
        self.detail = detail
        super().__init__(self._message())

    def _message(self) -> str:
        texts = None if self.code is None else TEXTS.get(self.code, ACQUIRE_TEXTS.get(self.code))
        if texts is None:
            return f"{self.call}: status {self.code}, which this binding does not know"
        name, meaning, remedy = texts
        head = f"{self.call}: {name} ({self.code}): "
        if self.detail is not None:
            return head + self.detail
        return head + text_fill(meaning, self.device_id) + (f"; {remedy}" if remedy else "")


class IdOutOfRangeError(NuvariError, ValueError):
    """Status 1: the device ID is not 0 to 3."""

    code = 1
    name = "IdOutOfRange"


class AlreadyOpenError(NuvariError):
    """Status 3: the unit with this ID is open already in this process."""

    code = 3
    name = "AlreadyOpen"


class TooManyDevicesError(NuvariError):
    """Status 4: more than four unit interfaces are present."""

    code = 4
    name = "TooManyDevices"


class OpenFailedError(NuvariError):
    """Status 5: the unit answered but could not be opened."""

    code = 5
    name = "OpenFailed"


class DeviceNotFoundError(NuvariError):
    """Status 6: no present unit that is not open already reports this ID."""

    code = 6
    name = "DeviceNotFound"


class NotOpenError(NuvariError):
    """Status 7: the unit is not open (or this Unit was closed)."""

    code = 7
    name = "NotOpen"


class ParamOutOfRangeError(NuvariError, ValueError):
    """Status 8: a channel, mode, cycle or FIFO count is out of range; nothing was sent."""

    code = 8
    name = "ParamOutOfRange"


class TransferFailedError(NuvariError):
    """Status 9: a transfer to or from the unit failed or timed out.

    The unit stays open. After a failed FIFO read, ``entries`` holds the
    entries that arrived before the failure, in the form the read returns
    them (a list of Entry, or two NumPy arrays); for other calls it is empty.
    """

    code = 9
    name = "TransferFailed"

    def __init__(self, call: str, device_id: Optional[int] = None, detail: Optional[str] = None,
                 code: Optional[int] = None, entries: Any = ()) -> None:
        super().__init__(call, device_id, detail)
        self.entries = entries


class AcquisitionError(NuvariError):
    """A status of the acquisition library's own (20 and up)."""


class AcquireRunningError(AcquisitionError):
    """Status 20: a setting that cannot change once the acquisition started."""

    code = 20
    name = "AcquireRunning"


class AcquireEndedError(AcquisitionError):
    """Status 21: the acquisition has ended; it takes no channels and cannot start again."""

    code = 21
    name = "AcquireEnded"


class AcquireChannelTakenError(AcquisitionError):
    """Status 22: the unit's channel is in the acquisition already."""

    code = 22
    name = "AcquireChannelTaken"


class AcquireChannelUnknownError(AcquisitionError):
    """Status 23: the unit's channel is not in the acquisition."""

    code = 23
    name = "AcquireChannelUnknown"


class AcquireNoMemoryError(AcquisitionError, MemoryError):
    """Status 24: a buffer of the acquisition could not be made."""

    code = 24
    name = "AcquireNoMemory"


_CLASSES: Dict[int, Type[NuvariError]] = {
    1: IdOutOfRangeError, 3: AlreadyOpenError, 4: TooManyDevicesError, 5: OpenFailedError,
    6: DeviceNotFoundError, 7: NotOpenError, 8: ParamOutOfRangeError, 9: TransferFailedError,
    20: AcquireRunningError, 21: AcquireEndedError, 22: AcquireChannelTakenError,
    23: AcquireChannelUnknownError, 24: AcquireNoMemoryError}


def error_for(call: str, code: int, device_id: Optional[int] = None) -> NuvariError:
    """The exception for ``code`` (a plain NuvariError for an unknown one)."""
    cls = _CLASSES.get(code)
    return cls(call, device_id) if cls is not None else NuvariError(call, device_id, code=code)
