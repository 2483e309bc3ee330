#!/usr/bin/env python3
"""The plot as a reader sees it: an hour of twelve channels at cycle 1 made
as a file (one spike, one gap), and a short recording of every mode, drawn
by nuvari plot, then read as XML and rendered in headless Chromium, where
what is drawn (the lines' extent, the spike's height, the gap's place, the
markers, nothing outside the 1200x800 window) is held against the data.
Usage: plot_check.py NUVARI_TOOL"""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

TOOL = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
SVG = "{http://www.w3.org/2000/svg}"

# Runs in the browser: what each panel's frame, lines, gaps and markers
# cover on the page, and the whole drawing's box.
MEASURE = """
<script>
window.onload = function () {
  const box = b => ({x: b.x, y: b.y, w: b.width, h: b.height});
  const out = {svg: box(document.querySelector("svg").getBBox()), panels: {}};
  for (const p of document.querySelectorAll("g.panel")) {
    const panel = {frame: box(p.querySelector("rect.frame").getBBox()), channels: [], gaps: []};
    for (const a of ["x-min", "x-max", "y-min", "y-max"]) panel[a] = +p.dataset[a.replace("-m", "M")];
    for (const g of p.querySelectorAll("g.channel")) {
      panel.channels.push({unit: +g.dataset.unit, channel: +g.dataset.channel,
        lines: [...g.querySelectorAll("polyline")].map(l => box(l.getBBox())),
        markers: [...g.querySelectorAll("circle")].map(m => box(m.getBBox()))});
    }
    for (const r of p.querySelectorAll("rect.gap")) {
      panel.gaps.push(Object.assign(box(r.getBBox()), {unit: +r.dataset.unit,
        channel: +r.dataset.channel, missing: +r.dataset.missing}));
    }
    out.panels[p.id] = panel;
  }
  document.getElementById("out").textContent = JSON.stringify(out);
};
</script>
"""


def chromium_measure(svg_path, work):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        sys.exit("chromium is missing (Debian: chromium): run scripts/setup.sh")
    with open(svg_path) as f:
        svg = f.read().split("?>", 1)[1]
    page = os.path.join(work, "measure.html")
    with open(page, "w") as f:
        f.write("<!DOCTYPE html><html><body style=\"margin:0\">" + svg +
                "<pre id=\"out\"></pre>" + MEASURE + "</body></html>")
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + os.path.join(work, "profile"), "--window-size=1200,800",
            "--virtual-time-budget=10000", "--dump-dom", "file://" + page]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    run = subprocess.run(args, capture_output=True, text=True, timeout=180)
    found = re.search(r'<pre id="out">(.*?)</pre>', run.stdout, re.S)
    assert found and found.group(1), run.stderr[-2000:]
    return json.loads(html.unescape(found.group(1)))


