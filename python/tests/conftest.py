"""Tests run against libnuvari.so on simulated units: NUVARI_LIBRARY names the
library (NUVARI_ACQUIRE_LIBRARY the acquisition library beside it),
NUVARI_SIMULATED_LIBRARY the simulated platform whose bus the tests set up."""

import ctypes
import os

import pytest

import nuvari

ERROR_GEN_FAILURE = 31


class SimChannelState(ctypes.Structure):
    _fields_ = [("mode", ctypes.c_uint8), ("cycle", ctypes.c_uint32), ("running", ctypes.c_int),
                ("first", ctypes.c_uint16), ("second", ctypes.c_uint16),
                ("fifo_count", ctypes.c_uint32), ("fifo_overflow", ctypes.c_int)]


class Bus:
    """The simulated platform's control API, for setting up units and checking what was left open."""

    def __init__(self, path):
        # Loaded before libnuvari.so, this is the very copy that the library uses.
        self.lib = ctypes.CDLL(path)
        self.lib.Sim_Unit_Add.argtypes = [ctypes.c_char_p, ctypes.c_uint8]
        self.lib.Sim_Call_Name.restype = ctypes.c_char_p
        self.lib.Sim_Violation_Get.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]

    def reset(self):
        self.lib.Sim_Reset()

    def add(self, id_reply):
        path = f"\\\\?\\usb#sim#py{self.lib.Sim_Unit_Total()}".encode()
        return self.lib.Sim_Unit_Add(path, id_reply)

    def call(self, name):
        """The SimCall value of the Win32 function `name`."""
        for value in range(64):
            if self.lib.Sim_Call_Name(value).decode() == name:
                return value
        raise LookupError(name)

    def fail(self, name, nth):
        """The nth call of the Win32 function `name` from now on fails."""
        self.lib.Sim_Fault_Fail(self.call(name), nth, ERROR_GEN_FAILURE)

    def silent(self, unit):
        self.lib.Sim_Unit_Silent_Set(unit, 1)

    def push(self, unit, channel, first, second):
        self.lib.Sim_Fifo_Push(unit, channel, first, second)

    def values_set(self, unit, channel, first, second):
        self.lib.Sim_Channel_Values_Set(unit, channel, first, second)

    def real_time(self):
        """The units sample on the real clock from now on (else only pushed entries arrive)."""
        self.lib.Sim_Clock_RealTime_Set(1)

    def unplug(self, unit):
        self.lib.Sim_Unit_Unplug(unit)

    def running(self, unit, channel):
        """Whether the unit's channel runs, as the simulated unit itself says."""
        return bool(self.channel(unit, channel).running)

    def channel(self, unit, channel):
        state = SimChannelState()
        assert self.lib.Sim_Channel_Get(unit, channel, ctypes.byref(state))
        return state

    def calls_logged(self):
        """Platform calls the library made since the log was last cleared."""
        return self.lib.Sim_Log_Count()

    def log_clear(self):
        self.lib.Sim_Log_Clear()

    def live_handles(self):
        return [self.lib.Sim_Ledger_Live(kind) for kind in range(4)]

    def violations(self):
        text = ctypes.create_string_buffer(256)
        found = []
        for i in range(self.lib.Sim_Violation_Count()):
            self.lib.Sim_Violation_Get(i, text, len(text))
            found.append(text.value.decode())
        return found


def _required_env(name):
    value = os.environ.get(name)
    if not value:
        raise pytest.UsageError(f"set {name} (the suite's CTest test sets it)")
    return value


@pytest.fixture(scope="session")
def bus_lib():
    _required_env(nuvari.ENV_VAR)
    return Bus(_required_env("NUVARI_SIMULATED_LIBRARY"))


@pytest.fixture
def bus(bus_lib):
    """A bus with no units; afterwards nothing may be left open or misused."""
    bus_lib.reset()
    yield bus_lib
    live = bus_lib.live_handles()
    for device_id in range(4):  # the next test starts with every slot closed
        nuvari.library().Nuvari_Device_Close(device_id)
    assert live == [0, 0, 0, 0], "a Unit was left open"
    assert bus_lib.violations() == []
