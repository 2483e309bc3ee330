#!/usr/bin/env python3
"""A recording as its users read it: Python's csv and json modules, pandas,
and the SVG plot as XML (its axes against the data) and in a headless
browser; the metadata read back from each format; a .json recording killed
mid-run repaired by nuvari convert; an HDF5 recording read with h5py and
pandas, beside the CSV of the same file, and one killed mid-run opened as
it is. Usage: recording_check.py NUVARI_TOOL [hdf5]"""
import csv
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zlib

TOOL = sys.argv[1]
HDF5 = sys.argv[2:] == ["hdf5"]  # the tool was built with HDF5
CHANNELS = [(0, 0, 5), (0, 1, 5), (2, 2, 8)]  # unit, channel, cycle; all mode 1
POLLED = (2, 0)  # unit, channel in mode 0
COLUMNS = ["host_time", "sample_time", "unit", "channel", "sample_index", "first", "second",
           "event", "count", "call", "status"]
NOTE = "run 7, \"warm\""
SVG = "{http://www.w3.org/2000/svg}"


def record(out, *more, polled=True):
    specs = ["%d:%d:1:%d" % c for c in CHANNELS] + (["%d:%d:0" % POLLED] if polled else [])
    run = subprocess.run([TOOL, "record", *specs, "--duration", "0.5", "--out", out,
                          "--note", NOTE, *more],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run


def csv_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(line for line in f if not line.startswith("#")))


def check_entries(entries, started):
    """Each mode 1 channel's samples numbered 1, 2, 3 ..., each at its own
    sample time (the start plus the index times the period at 1 ms)."""
    for unit, channel, cycle in CHANNELS:
        mine = [e for e in entries if (int(e["unit"]), int(e["channel"])) == (unit, channel)]
        assert [int(e["second"]) for e in mine] == list(range(1, len(mine) + 1)), mine[:5]
        assert [int(e["sample_index"]) for e in mine] == list(range(1, len(mine) + 1))
        times = [float(e["host_time"]) for e in mine]
        assert times == sorted(times) and 0 <= times[0] and times[-1] < 30, times[:5]
        for e in mine:
            want = started[(unit, channel)] + int(e["sample_index"]) * cycle / 1000
            assert abs(float(e["sample_time"]) - want) < 2e-6, (e, want)
    polled = [e for e in entries if (int(e["unit"]), int(e["channel"])) == POLLED]
    assert len(polled) >= 3, polled
    counts = [int(e["first"]) + 65536 * int(e["second"]) for e in polled]
    assert counts == sorted(counts) and counts[-1] > 0, counts


def check_csv(path):
    rows = csv_rows(path)
    assert rows and list(rows[0]) == COLUMNS, list(rows[0])
    entries = [r for r in rows if not r["event"]]
    with open(path) as f:
        meta = [line for line in f if line.startswith("# ")]
    keys = dict(line[2:].rstrip("\n").split(": ", 1) for line in meta if ": " in line)
    for key in ("tool", "library", "host", "command", "began", "ended", "time base",
                "poll interval"):
        assert key in keys, (key, meta)
    assert keys["note"] == NOTE, keys["note"]
    assert keys["time base"].startswith("0.001 s a cycle step"), keys["time base"]
    units = [line for line in meta if line.startswith("# unit: ")]
    assert len(units) == 2 and all(" simulated " in u and " path " in u for u in units), units
    started = {}
    for line in meta:
        if line.startswith("# channel: "):
            w = line.split()
            started[(int(w[3]), int(w[5]))] = float(w[11])
    assert len(started) == len(CHANNELS) + 1, meta
    check_entries(entries, started)
    events = [r for r in rows if r["event"]]
    assert [e["event"] for e in events].count("channel started") == len(started), events
    assert events[-1]["event"] == "end" and events[-1]["status"] == "duration", events[-1]
    return rows, started


def check_pandas(path, rows):
    try:
        import pandas
    except ImportError:
        sys.exit("pandas is missing (python3-pandas): run scripts/setup.sh")
    frame = pandas.read_csv(path, comment="#")
    assert len(frame) == len(rows), (len(frame), len(rows))
    assert list(frame.columns) == COLUMNS
    entries = frame[frame["event"].isna()]
    assert frame["host_time"].dtype.kind == "f"
    assert (entries["first"] == entries["first"].astype(int)).all()
    per_channel = entries.groupby(["unit", "channel"]).size()
    assert len(per_channel) == len(CHANNELS) + 1, per_channel


