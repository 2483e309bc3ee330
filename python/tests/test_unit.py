"""Unit and Channel on simulated units: closing, the operations, and each error."""

import gc

import pytest

import nuvari


def test_the_context_manager_closes_even_when_the_block_raises(bus):
    bus.add(2)
    with pytest.raises(RuntimeError):
        with nuvari.Unit(2) as unit:
            assert unit.is_open
            raise RuntimeError
    assert not unit.is_open
    assert bus.live_handles() == [0, 0, 0, 0]
    with nuvari.Unit(2):
        pass


def test_a_closed_unit_refuses_calls_and_sends_nothing(bus):
    bus.add(0)
    unit = nuvari.Unit(0)
    unit.close()
    unit.close()
    other = nuvari.Unit(0)  # holds the same ID now
    bus.log_clear()
    with pytest.raises(nuvari.NotOpenError) as raised:
        unit.channels[1].stop()
    assert raised.value.code == 7
    assert bus.calls_logged() == 0
    other.close()


def test_a_forgotten_unit_closes_when_collected(bus):
    bus.add(1)
    nuvari.Unit(1)
    gc.collect()
    assert bus.live_handles() == [0, 0, 0, 0]


def test_operations_reach_their_channel(bus):
    sim = bus.add(3)
    with nuvari.Unit(3) as unit:
        channel = unit.channels[2]
        channel.set_cycle(65536)
        channel.start(2)
        state = bus.channel(sim, 2)
        assert (state.cycle, state.mode, state.running) == (65536, 2, 1)
        assert channel.status() is True
        channel.stop()
        assert channel.status() is False
        bus.values_set(sim, 1, 65535, 7)
        assert unit.channel(1).read() == (65535, 7)
        assert unit.channel(1).read().first == 65535
        bus.push(sim, 0, 4, 5)
        assert unit.channels[0].fifo_count() == 1


def test_fifo_read_returns_as_many_entries_as_asked_and_available(bus):
    sim = bus.add(0)
    for i in range(600):
        bus.push(sim, 1, i, 65535 - i)
    with nuvari.Unit(0) as unit:
        channel = unit.channels[1]
        assert channel.fifo_count() == 512  # the count the unit reports tops out at 512
        everything = channel.fifo_read()
        assert len(everything) == 512
        assert everything[0] == nuvari.Entry(0, 65535)
        assert everything[511] == (511, 65535 - 511)
        assert channel.fifo_read(3) == [(512, 65023), (513, 65022), (514, 65021)]
        rest = channel.fifo_read(512)
        assert [entry.first for entry in rest] == list(range(515, 600))
        assert channel.fifo_read(1) == []


def _open(device_id):
    return lambda: nuvari.Unit(device_id)


def _on_unit(device_id, action):
    def run():
        with nuvari.Unit(device_id) as unit:
            action(unit)
    return run


# (what, units present, set-up, action, the error). The cases beyond a C type's
# range would wrap around to a valid value if passed on unchecked.
ERROR_CASES = [
    ("ID 4", [0], None, _open(4), nuvari.IdOutOfRangeError),
    ("ID beyond 16 bits", [0], None, _open(65536), nuvari.IdOutOfRangeError),
    ("opened twice", [0], None, _on_unit(0, lambda u: nuvari.Unit(0)), nuvari.AlreadyOpenError),
    ("five units", [0, 1, 2, 3, 0], None, _open(0), nuvari.TooManyDevicesError),
    ("file open fails", [0], lambda bus: bus.fail("CreateFileW", 2), _open(0),
     nuvari.OpenFailedError),
    ("no such unit", [1, 2], None, _open(0), nuvari.DeviceNotFoundError),
    ("channel 3", [0], None, _on_unit(0, lambda u: u.channel(3).stop()),
     nuvari.ParamOutOfRangeError),
    ("channel 256, not 0", [0], None, _on_unit(0, lambda u: u.channel(256).stop()),
     nuvari.ParamOutOfRangeError),
    ("cycle 0", [0], None, _on_unit(0, lambda u: u.channels[0].set_cycle(0)),
     nuvari.ParamOutOfRangeError),
    ("cycle beyond 32 bits", [0], None, _on_unit(0, lambda u: u.channels[0].set_cycle(2**32 + 1)),
     nuvari.ParamOutOfRangeError),
    ("mode 3", [0], None, _on_unit(0, lambda u: u.channels[0].start(3)),
     nuvari.ParamOutOfRangeError),
    ("mode 257", [0], None, _on_unit(0, lambda u: u.channels[0].start(257)),
     nuvari.ParamOutOfRangeError),
    ("FIFO read of 0", [0], None, _on_unit(0, lambda u: u.channels[0].fifo_read(0)),
     nuvari.ParamOutOfRangeError),
    ("FIFO read of 513", [0], None, _on_unit(0, lambda u: u.channels[0].fifo_read(513)),
     nuvari.ParamOutOfRangeError),
    # The open asks the unit its ID twice: before and after opening it.
    ("write fails", [0], lambda bus: bus.fail("WinUsb_WritePipe", 3),
     _on_unit(0, lambda u: u.channels[0].read()), nuvari.TransferFailedError),
]


