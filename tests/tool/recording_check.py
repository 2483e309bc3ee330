#!/usr/bin/env python3
"""A recording as its users read it: Python's csv and json modules, pandas,
and the SVG plot as XML (its axes against the data) and in a headless
browser. Usage: recording_check.py NUVARI_TOOL"""
import csv
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

TOOL = sys.argv[1]
CHANNELS = [(0, 0, 5), (0, 1, 5), (2, 2, 8)]  # unit, channel, cycle; all mode 1
SVG = "{http://www.w3.org/2000/svg}"


def record(out, *more):
    specs = ["%d:%d:1:%d" % c for c in CHANNELS]
    run = subprocess.run([TOOL, "record", *specs, "--duration", "0.5", "--out", out, *more],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run


def csv_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(line for line in f if not line.startswith("#")))


def check_csv(path):
    rows = csv_rows(path)
    assert rows and list(rows[0]) == ["time", "unit", "channel", "entry", "first", "second"]
    for unit, channel, _ in CHANNELS:
        mine = [r for r in rows if (int(r["unit"]), int(r["channel"])) == (unit, channel)]
        assert [int(r["second"]) for r in mine] == list(range(1, len(mine) + 1)), mine[:5]
        times = [float(r["time"]) for r in mine]
        assert times == sorted(times) and 0 <= times[0] and times[-1] < 30, times[:5]
    with open(path) as f:
        meta = [line for line in f if line.startswith("# ")]
    assert any(line.startswith("# began: ") for line in meta), meta
    assert sum(line.startswith("# channel: ") for line in meta) == len(CHANNELS), meta
    return rows


def check_pandas(path, rows):
    try:
        import pandas
    except ImportError:
        sys.exit("pandas is missing (python3-pandas): run scripts/setup.sh")
    frame = pandas.read_csv(path, comment="#")
    assert len(frame) == len(rows), (len(frame), len(rows))
    assert list(frame.columns) == ["time", "unit", "channel", "entry", "first", "second"]
    assert frame["time"].dtype.kind == "f" and frame["first"].dtype.kind == "i"
    per_channel = frame.groupby(["unit", "channel"]).size()
    assert len(per_channel) == len(CHANNELS), per_channel


def check_json(path_json, path_jsonl):
    with open(path_json) as f:
        doc = json.load(f)
    assert [c["channel"] for c in doc["recording"]["channels"]] == [c[1] for c in CHANNELS]
    counts = {(c["unit"], c["channel"]): c["entries"] for c in doc["summary"]["channels"]}
    for unit, channel, _ in CHANNELS:
        mine = [e for e in doc["entries"] if (e["unit"], e["channel"]) == (unit, channel)]
        assert len(mine) == counts[(unit, channel)] > 0
    with open(path_jsonl) as f:
        lines = [json.loads(line) for line in f]
    assert "recording" in lines[0] and "summary" in lines[-1]
    assert all("first" in e and isinstance(e["time"], float) for e in lines[1:-1])


def panel_check(panel, xs, ys):
    x_min, x_max = float(panel.get("data-x-min")), float(panel.get("data-x-max"))
    y_min, y_max = float(panel.get("data-y-min")), float(panel.get("data-y-max"))
    assert x_min <= min(xs) and max(xs) <= x_max, (x_min, x_max, min(xs), max(xs))
    assert y_min <= min(ys) and max(ys) <= y_max, (y_min, y_max, min(ys), max(ys))
    # Round, but not so loose that the data is a sliver of the panel.
    assert x_max - x_min <= 2 * max(xs) + 1e-9, (x_min, x_max)
    assert y_max - y_min <= 2.5 * max(ys), (y_min, y_max, max(ys))
    ticks = [t for t in panel.iter(SVG + "line") if t.get("class", "").startswith("tick")]
    assert len(ticks) >= 6, len(ticks)
    lines = panel.findall(SVG + "polyline")
    assert len(lines) == len(CHANNELS)
    for line in lines:
        assert len(line.get("points").split()) > 10


def check_svg(path, rows, began):
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg"
    assert began in root.find(SVG + "title").text
    panels = {p.get("id"): p for p in root.iter(SVG + "g") if p.get("class") == "panel"}
    assert set(panels) == {"values", "rates"}, panels
    xs, firsts, rates = [], [], []
    started = {}
    with open(path.replace(".svg", ".csv")) as f:
        for line in f:
            if line.startswith("# channel: "):
                w = line.split()
                started[(int(w[3]), int(w[5]))] = float(w[11])
    for r in rows:
        unit, channel = int(r["unit"]), int(r["channel"])
        cycle = [c for c in CHANNELS if c[:2] == (unit, channel)][0][2]
        xs.append(started[(unit, channel)] + int(r["second"]) * cycle / 1000)
        firsts.append(int(r["first"]))
        rates.append(int(r["first"]) / (cycle / 1000))
    panel_check(panels["values"], xs, firsts)
    panel_check(panels["rates"], xs, rates)
    texts = " ".join(t.text or "" for t in root.iter(SVG + "text"))
    for needed in ("time (s)", "rate (pulses/s)", "first value (pulses)",
                   "unit 2 channel 2: mode 1, cycle 8"):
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
        record(path, "--plot", os.path.join(work, "r.svg"))
        rows = check_csv(path)
        check_pandas(path, rows)
        record(os.path.join(work, "r.json"))
        record(os.path.join(work, "r.jsonl"))
        check_json(os.path.join(work, "r.json"), os.path.join(work, "r.jsonl"))
        with open(path) as f:
            began = [l for l in f if l.startswith("# began: ")][0].split()[2]
        check_svg(os.path.join(work, "r.svg"), rows, began)
        for name in ("r.json", "r.jsonl"):
            svg = os.path.join(work, name + ".svg")
            run = subprocess.run([TOOL, "plot", os.path.join(work, name), "-o", svg],
                                 capture_output=True, text=True, timeout=60)
            assert run.returncode == 0 and "plot of 3 channels" in run.stderr, run.stderr
            panels = [g for g in ET.parse(svg).getroot().iter(SVG + "g")
                      if g.get("class") == "panel"]
            assert len(panels) == 2 and all(len(p.findall(SVG + "polyline")) == 3
                                            for p in panels), name
        check_browser(os.path.join(work, "r.svg"), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("recording check passed")


main()