def check_json(path_json, path_jsonl):
    with open(path_json) as f:
        doc = json.load(f)
    meta = doc["recording"]
    assert meta["note"] == NOTE and meta["time_base"] == 0.001 and meta["host"], meta
    assert {u["kind"] for u in meta["units"]} == {"simulated"} and all(
        u["path"] for u in meta["units"]), meta["units"]
    assert [c["channel"] for c in meta["channels"]] == [c[1] for c in CHANNELS] + [POLLED[1]]
    for c, (_, _, cycle) in zip(meta["channels"], CHANNELS):
        assert c["mode"] == 1 and abs(c["period"] - cycle / 1000) < 1e-12, c
        assert "sample number" in c["second"] and c["poll_interval_ms"] is None, c
    polled = meta["channels"][-1]
    assert polled["period"] is None and polled["poll_interval_ms"] == 10, polled
    assert "low 16 bits" in polled["first"] and "high 16 bits" in polled["second"], polled
    started = {(c["unit"], c["channel"]): c["started"] for c in meta["channels"]}
    entries = [r for r in doc["records"] if "event" not in r]
    check_entries(entries, started)
    counts = {(c["unit"], c["channel"]): c["entries"] for c in doc["summary"]["channels"]}
    for unit, channel, _ in CHANNELS:
        mine = [e for e in entries if (e["unit"], e["channel"]) == (unit, channel)]
        assert len(mine) == counts[(unit, channel)] > 0
    with open(path_jsonl) as f:
        lines = [json.loads(line) for line in f]
    assert lines[0]["recording"]["note"] == NOTE and "summary" in lines[-1]
    assert all(isinstance(e["host_time"], float) for e in lines[1:-1])
    assert [e.get("event") for e in lines[1:-1]].count("channel started") == len(started)


