"""nuvari serve under load: 12 channels of 4 simulated units at cycle 1,
8 viewers reading the event stream as a browser does, and a recording of
all 12 made through the API (as the page makes it) at the same time.
Measures the latency from the FIFO read (each event's newest entry's
monoNs) to the viewer, the server's CPU time per entry, and the entries
lost in the recording (fails when any is). Then, on a page with one
channel running, how soon an unplug (`nuvari sim unplug`, from its start)
shows in the state event, for a unit the page holds and for one it does not
(median and worst of a few tries).
Usage: serve_bench.py NUVARI_TOOL [SECONDS [viewers]]"""
import os
import random
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve"))
from serve_support import Served, Stream  # noqa: E402

def viewer(served, stop, latencies):
    host, port = served.host.split(":")
    s = socket.create_connection((host, int(port)))
    s.sendall(("GET /api/events?token=%s HTTP/1.1\r\nHost: %s\r\n\r\n"
               % (served.token, served.host)).encode())
    s.settimeout(1)
    pending = b""
    while not stop.is_set():
        try:
            chunk = s.recv(1 << 16)
        except socket.timeout:
            continue
        if not chunk:
            break
        now = time.monotonic_ns()
        pending += chunk
        # Events are JSON on one data line; the read time is a plain field.
        while True:
            at = pending.find(b'"read":')
            if at < 0:
                pending = pending[-16:]
                break
            end = pending.find(b",", at)
            if end < 0:
                pending = pending[at:]
                break
            read = int(pending[at + 7:end])
            at = pending.find(b'"taken":', end)
            stop_at = pending.find(b",", at) if at >= 0 else -1
            if stop_at < 0:
                pending = pending[pending.rfind(b'"read":', 0, end):]
                break
            taken = int(pending[at + 8:stop_at])
            if read > 0:
                latencies.append(((now - read) / 1e6, (taken - read) / 1e6))
            pending = pending[stop_at:]
    s.close()


def unplug_seconds(tool, tries):
    """Seconds from the start of `nuvari sim unplug` to the viewer having
    the state event that says it, for unit 0 (held: a channel runs on it)
    and unit 3 (not held), each `tries` times."""
    served = Served(tool)
    page = Stream(served)
    taken = {"held": [], "not held": []}
    try:
        page.until(lambda name, _: name == "state")
        served.post("/api/channel/start", {"unit": 0, "channel": 0, "mode": 1, "cycle": 10})
        said = {"held": (0, lambda u: u["unplugged"]), "not held": (3, lambda u: not u["present"])}
        for _ in range(tries):
            for which, (unit, gone) in said.items():
                # At any moment of the page's once-a-second look at the units.
                time.sleep(random.random())
                t0 = time.monotonic()
                served.sim("unplug", str(unit))
                page.until(lambda name, data: name == "state" and gone(data["units"][unit]))
                taken[which].append(time.monotonic() - t0)
                served.sim("plug", str(unit))
                page.until(lambda name, data: name == "state" and not gone(data["units"][unit]))
    finally:
        page.close()
        served.close()
    return taken


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    tool = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    viewers = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    served = Served(tool)
    try:
        channels = [(u, c) for u in range(4) for c in range(3)]
        for u, c in channels:
            served.post("/api/channel/start", {"unit": u, "channel": c, "mode": 1, "cycle": 1})
        stop = threading.Event()
        latencies = [[] for _ in range(viewers)]
        threads = [threading.Thread(target=viewer, args=(served, stop, latencies[i]))
                   for i in range(viewers)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        name = served.post("/api/record/start", {"channels": [list(x) for x in channels],
                                                 "format": "csv"})["name"]
        cpu0 = cpu_seconds(served.proc.pid)
        t0 = time.monotonic()
        time.sleep(seconds)
        cpu = cpu_seconds(served.proc.pid) - cpu0
        wall = time.monotonic() - t0
        result = served.post("/api/record/stop", {"name": name})
        stop.set()
        for t in threads:
            t.join()
        body = served.get("/recordings/" + name).decode().splitlines()
        rows = [line for line in body if line and not line.startswith("#") and ",," not in line[:2]]
        data = sorted(x[0] for each in latencies for x in each)
        engine = sorted(x[1] for each in latencies for x in each)
        entries = result["entries"]
        lost = result["missing"] + result["dropped"]
        print("| figure | value |")
        print("|---|---|")
        print("| channels, viewers, seconds | 12 (4 units x 3, mode 1, cycle 1), %d, %.1f |" % (viewers, wall))
        print("| events received by the viewers | %d |" % len(data))
        print("| latency FIFO read to viewer, median | %.1f ms |" % statistics.median(data))
        print("| latency FIFO read to viewer, p99 | %.1f ms |" % data[int(len(data) * 0.99) - 1])
        print("| of which FIFO read to the server taking it (the engine's delivery), median, p99 | %.1f ms, %.1f ms |"
              % (statistics.median(engine), engine[int(len(engine) * 0.99) - 1]))
        print("| entries recorded | %d (%.0f/s) |" % (entries, entries / wall))
        print("| server CPU per entry (the viewers and the recording) | %.2f us |" % (cpu / max(entries, 1) * 1e6))
        print("| server CPU | %.0f %% of one core |" % (cpu / wall * 100))
        print("| entries lost in the recording (missing + dropped) | %d |" % lost)
        assert lost == 0, result
        assert len(rows) >= entries, (len(rows), entries)
        assert result["error"] == "", result
    finally:
        served.close()
    tries = 7 if seconds >= 5 else 1
    for which, times in unplug_seconds(tool, tries).items():
        print("| unplug shown on the page, a unit it %s, median / worst of %d | %.0f ms / %.0f ms |"
              % ("holds" if which == "held" else "does not hold", tries,
                 statistics.median(times) * 1e3, max(times) * 1e3))


if __name__ == "__main__":
    main()
