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
        assert channel.status() == 1
        channel.stop()
        assert channel.status() == 0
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
    ("write fails", [0], lambda bus: bus.fail("WinUsb_WritePipe", 2),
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