def plot(recording, svg, *more, code=0):
    run = subprocess.run([TOOL, "plot", recording, "-o", svg, "--force", *more],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == code, run.stderr
    return run


def pixel_x(panel, x):
    f = panel["frame"]
    return f["x"] + (x - panel["x-min"]) / (panel["x-max"] - panel["x-min"]) * f["w"]


def pixel_y(panel, y):
    f = panel["frame"]
    return f["y"] + f["h"] - (y - panel["y-min"]) / (panel["y-max"] - panel["y-min"]) * f["h"]


def check_window(drawn):
    """Nothing drawn outside a 1200x800 window."""
    s = drawn["svg"]
    assert s["x"] >= 0 and s["y"] >= 0 and s["x"] + s["w"] <= 1200 and s["y"] + s["h"] <= 800, s


def check_hour(work):
    """One spike and one gap in 43 million entries: both survive the
    reduction to pixel columns, and the axes end at the data."""
    made = os.path.join(work, "hour.h5")
    truth = json.loads(subprocess.run([sys.executable, os.path.join(
        HERE, "..", "support", "long_recording.py"), made], check=True, capture_output=True,
        text=True).stdout)
    svg = os.path.join(work, "hour.svg")
    plot(made, svg)
    root = ET.parse(svg).getroot()
    panels = {g.get("id"): g for g in root.iter(SVG + "g") if g.get("class") == "panel"}
    assert set(panels) == {"rates"}, panels
    rates = panels["rates"]
    spike_rate = truth["spike"]["value"] / 0.001
    assert abs(float(rates.get("data-x-min")) - 0.002) < 1e-9, rates.get("data-x-min")
    assert abs(float(rates.get("data-x-max")) - truth["end"]) < 1e-6, rates.get("data-x-max")
    assert spike_rate < float(rates.get("data-y-max")) <= 1.1 * spike_rate
    gaps = [r for r in rates.iter(SVG + "rect") if r.get("class") == "gap"]
    g = truth["gap"]
    assert len(gaps) == 1 and gaps[0].get("data-missing") == str(g["missing"]), \
        [r.attrib for r in gaps]
    assert abs(float(gaps[0].get("data-from")) - g["from"]) < 1e-6
    assert abs(float(gaps[0].get("data-to")) - g["to"]) < 1e-6
    assert "500 missing" in " ".join(t.text or "" for t in root.iter(SVG + "text"))

    drawn = chromium_measure(svg, work)
    check_window(drawn)
    p = drawn["panels"]["rates"]
    frame = p["frame"]
    for c in p["channels"]:
        lines = c["lines"]
        assert lines and not c["markers"], c
        # The lines reach both ends of the frame: the axes end at the data.
        assert abs(min(l["x"] for l in lines) - frame["x"]) < 1.5, (c, frame)
        assert abs(max(l["x"] + l["w"] for l in lines) - (frame["x"] + frame["w"])) < 1.5
        top = min(l["y"] for l in lines)
        if (c["unit"], c["channel"]) == (truth["spike"]["unit"], truth["spike"]["channel"]):
            assert abs(top - pixel_y(p, spike_rate)) < 1.5, (top, pixel_y(p, spike_rate))
        else:  # the others stay at their 20 to 24 pulses a sample
            assert top > pixel_y(p, 30 / 0.001), c
        if (c["unit"], c["channel"]) == (g["unit"], g["channel"]):
            # Two lines, neither bridging the gap.
            left, right = pixel_x(p, g["from"]), pixel_x(p, g["to"])
            assert len(lines) == 2, lines
            for l in lines:
                assert l["x"] + l["w"] <= left + 1 or l["x"] >= right - 1, (l, left, right)
        else:
            assert len(lines) == 1, c
    shaded = p["gaps"]
    assert len(shaded) == 1 and shaded[0]["missing"] == g["missing"]
    assert abs(shaded[0]["x"] - pixel_x(p, g["from"])) < 1 and shaded[0]["w"] >= 1.5


def check_modes(work):
    """Every mode in one short recording: sampling channels of different
    periods as rates, a one-cycle channel and a polled one as markers."""
    rec = os.path.join(work, "modes.csv")
    run = subprocess.run([TOOL, "record", "0:0:1:5", "0:1:1:10", "0:2:2:50", "1:0:0",
                          "--duration", "0.8", "--out", rec, "--force"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    rows = [l.rstrip("\n").split(",") for l in open(rec) if not l.startswith("#")][1:]
    entries = [r for r in rows if not r[7]]
    svg = os.path.join(work, "modes.svg")
    plot(rec, svg, "--title", "bench 7 & co")
    root = ET.parse(svg).getroot()
    texts = " ".join(t.text or "" for t in root.iter(SVG + "text"))
    for needed in ("bench 7 & co", "rate (pulses/s)",
                   "pulses counted (mode 0)", "unit 0 channel 1: mode 1, cycle 10 = 10 ms",
                   "unit 0 channel 0: mode 1, cycle 5 = 5 ms",
                   "unit 1 channel 0: mode 0, read every 10 ms"):
        assert needed in texts, (needed, texts)
    panels = {g.get("id"): g for g in root.iter(SVG + "g") if g.get("class") == "panel"}
    assert set(panels) == {"rates", "counts"}, panels
    # The one-cycle channel: one entry, a marker at its rate with its value beside it.
    one = [e for e in entries if (e[2], e[3]) == ("0", "2")]
    assert len(one) == 1, one
    marker = [c for g in panels["rates"].iter(SVG + "g") if g.get("data-channel") == "2"
              for c in g.iter(SVG + "circle")]
    assert len(marker) == 1 and float(marker[0].get("data-y")) == int(one[0][5]) / 0.05, marker
    polled = [c for c in panels["counts"].iter(SVG + "circle")]
    counts = [int(e[5]) + 65536 * int(e[6]) for e in entries if (e[2], e[3]) == ("1", "0")]
    assert polled and max(float(c.get("data-y")) for c in polled) == max(counts)
    drawn = chromium_measure(svg, work)
    check_window(drawn)
    counts_panel = drawn["panels"]["counts"]
    assert counts_panel["channels"][0]["markers"] and not counts_panel["channels"][0]["lines"]
    # --channels and --from/--to: only what was asked, the axis exactly that range.
    part = os.path.join(work, "part.svg")
    plot(rec, part, "--channels", "0:1", "--from", "0.2", "--to", "0.6")
    root = ET.parse(part).getroot()
    legend = [t.text for g in root.iter(SVG + "g") if g.get("class") == "legend"
              for t in g.iter(SVG + "text")]
    assert legend == ["unit 0 channel 1: mode 1, cycle 10 = 10 ms"], legend
    rates = [g for g in root.iter(SVG + "g") if g.get("id") == "rates"][0]
    assert (float(rates.get("data-x-min")), float(rates.get("data-x-max"))) == (0.2, 0.6)
    for bad in (["--channels", "3:2"], ["--channels", "0"], ["--from", "0.5", "--to", "0.1"]):
        plot(rec, os.path.join(work, "bad.svg"), *bad, code=2)


def main():
    work = tempfile.mkdtemp(prefix="nuvari-plot-check-")
    os.environ["XDG_RUNTIME_DIR"] = work  # units of this check's own
    try:
        check_modes(work)
        check_hour(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("plot check passed")


main()
