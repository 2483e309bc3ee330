"""One exception class per NUVARI status code, all under NuvariError."""

_DESCRIPTIONS = {
    1: "the device ID is not 0 to 3",
    3: "the unit with this ID is open already; use that Unit or close it first",
    4: "more than four units are connected; unplug the extra ones",
    5: "the unit answered but could not be opened; another program may hold it, "
       "or its driver is not WinUSB",
    6: "no connected unit that is not open already reports this ID",
    7: "the unit is not open",
    8: "channel (0-2), mode (0-2), cycle (1-65536) or FIFO count (1-512) is out of range",
    9: "a transfer to or from the unit failed or timed out after 1000 ms; the unit "
       "stays open: check its cable and retry",
}


class NuvariError(Exception):
    """A NUVARI call returned a status other than Ok.

    ``code`` is the status code and ``call`` the call that returned it.
    """

    code = None

    def __init__(self, call, code=None):
        if code is not None:
            self.code = code
        self.call = call
        name = _NAMES.get(self.code, "unknown status")
        description = _DESCRIPTIONS.get(self.code, "a status this binding does not know")
        super().__init__(f"{call}: {name} ({self.code}): {description}")


class IdOutOfRangeError(NuvariError):
    code = 1


class AlreadyOpenError(NuvariError):
    code = 3


class TooManyDevicesError(NuvariError):
    code = 4


class OpenFailedError(NuvariError):
    code = 5


class DeviceNotFoundError(NuvariError):
    code = 6


class NotOpenError(NuvariError):
    code = 7


class ParamOutOfRangeError(NuvariError):
    code = 8


class TransferFailedError(NuvariError):
    code = 9


_CLASSES = {cls.code: cls for cls in NuvariError.__subclasses__()}
_NAMES = {code: cls.__name__[: -len("Error")] for code, cls in _CLASSES.items()}


def error_for(call, code):
    """The exception for ``code`` (a plain NuvariError for an unknown one)."""
    cls = _CLASSES.get(code)
    return cls(call) if cls is not None else NuvariError(call, code)
