"""Each status code has its own subclass of NuvariError, with its code and a
message; the texts and limits are the library's own."""

import os
import subprocess

import pytest

import nuvari
from nuvari import _limits
from nuvari.errors import TEXTS, error_for

CODES = [
    (1, nuvari.IdOutOfRangeError, "IdOutOfRange"),
    (3, nuvari.AlreadyOpenError, "AlreadyOpen"),
    (4, nuvari.TooManyDevicesError, "TooManyDevices"),
    (5, nuvari.OpenFailedError, "OpenFailed"),
    (6, nuvari.DeviceNotFoundError, "DeviceNotFound"),
    (7, nuvari.NotOpenError, "NotOpen"),
    (8, nuvari.ParamOutOfRangeError, "ParamOutOfRange"),
    (9, nuvari.TransferFailedError, "TransferFailed"),
]


@pytest.mark.parametrize("code, cls, name", CODES)
def test_each_code_has_its_class_and_message(code, cls, name):
    error = error_for("Nuvari_Counter_Stop(unit 2, channel 1)", code, 2)
    assert type(error) is cls
    assert isinstance(error, nuvari.NuvariError)
    assert isinstance(error, ValueError) == (code in (1, 8))
    assert (error.code, error.device_id) == (code, 2)
    assert error.call == "Nuvari_Counter_Stop(unit 2, channel 1)"
    message = str(error)
    assert message.startswith(f"Nuvari_Counter_Stop(unit 2, channel 1): {name} ({code}): ")
    assert "{id}" not in message
    assert code == 4 or "2" in message.split("): ", 1)[1], "names the unit"


def test_an_unknown_code_is_a_plain_error_that_keeps_it():
    error = error_for("Nuvari_Device_Open(unit 0)", 42, 0)
    assert type(error) is nuvari.NuvariError
    assert error.code == 42
    assert "status 42" in str(error)


def _library_tables():
    """The status texts, limits and version as the C headers have them."""
    dump = os.environ.get("NUVARI_STATUS_DUMP")
    if not dump:
        raise pytest.UsageError("set NUVARI_STATUS_DUMP (the suite's CTest test sets it)")
    texts, limits, version = {}, {}, None
    printed = subprocess.run([dump], check=True, capture_output=True, text=True).stdout
    for line in printed.splitlines():
        kind, *fields = line.split("\t")
        if kind == "status":
            texts[int(fields[0])] = tuple(fields[1:])
        elif kind == "limit":
            limits[fields[0]] = int(fields[1])
        elif kind == "version":
            version = fields[0]
    return texts, limits, version


def test_texts_and_limits_are_the_libraries():
    texts, limits, _ = _library_tables()
    assert TEXTS == texts
    assert limits == {name: getattr(_limits, name) for name in limits}
    assert len(limits) == 7


def test_version_is_the_projects():
    """One version: the package's is the one nuvari_version.h has from CMake."""
    assert nuvari.__version__ == _library_tables()[2]