def check_killed_json(work):
    """A .json killed mid-run is not one document; convert repairs it, and
    the repaired file holds every whole record of the cut one."""
    cut = os.path.join(work, "killed.json")
    tool = subprocess.Popen([TOOL, "record", "0:0:1:1", "0:1:1:1", "--out", cut],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):  # a bound, not a measurement
        if os.path.exists(cut) and os.path.getsize(cut) > 20000:
            break
        time.sleep(0.01)
    tool.send_signal(signal.SIGKILL)
    tool.wait()
    subprocess.run([TOOL, "stop", "0", "0"], capture_output=True)  # the kill left them running
    subprocess.run([TOOL, "stop", "0", "1"], capture_output=True)
    with open(cut) as f:
        text = f.read()
    try:
        json.loads(text)
        raise AssertionError("the killed recording is whole")
    except json.JSONDecodeError:
        pass
    whole = [line for line in text.split("\n")[2:-1] if line.lstrip(",").startswith("{")]
    fixed = os.path.join(work, "fixed.json")
    run = subprocess.run([TOOL, "convert", cut, fixed], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0 and "the input was cut" in run.stderr, run.stderr
    with open(fixed) as f:
        doc = json.load(f)
    assert doc["summary"]["reason"].startswith("cut"), doc["summary"]
    assert len(doc["records"]) == len(whole), (len(doc["records"]), len(whole))
    assert [json.loads(w.lstrip(",")) for w in whole] == doc["records"]
    # And on into the other formats, the same records each time.
    for ext in ("csv", "jsonl"):
        out = os.path.join(work, "fixed." + ext)
        run = subprocess.run([TOOL, "convert", fixed, out], capture_output=True, text=True,
                             timeout=60)
        assert run.returncode == 0 and "%d records" % len(whole) in run.stderr, run.stderr
    back = os.path.join(work, "back.json")
    subprocess.run([TOOL, "convert", os.path.join(work, "fixed.csv"), back], check=True,
                   capture_output=True)
    with open(back) as f:
        assert json.load(f)["records"] == doc["records"]


def h5py_import():
    try:
        import h5py
    except ImportError:
        sys.exit("h5py is missing (python3-h5py): run scripts/setup.sh")
    return h5py


def h5_entries(f):
    """Every channel's entries as the CSV's rows would give them."""
    entries = []
    for unit in (k for k in f if k.startswith("unit")):
        for name, g in f[unit].items():
            n = len(g["host_time"])
            assert all(len(g[c]) == n for c in ("sample_time", "sample_index", "first",
                                                "second")), name
            for i in range(n):
                entries.append({"unit": g.attrs["unit"], "channel": g.attrs["channel"],
                                "host_time": g["host_time"][i],
                                "sample_time": g["sample_time"][i],
                                "sample_index": g["sample_index"][i],
                                "first": g["first"][i], "second": g["second"][i]})
    return entries


def check_hdf5(path, work):
    """The metadata as attributes, each channel's columns, the events; then
    the same file as the tool's CSV, read with pandas, holds the same."""
    h5py = h5py_import()
    import pandas
    with h5py.File(path, "r") as f:
        a = f.attrs
        assert a["note"] == NOTE and a["time_base"] == 0.001 and a["host"], dict(a)
        assert a["began"].endswith("Z") and a["ended"] and a["reason"] == "ended after the duration"
        units = {k: f[k].attrs for k in f if k.startswith("unit")}
        assert len(units) == 2 and all(u["kind"] == "simulated" and u["path"]
                                       for u in units.values()), units
        started = {}
        for unit, channel, cycle in CHANNELS:
            g = f["unit%d/channel%d" % (unit, channel)]
            assert g.attrs["mode"] == 1 and abs(g.attrs["period"] - cycle / 1000) < 1e-12
            assert "sample number" in g.attrs["second_meaning"]
            assert g["host_time"].chunks and g["host_time"].compression == "gzip"
            assert g["host_time"].maxshape == (None,)
            started[(unit, channel)] = g.attrs["started"]
        polled = f["unit%d/channel%d" % POLLED]
        assert polled.attrs["mode"] == 0 and polled.attrs["interval_ms"] == 10
        started[POLLED] = polled.attrs["started"]
        entries = h5_entries(f)
        check_entries(entries, started)
        kinds = {v: k for k, v in h5py.check_enum_dtype(f["events"].dtype["event"]).items()}
        events = pandas.DataFrame(f["events"][:])
        names = [kinds[k] for k in events["event"]]
        assert names.count("channel started") == len(started) and names[-1] == "end", names
        for unit, channel, _ in CHANNELS:
            assert f["unit%d/channel%d" % (unit, channel)].attrs["entries"] == len(
                [e for e in entries if (e["unit"], e["channel"]) == (unit, channel)])
        frame = pandas.DataFrame({k: f["unit0/channel1"][k][:] for k in f["unit0/channel1"]})
        assert frame["sample_index"].is_monotonic_increasing and len(frame) > 0
    # The CSV of the same file: the same entries and events.
    same = os.path.join(work, "from-h5.csv")
    subprocess.run([TOOL, "convert", path, same], check=True, capture_output=True)
    rows = pandas.read_csv(same, comment="#")
    from_csv = rows[rows["event"].isna()]
    assert len(from_csv) == len(entries), (len(from_csv), len(entries))
    # The CSV writes times to the microsecond.
    key = lambda e: (int(e["unit"]), int(e["channel"]), float(e["host_time"]))
    got = sorted((key(e), int(e["first"]), int(e["second"])) for e in entries)
    want = sorted((key(e), int(e["first"]), int(e["second"]))
                  for e in from_csv.to_dict("records"))
    for (g, *g_values), (w, *w_values) in zip(got, want):
        assert g[:2] == w[:2] and abs(g[2] - w[2]) <= 0.6e-6 and g_values == w_values, (g, w)
    csv_events = list(rows[rows["event"].notna()]["event"])
    assert csv_events == names, (csv_events, names)


def check_killed_hdf5(work):
    """An HDF5 recording killed mid-run opens as it is, with no repair, and
    holds whole rows up to its last flush; at several moments of the run,
    so that a kill during a flush would show too."""
    h5py = h5py_import()
    for phase in (0, 0.35, 0.7, 0.95):
        cut = os.path.join(work, "killed.h5")
        if os.path.exists(cut):
            os.remove(cut)
        tool = subprocess.Popen([TOOL, "record", "0:0:1:1", "0:1:1:1", "0:2:1:1", "--out", cut],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The file grows only when it is flushed: with its metadata (about
        # 20 kB for these channels), then a second of entries (about 80 kB);
        # the kill lands at a phase after the first flush of entries.
        size = 0
        for _ in range(1000):  # a bound, not a measurement
            size = os.path.getsize(cut) if os.path.exists(cut) else 0
            if size > 40000:
                break
            time.sleep(0.01)
        time.sleep(phase)
        tool.send_signal(signal.SIGKILL)
        tool.wait()
        assert size > 40000, size
        for channel in range(3):  # the kill left them running
            subprocess.run([TOOL, "stop", "0", str(channel)], capture_output=True)
        with h5py.File(cut, "r") as f:
            assert "ended" not in f.attrs, dict(f.attrs)
            total = 0
            for channel in range(3):
                g = f["unit0/channel%d" % channel]
                n = len(g["host_time"])
                assert all(len(g[c]) == n for c in ("sample_index", "first", "second")), phase
                assert list(g["sample_index"][:]) == list(range(1, n + 1)), phase
                total += n
            # Right at a flush the kill may cut it: the flush before holds no entries.
            assert total > 0 or phase == 0, phase
        run = subprocess.run([TOOL, "convert", cut, os.path.join(work, "killed.csv"), "--force"],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0 and "the input was cut" in run.stderr, run.stderr
        assert "(%d entries" % total in run.stderr, (total, run.stderr)


def panel_check(panel, xs, ys):
    """The axes end at the data: x exactly, y from 0 with a little headroom."""
    x_min, x_max = float(panel.get("data-x-min")), float(panel.get("data-x-max"))
    y_min, y_max = float(panel.get("data-y-min")), float(panel.get("data-y-max"))
    assert abs(x_min - min(xs)) < 2e-6 and abs(x_max - max(xs)) < 2e-6, (x_min, x_max, min(xs),
                                                                          max(xs))
    assert y_min == min(0, min(ys)) and max(ys) < y_max <= 1.1 * max(ys), (y_min, y_max, max(ys))
    ticks = [t for t in panel.iter(SVG + "line") if t.get("class", "").startswith("tick")]
    assert len(ticks) >= 6, len(ticks)
    lines = panel.findall(SVG + "g/" + SVG + "polyline")
    assert len(lines) == len(CHANNELS)
    for line in lines:
        assert len(line.get("points").split()) > 10


def check_svg(path, rows, began):
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg"
    assert (root.get("width"), root.get("height")) == ("1200", "800")
    assert began in root.find(SVG + "title").text
    panels = {p.get("id"): p for p in root.iter(SVG + "g") if p.get("class") == "panel"}
    assert set(panels) == {"rates"}, panels
    xs, rates = [], []
    for r in rows:
        if r["event"] or (int(r["unit"]), int(r["channel"])) == POLLED:
            continue
        unit, channel = int(r["unit"]), int(r["channel"])
        cycle = [c for c in CHANNELS if c[:2] == (unit, channel)][0][2]
        xs.append(float(r["sample_time"]))
        rates.append(int(r["first"]) / (cycle / 1000))
    panel_check(panels["rates"], xs, rates)
    texts = " ".join(t.text or "" for t in root.iter(SVG + "text"))
    for needed in ("time (s after began)", "rate (pulses/s)", "unit 2 channel 2: mode 1, cycle 8 = 8 ms"):
        assert needed in texts, needed


def png_colours(path):
    """The distinct byte values of a PNG's pixel rows: a blank page has few."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    return len(set(zlib.decompress(idat)))


def check_browser(path, work):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium not found: the SVG was checked as XML only")
        return
    shot = os.path.join(work, "shot.png")
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + os.path.join(work, "profile"), "--window-size=1040,900",
            "--screenshot=" + shot, "file://" + os.path.abspath(path)]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    subprocess.run(args, capture_output=True, timeout=120)
    assert os.path.exists(shot), "chromium drew no screenshot"
    assert png_colours(shot) > 20, "the screenshot is blank"
    print("chromium drew the plot:", shot)


def main():
    work = tempfile.mkdtemp(prefix="nuvari-recording-check-")
    os.environ["XDG_RUNTIME_DIR"] = work  # units of this check's own
    try:
        path = os.path.join(work, "r.csv")
        record(path)
        rows, _ = check_csv(path)
        check_pandas(path, rows)
        plotted = os.path.join(work, "p.csv")
        record(plotted, "--plot", os.path.join(work, "p.svg"), polled=False)
        record(os.path.join(work, "r.json"))
        record(os.path.join(work, "r.jsonl"))
        if HDF5:
            record(os.path.join(work, "r.h5"))
        check_json(os.path.join(work, "r.json"), os.path.join(work, "r.jsonl"))
        with open(plotted) as f:
            began = [l for l in f if l.startswith("# began: ")][0].split()[2]
        check_svg(os.path.join(work, "p.svg"), csv_rows(plotted), began)
        for name in ("r.json", "r.jsonl") + (("r.h5",) if HDF5 else ()):
            svg = os.path.join(work, name + ".svg")
            run = subprocess.run([TOOL, "plot", os.path.join(work, name), "-o", svg],
                                 capture_output=True, text=True, timeout=60)
            assert run.returncode == 0 and "plot of 4 channels" in run.stderr, run.stderr
            panels = {g.get("id"): g for g in ET.parse(svg).getroot().iter(SVG + "g")
                      if g.get("class") == "panel"}
            # The sampling channels' rates as lines, the polled one's counts as markers.
            assert len(panels["rates"].findall(SVG + "g/" + SVG + "polyline")) == 3, name
            assert panels["counts"].findall(SVG + "g/" + SVG + "circle"), name
        check_killed_json(work)
        if HDF5:
            check_hdf5(os.path.join(work, "r.h5"), work)
            check_killed_hdf5(work)
        check_browser(os.path.join(work, "p.svg"), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("recording check passed")


main()
