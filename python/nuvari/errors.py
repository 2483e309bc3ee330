"""One exception class per NUVARI status code, all under NuvariError."""


class NuvariError(Exception):
    """A NUVARI call returned a status other than Ok.

    ``code`` is the status code and ``call`` the call that returned it.
    """

    code = None
    name = "unknown status"
    description = "a status this binding does not know"

    def __init__(self, call, code=None):
        if code is not None:
            self.code = code
        self.call = call
        super().__init__(f"{call}: {self.name} ({self.code}): {self.description}")


_CLASSES = {}


def _status_class(code, name, description):
    cls = type(f"{name}Error", (NuvariError,),
               {"code": code, "name": name, "description": description,
                "__doc__": f"Status {code}, {name}: {description}.", "__module__": __name__})
    _CLASSES[code] = cls
    return cls


IdOutOfRangeError = _status_class(1, "IdOutOfRange", "the device ID is not 0 to 3")
AlreadyOpenError = _status_class(
    3, "AlreadyOpen", "the unit with this ID is open already; use that Unit or close it first")
TooManyDevicesError = _status_class(
    4, "TooManyDevices", "more than four units are connected; unplug the extra ones")
OpenFailedError = _status_class(
    5, "OpenFailed", "the unit answered but could not be opened; another program may hold it, "
    "or its driver is not WinUSB")
DeviceNotFoundError = _status_class(
    6, "DeviceNotFound", "no connected unit that is not open already reports this ID")
NotOpenError = _status_class(7, "NotOpen", "the unit is not open")
ParamOutOfRangeError = _status_class(
    8, "ParamOutOfRange",
    "channel (0-2), mode (0-2), cycle (1-65536) or FIFO count (1-512) is out of range")
TransferFailedError = _status_class(
    9, "TransferFailed", "a transfer to or from the unit failed or timed out after 1000 ms; "
    "the unit stays open: check its cable and retry")


def error_for(call, code):
    """The exception for ``code`` (a plain NuvariError for an unknown one)."""
    cls = _CLASSES.get(code)
    return cls(call) if cls is not None else NuvariError(call, code)
