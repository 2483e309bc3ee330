"""nuvari.acquire on private simulated units: the stream as blocks and events in
order, what it stops and leaves open, the failures it raises, and to_pandas."""

import gc
import time

import pytest

import nuvari

BOTH_FORMS = pytest.mark.parametrize("arrays", [True, False], ids=["numpy", "lists"])


def _samples(block):
    """(unit, channel, first, second, index) of each entry of a block, in either form."""
    if isinstance(block, list):
        return [(s.unit, s.channel, s.first, s.second, s.sample_index) for s in block]
    return [tuple(int(row[name]) for name in ("unit", "channel", "first", "second",
                                             "sample_index"))
            for row in block]


def _read_until(acq, done, seconds=10):
    """Items read until done(items) holds."""
    items = []
    deadline = time.monotonic() + seconds
    while not done(items):
        assert time.monotonic() < deadline, f"not seen in {seconds} s: {items}"
        items += acq.read(0.05)
    return items


def _entries(items):
    return [s for item in items if not isinstance(item, nuvari.Event) for s in _samples(item)]


def _kinds(items):
    return [item.kind for item in items if isinstance(item, nuvari.Event)]


@BOTH_FORMS
def test_blocks_and_events_come_in_the_order_the_unit_sent_them(bus, arrays):
    sim = bus.add(0)
    with nuvari.acquire([(0, 1, nuvari.Mode.PERIODIC_SAMPLING, 5)], arrays=arrays) as acq:
        for sample in (1, 2, 3, 6, 7):  # 4 and 5 never arrive
            bus.push(sim, 1, 10 * sample, sample)
        items = _read_until(acq, lambda items: len(_entries(items)) == 5)
        acq.stop()
        items += list(acq)
        assert acq.totals() == (5, 0)
    assert isinstance(items[0], nuvari.Event)
    assert (items[0].kind, items[0].unit, items[0].channel, items[0].count) == (
        nuvari.EventKind.CHANNEL_STARTED, 0, 1, 5)
    missing = next(i for i, item in enumerate(items)
                   if isinstance(item, nuvari.Event) and item.kind == nuvari.EventKind.SAMPLES_MISSING)
    assert (items[missing].count, items[missing].index) == (2, 4)
    before, after = _entries(items[:missing]), _entries(items[missing:])
    assert before == [(0, 1, 10, 1, 1), (0, 1, 20, 2, 2), (0, 1, 30, 3, 3)]
    assert after == [(0, 1, 60, 6, 6), (0, 1, 70, 7, 7)]
    assert _kinds(items)[-2:] == [nuvari.EventKind.CHANNEL_STOPPED, nuvari.EventKind.END]
    assert acq.end is not None and acq.end.status == nuvari.EndReason.ASKED
    if arrays:
        block = next(item for item in items if not isinstance(item, nuvari.Event))
        assert block.dtype == nuvari.block_dtype()
        assert block.dtype.names == nuvari.SAMPLE_FIELDS


# Each way takes the only reference out of `held` and hands back what it still
# holds (so that only the way itself can have stopped anything).
def _leave_normally(held):
    kept = held.pop()
    with kept:
        pass
    return kept


def _leave_by_exception(held):
    kept = held.pop()
    with pytest.raises(KeyError):
        with kept:
            raise KeyError
    return kept


def _forget(held):
    held.clear()
    gc.collect()


def _closed(held):
    kept = held.pop()
    kept.close()
    return kept


# Each way an acquisition is left behind: every channel it started is stopped.
WAYS_OUT = [("with block", _leave_normally), ("exception in the block", _leave_by_exception),
            ("garbage collected", _forget), ("close", _closed)]


@pytest.mark.parametrize("how", [way for _, way in WAYS_OUT], ids=[name for name, _ in WAYS_OUT])
def test_every_way_out_stops_what_the_acquisition_started(bus, how):
    sims = [bus.add(0), bus.add(1)]
    acq = nuvari.acquire([(0, 0, 1, 10), (1, 2, 0)])
    _read_until(acq, lambda items: _kinds(items).count(nuvari.EventKind.CHANNEL_STARTED) == 2)
    assert bus.running(sims[0], 0) and bus.running(sims[1], 2)
    held = [acq]
    del acq
    kept = how(held)
    assert not bus.running(sims[0], 0) and not bus.running(sims[1], 2)
    assert bus.live_handles() == [0, 0, 0, 0], "the units it opened are closed"
    del kept


def test_a_unit_the_program_holds_is_used_and_left_open(bus):
    sim = bus.add(2)
    with nuvari.Unit(2) as unit:
        with nuvari.acquire([(2, 0, 1, 1)]) as acq:
            _read_until(acq, lambda items: nuvari.EventKind.CHANNEL_STARTED in _kinds(items))
        assert not bus.running(sim, 0)
        assert unit.is_open
        unit.channels[0].read()  # still open in the library, not only in Python


def test_a_failed_start_raises_its_status_and_leaves_nothing_open(bus):
    bus.add(0)
    with pytest.raises(nuvari.DeviceNotFoundError) as raised:
        nuvari.acquire([(0, 0, 1, 1), (3, 0, 1, 1)])
    assert raised.value.device_id == 3
    assert raised.value.call.startswith("Nuvari_Device_Open(unit 3")
    assert bus.live_handles() == [0, 0, 0, 0]


