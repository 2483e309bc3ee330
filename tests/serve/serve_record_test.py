"""Recordings made from nuvari serve, read back by the readers their users
use (pandas for csv, json for jsonl and json, h5py for HDF5), in every
format the page offers; and a viewer that stops reading dropped while
another viewer and a recording made at the same time go on and lose
nothing. Usage: serve_record_test.py NUVARI_TOOL [hdf5]"""
import io
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Served, Stream  # noqa: E402

POINTS_MOST = 200  # points a channel sends in one event, at most (the rest thinned)


def entries_csv(body):
    import pandas
    table = pandas.read_csv(io.BytesIO(body), comment="#")
    table = table[table["event"].isna()]
    return {(int(u), int(c)): [None if pandas.isna(i) else int(i) for i in rows["sample_index"]]
            for (u, c), rows in table.groupby(["unit", "channel"])}


def entries_json_records(records):
    found = {}
    for r in records:
        if "event" not in r or r["event"] is None:
            found.setdefault((r["unit"], r["channel"]), []).append(r["sample_index"])
    return found


def entries_jsonl(body):
    lines = [json.loads(line) for line in body.decode().splitlines()]
    assert "recording" in lines[0] and "summary" in lines[-1], (lines[0], lines[-1])
    return entries_json_records(lines[1:-1])


def entries_json(body):
    whole = json.loads(body)
    assert whole["summary"]["reason"] == "stopped from the page", whole["summary"]
    return entries_json_records(whole["records"])


def entries_hdf5(body):
    import h5py
    with tempfile.NamedTemporaryFile(suffix=".h5") as f:
        f.write(body)
        f.flush()
        found = {}
        with h5py.File(f.name, "r") as h5:
            assert h5.attrs["reason"] == "stopped from the page", dict(h5.attrs)
            for unit in h5:
                if not unit.startswith("unit"):
                    continue
                for channel in h5[unit]:
                    group = h5[unit][channel]
                    key = (int(group.attrs["unit"]), int(group.attrs["channel"]))
                    found[key] = (group["sample_index"][:].tolist() if group.attrs["mode"] != 0
                                  else [None] * len(group["first"]))
        return found


READERS = {"csv": entries_csv, "jsonl": entries_jsonl, "json": entries_json, "hdf5": entries_hdf5}


def recorded(served, channels, fmt, seconds):
    name = served.post("/api/record/start", {"channels": [list(c) for c in channels],
                                             "format": fmt})["name"]
    time.sleep(seconds)
    answer = served.post("/api/record/stop", {"name": name})
    assert answer["error"] == "" and answer["missing"] == 0 and answer["dropped"] == 0, answer
    assert name.endswith("." + ("h5" if fmt == "hdf5" else fmt)), name
    return answer, READERS[fmt](served.get("/recordings/" + name))


def check_entries(answer, found, channels, modes):
    """Every entry the recording counted is in the file, every channel's
    sample numbers without a gap (the sampling modes number them)."""
    assert sorted(found) == sorted(channels), (sorted(found), channels)
    assert sum(len(v) for v in found.values()) == answer["entries"], (
        {k: len(v) for k, v in found.items()}, answer)
    for key, indexes in found.items():
        assert len(indexes) > 0, key
        if modes[key] != 0:
            assert indexes == list(range(indexes[0], indexes[0] + len(indexes))), (key, indexes[:20])


def formats_test(served, with_hdf5):
    state = json.loads(served.get("/api/state"))
    offered = state["formats"]
    assert offered == ["csv", "jsonl", "json"] + (["hdf5"] if with_hdf5 else []), offered
    # Free counting, and sampling on two units (mode 2 stops after one sample).
    starts = [(0, 0, 0, None), (0, 1, 1, 10), (3, 2, 1, 20)]
    modes = {(unit, channel): mode for unit, channel, mode, _ in starts}
    for unit, channel, mode, cycle in starts:
        body = {"unit": unit, "channel": channel, "mode": mode}
        if cycle:
            body["cycle"] = cycle
        served.post("/api/channel/start", body)
    for fmt in offered:
        answer, found = recorded(served, list(modes), fmt, 0.6)
        check_entries(answer, found, list(modes), modes)
    for unit, channel in modes:
        served.post("/api/channel/stop", {"unit": unit, "channel": channel})