@pytest.mark.parametrize("what, units, setup, action, error", ERROR_CASES,
                         ids=[case[0] for case in ERROR_CASES])
def test_each_failure_raises_its_class(bus, what, units, setup, action, error):
    for id_reply in units:
        bus.add(id_reply)
    if setup:
        setup(bus)
    bus.log_clear()
    with pytest.raises(error) as raised:
        action()
    assert raised.value.code == error.code
    assert raised.value.call.startswith("Nuvari_")


def test_a_silent_unit_fails_its_transfer_and_stays_open(bus):
    sim = bus.add(0)
    with nuvari.Unit(0) as unit:
        bus.silent(sim)
        with pytest.raises(nuvari.TransferFailedError):
            unit.channels[0].fifo_count()
        assert unit.is_open
        bus.lib.Sim_Unit_Silent_Set(sim, 0)
        assert unit.channels[0].fifo_count() == 0


def test_arguments_of_the_wrong_type_raise_type_error(bus):
    bus.add(0)
    with nuvari.Unit(0) as unit:
        for call in (lambda: unit.channel("0").stop(), lambda: unit.channels[0].set_cycle(1.5),
                     lambda: unit.channels[0].start(True)):
            with pytest.raises(TypeError):
                call()
    with pytest.raises(TypeError):
        nuvari.Unit("0")


# (call, its message): an argument out of range is named, with its range, and
# refused before anything is sent.
MESSAGE_CASES = [
    (lambda u: u.channel(3).stop(),
     "Nuvari_Counter_Stop(unit 0, channel 3): ParamOutOfRange (8): channel 3 is out of range 0 to 2"),
    (lambda u: u.channels[1].start(3),
     "Nuvari_Counter_Start(unit 0, channel 1, mode 3): ParamOutOfRange (8): mode 3 is out of range "
     "0 to 2"),
    (lambda u: u.channels[2].set_cycle(0),
     "Nuvari_Cycle_Set(unit 0, channel 2, cycle 0): ParamOutOfRange (8): cycle 0 is out of range 1 "
     "to 65536"),
    (lambda u: u.channels[0].fifo_read(513),
     "Nuvari_Fifo_Read(unit 0, channel 0, count 513): ParamOutOfRange (8): count 513 is out of "
     "range 1 to 512"),
]


@pytest.mark.parametrize("action, message", MESSAGE_CASES)
def test_messages_name_the_unit_the_call_and_the_argument(bus, action, message):
    bus.add(0)
    with nuvari.Unit(0) as unit:
        bus.log_clear()
        with pytest.raises(ValueError) as raised:
            action(unit)
        assert str(raised.value) == message
        assert bus.calls_logged() == 0


def test_library_statuses_name_the_unit_and_the_call(bus):
    with pytest.raises(nuvari.IdOutOfRangeError) as raised:
        nuvari.Unit(7)
    assert str(raised.value) == ("Nuvari_Device_Open(unit 7): IdOutOfRange (1): device ID 7 is out "
                                 "of range 0 to 3")
    with pytest.raises(nuvari.DeviceNotFoundError) as raised:
        nuvari.Unit(2)
    assert str(raised.value).startswith("Nuvari_Device_Open(unit 2): DeviceNotFound (6): no unit "
                                        "answers with ID 2; ")


def test_units_lists_the_ids_that_answer(bus):
    assert nuvari.units() == []
    for id_reply in (2, 0, 3):
        bus.add(id_reply)
    with nuvari.Unit(3):
        assert nuvari.units() == [0, 2, 3], "a unit this process holds answers too"
    assert bus.live_handles() == [0, 0, 0, 0]
    bus.add(1)
    bus.add(1)
    with pytest.raises(nuvari.TooManyDevicesError):
        nuvari.units()


def test_mode_is_an_int_enum_the_library_takes(bus):
    sim = bus.add(0)
    assert [int(mode) for mode in nuvari.Mode] == [0, 1, 2]
    with nuvari.Unit(0) as unit:
        unit.channels[1].start(nuvari.Mode.SINGLE_CYCLE)
        assert bus.channel(sim, 1).mode == 2