def test_units_given_up_end_the_stream_with_the_failures_status(bus):
    sim = bus.add(1)
    acq = nuvari.acquire([(1, 0, 1, 1)], retry_interval=0.01, retry_limit=0.05)
    _read_until(acq, lambda items: nuvari.EventKind.CHANNEL_STARTED in _kinds(items))
    bus.unplug(sim)
    seen = []
    with pytest.raises(nuvari.NuvariError) as raised:
        for item in acq:
            seen.append(item)
    assert _kinds(seen)[-1] == nuvari.EventKind.END, "END is handed over before the raise"
    assert nuvari.EventKind.UNIT_LOST in _kinds(seen)
    last_failure = [e for e in seen if isinstance(e, nuvari.Event)
                    and e.kind == nuvari.EventKind.UNIT_FAILED][-1]
    assert type(raised.value) is type(nuvari.errors.error_for("", last_failure.status))
    assert raised.value.device_id == 1
    assert "given up" in str(raised.value)
    assert acq.end.status == nuvari.EndReason.UNITS_LOST
    acq.close()


def test_a_channel_it_could_not_stop_is_raised_and_counted(bus):
    sim = bus.add(0)
    acq = nuvari.acquire([(0, 1, 1, 1)], retry_interval=60)
    _read_until(acq, lambda items: nuvari.EventKind.CHANNEL_STARTED in _kinds(items))
    bus.silent(sim)
    assert acq.stop() == 1
    with pytest.raises(nuvari.TransferFailedError) as raised:
        for _ in acq:
            pass
    assert "perhaps running" in str(raised.value)
    assert acq.end.count == 1 and acq.close() == 1


# (what, the call, the error): refused with its status, nothing started.
REFUSALS = [
    ("channel 3", lambda: nuvari.acquire([(0, 3, 1, 1)]), nuvari.ParamOutOfRangeError),
    ("ID 4", lambda: nuvari.acquire([(4, 0, 1, 1)]), nuvari.IdOutOfRangeError),
    ("ID beyond 16 bits", lambda: nuvari.acquire([(65536, 0, 1, 1)]), nuvari.IdOutOfRangeError),
    ("cycle 0", lambda: nuvari.acquire([(0, 0, 1, 0)]), nuvari.ParamOutOfRangeError),
    ("a channel twice", lambda: nuvari.acquire([(0, 0, 1, 1), (0, 0, 0)]),
     nuvari.AcquireChannelTakenError),
    ("time base -1", lambda: nuvari.acquire([(0, 0, 1, 1)], time_base=-1),
     nuvari.ParamOutOfRangeError),
    ("buffer of 15", lambda: nuvari.acquire([(0, 0, 1, 1)], buffer=15), nuvari.ParamOutOfRangeError),
]


@pytest.mark.parametrize("what, call, error", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_bad_settings_raise_their_status_and_start_nothing(bus, what, call, error):
    sim = bus.add(0)
    with pytest.raises(error):
        call()
    gc.collect()
    assert not any(bus.running(sim, channel) for channel in range(3))
    assert bus.live_handles() == [0, 0, 0, 0]


def test_channels_come_and_go_while_it_runs(bus):
    sim = bus.add(0)
    with nuvari.acquire([(0, 0, 1, 1)]) as acq:
        acq.add(0, 2, 0)
        assert bus.running(sim, 2)
        with pytest.raises(nuvari.AcquireChannelTakenError):
            acq.add(0, 2, 1, 1)
        acq.remove(0, 2)
        assert not bus.running(sim, 2)
        with pytest.raises(nuvari.AcquireChannelUnknownError):
            acq.remove(0, 2)
        acq.stop()
        with pytest.raises(nuvari.AcquireEndedError):
            acq.add(0, 1, 1, 1)
    with pytest.raises(nuvari.AcquireEndedError):  # closed: its records went with it
        acq.read()


def test_the_acquisition_codes_are_the_librarys():
    lib = nuvari.acquire_library()
    for code, (name, _, _) in nuvari.errors.ACQUIRE_TEXTS.items():
        assert lib.Nuvari_Status_Name(code).decode() == name
        error = nuvari.errors.error_for("call", code, 0)
        assert isinstance(error, nuvari.AcquisitionError) and error.name == name
        assert f"{name} ({code})" in str(error)


@BOTH_FORMS
@pytest.mark.parametrize("time_base", [None, 0.001])
def test_to_pandas_gives_the_entries_with_their_times(bus, arrays, time_base):
    sim = bus.add(0)
    with nuvari.acquire([(0, 0, 1, 4)], time_base=time_base, arrays=arrays) as acq:
        for sample in (1, 2, 3):
            bus.push(sim, 0, sample, sample)
        items = _read_until(acq, lambda items: len(_entries(items)) == 3)
    frame = nuvari.to_pandas(items)
    assert list(frame.columns) == list(nuvari.SAMPLE_FIELDS) + ["utc"]
    assert frame["sample_index"].tolist() == [1, 2, 3]
    assert str(frame["utc"].dt.tz) == "UTC"
    if time_base is None:
        assert frame["sample_ns"].isna().all()
    else:
        # Sample times step by the period: cycle 4 x 1 ms.
        assert frame["sample_ns"].diff().dropna().tolist() == [4_000_000, 4_000_000]
