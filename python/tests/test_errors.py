"""Each status code has its own subclass of NuvariError, with its code and a message."""

import pytest

import nuvari
from nuvari.errors import error_for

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
    error = error_for("Nuvari_Counter_Stop(0, 1)", code)
    assert type(error) is cls
    assert isinstance(error, nuvari.NuvariError)
    assert error.code == code
    assert error.call == "Nuvari_Counter_Stop(0, 1)"
    message = str(error)
    assert message.startswith(f"Nuvari_Counter_Stop(0, 1): {name} ({code}): ")
    assert len(message) > len(f"Nuvari_Counter_Stop(0, 1): {name} ({code}): ") + 10


def test_an_unknown_code_is_a_plain_error_that_keeps_it():
    error = error_for("Nuvari_Device_Open(0)", 42)
    assert type(error) is nuvari.NuvariError
    assert error.code == 42
    assert "(42)" in str(error)