def test_fifo_read_arrays_are_numpy_arrays_of_the_same_entries(bus):
    numpy = pytest.importorskip("numpy")
    sim = bus.add(0)
    for i in range(300):
        bus.push(sim, 0, i, 65535 - i)
    with nuvari.Unit(0) as unit:
        first, second = unit.channels[0].fifo_read_arrays(260)
        assert first.dtype == numpy.int32 and len(first) == len(second) == 260
        assert first.tolist() == list(range(260))
        assert second[259] == 65535 - 259
        first, second = unit.channels[0].fifo_read_arrays()
        assert first.tolist() == list(range(260, 300))


def test_fifo_read_arrays_without_numpy_says_what_is_missing(bus, monkeypatch):
    bus.add(0)
    monkeypatch.setitem(__import__("sys").modules, "numpy", None)
    with nuvari.Unit(0) as unit:
        with pytest.raises(ImportError, match="needs NumPy"):
            unit.channels[0].fifo_read_arrays()


@pytest.mark.parametrize("arrays", [False, True], ids=["entries", "arrays"])
def test_a_failed_read_hands_over_the_entries_that_arrived(bus, arrays):
    if arrays:
        pytest.importorskip("numpy")
    sim = bus.add(0)
    for i in range(600):
        bus.push(sim, 1, i, 65535 - i)
    with nuvari.Unit(0) as unit:
        channel = unit.channels[1]
        read = channel.fifo_read_arrays if arrays else channel.fifo_read
        bus.fail("WinUsb_ReadPipe", 3)  # the reply to the second chunk of 250
        with pytest.raises(nuvari.TransferFailedError) as raised:
            read(512)
        got = raised.value.entries
        firsts = list(got[0]) if arrays else [entry.first for entry in got]
        assert firsts == list(range(250))
        # The count query's reply (the read before it drains what the failure
        # left): nothing arrived.
        bus.fail("WinUsb_ReadPipe", 2)
        with pytest.raises(nuvari.TransferFailedError) as raised:
            read(8)
        assert len(raised.value.entries[0] if arrays else raised.value.entries) == 0


# Each way takes the only reference out of `held` and hands back what it still
# holds (so that only the way itself can have stopped anything).
def _unit_left_by_with(held):
    kept = held.pop()
    with kept:
        pass
    return kept


def _unit_left_by_exception(held):
    kept = held.pop()
    with pytest.raises(KeyError):
        with kept:
            raise KeyError
    return kept


def _unit_forgotten(held):
    held.clear()  # a Unit and its channels refer to each other: only the collector frees them
    gc.collect()


def _closed(held):
    kept = held.pop()
    kept.close()
    return kept


UNIT_WAYS_OUT = [("with block", _unit_left_by_with), ("exception", _unit_left_by_exception),
                 ("garbage collected", _unit_forgotten), ("close", _closed)]


@pytest.mark.parametrize("how", [way for _, way in UNIT_WAYS_OUT],
                         ids=[name for name, _ in UNIT_WAYS_OUT])
def test_closing_stops_what_the_unit_started_and_nothing_else(bus, how):
    sim = bus.add(0)
    unit = nuvari.Unit(0)
    unit.channels[0].set_cycle(10)
    unit.channels[0].start(nuvari.Mode.PERIODIC_SAMPLING)
    unit.channels[1].start(nuvari.Mode.FREE_COUNTING)
    unit.channels[1].stop()
    # Started by another party through the library, not by this Unit.
    assert nuvari.library().Nuvari_Counter_Start(0, 2, 0) == 0
    held = [unit]
    del unit
    kept = how(held)
    assert [bus.running(sim, channel) for channel in range(3)] == [False, False, True]
    assert bus.live_handles() == [0, 0, 0, 0]
    del kept
    with nuvari.Unit(0) as again:  # the fixture's check: leave nothing running of ours
        again.channels[2].stop()


def test_a_stop_that_fails_at_close_is_raised_and_the_unit_still_closed(bus):
    sim = bus.add(0)
    unit = nuvari.Unit(0)
    unit.channels[1].start(nuvari.Mode.FREE_COUNTING)
    bus.silent(sim)
    with pytest.raises(nuvari.TransferFailedError) as raised:
        unit.close()
    assert "channel(s) 1 perhaps still running" in str(raised.value)
    assert not unit.is_open
    assert bus.live_handles() == [0, 0, 0, 0]


def test_a_stop_that_fails_beside_the_blocks_own_exception_is_a_warning(bus):
    sim = bus.add(0)
    with pytest.warns(RuntimeWarning, match="perhaps still running"):
        with pytest.raises(KeyError):
            with nuvari.Unit(0) as unit:
                unit.channels[0].start(nuvari.Mode.FREE_COUNTING)
                bus.silent(sim)
                raise KeyError