def viewer_bound_test(tool):
    """A viewer that takes nothing is dropped when a write to it blocks too
    long; one slower than the events, whose writes keep going, once too much
    waits for it. Each case on a server where only its bound can drop it.
    Either way the other viewer and a recording made at the same time go on
    and lose nothing."""
    channels = [(u, c) for u in range(4) for c in range(3)]
    cases = [
        # what, how the viewer reads (bytes a second; 0: not at all), the server's bounds
        ("a viewer that takes nothing, dropped by the write timeout", 0,
         ["--viewer-queue", str(1 << 20)]),
        ("a viewer slower than the events, dropped by its queue", 32 << 10,
         ["--viewer-queue", "256", "--write-timeout", "600"]),
    ]
    for what, pace, bounds in cases:
        served = Served(tool, args=bounds)
        try:
            viewer_bound_case(served, what, pace, channels)
        finally:
            served.close()


def viewer_bound_case(served, what, pace, channels):
    for u, c in channels:
        served.post("/api/channel/start", {"unit": u, "channel": c, "mode": 1, "cycle": 1})
    good = Stream(served)
    good.until(lambda name, _: name == "state")
    slow = Stream(served, receive_buffer=4096, pace=pace or None, reading=pace > 0)
    try:
        name = served.post("/api/record/start", {"channels": [list(c) for c in channels],
                                                 "format": "csv"})["name"]
        deadline = time.time() + 60
        state = json.loads(served.get("/api/state"))
        while state["viewers"] == 2 and time.time() < deadline:
            time.sleep(0.2)
            state = json.loads(served.get("/api/state"))
        assert state["viewers"] == 1, "%s was kept (%d viewers)" % (what, state["viewers"])
        # The other viewer goes on: a second more of events after the drop.
        at_drop = good.events.qsize()
        time.sleep(1)
        answer = served.post("/api/record/stop", {"name": name})
        assert not good.ended.is_set(), "%s: the viewer that kept reading was dropped too" % what
    finally:
        slow.close()
        good.close()
    events = []
    while not good.events.empty():
        events.append(good.events.get())
    assert len(events) > at_drop + 10, (what, len(events), at_drop)
    events_check(what, events, channels)
    # Nor did the recording made beside them.
    assert answer["error"] == "" and answer["missing"] == 0 and answer["dropped"] == 0, (
        what, answer)
    check_entries(answer, entries_csv(served.get("/recordings/" + name)), channels,
                  {c: 1 for c in channels})


def events_check(what, events, channels):
    """No event was lost: each channel's count grows by exactly the points
    it was sent, unless more came in one event than are ever sent at once."""
    last = {}
    for kind, data in events:
        if kind == "state":
            for unit in data["units"]:
                assert "fell behind" not in unit["error"], (what, unit)
        elif kind == "data":
            for ch in data["channels"]:
                key = (data["unit"], ch["channel"])
                if key in last:
                    grown = ch["entries"] - last[key]
                    sent = len(ch["points"])
                    assert sent == grown if grown <= POINTS_MOST else sent == POINTS_MOST, (
                        what, key, last[key], ch["entries"], sent)
                last[key] = ch["entries"]
    assert sorted(last) == channels, (what, sorted(last))


def main():
    tool = sys.argv[1]
    with_hdf5 = len(sys.argv) > 2 and sys.argv[2] == "hdf5"
    served = Served(tool)
    try:
        formats_test(served, with_hdf5)
    finally:
        served.close()
    viewer_bound_test(tool)
    print("serve record test passed")


if __name__ == "__main__":
    main()
