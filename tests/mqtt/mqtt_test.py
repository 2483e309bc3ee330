"""nuvari publish and record --from against a real broker: Debian's
mosquitto, started here on a free loopback port with a config file written
here, stopped at the end. Each publisher is a process on simulated units of
its own (tests/support/fresh_units.sh), as a host of its own would be.

Usage: mqtt_test.py TOOL FRESH_UNITS CASE; prints "mqtt CASE passed"."""

import csv
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import mqtt_broker  # noqa: E402
from mqtt_broker import free_port, published  # noqa: E402

TOOL, FRESH, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
HDF5 = "json,hdf5}" in subprocess.run([TOOL, "record", "--help"], capture_output=True,
                                text=True).stdout
WORK = tempfile.mkdtemp(prefix="nuvari-mqtt-")
STARTED = []  # every process started here, ended at the end if still running


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    STARTED.append(p)
    return p


def Broker(lines, port=None, hosts=None):
    return mqtt_broker.Broker(WORK, lines, port, hosts or Hosts.LOOPBACK, spawn)


def units_env(name):
    env = dict(os.environ, NUVARI_UNITS="sim")
    env.pop("NUVARI_MQTT_USER", None)
    env.pop("NUVARI_MQTT_PASSWORD", None)
    return env


def publisher(name, url, channels, seconds, extra=(), env=None, hosts=None):
    """A publisher on fresh simulated units of its own, on its host."""
    args = ["sh", FRESH, os.path.join(WORK, "units-" + name), TOOL, "publish", "--broker", url,
            "--name", name, "--duration", str(seconds)] + list(extra) + list(channels)
    return spawn((hosts or Hosts.LOOPBACK).at(name, args), env=env or units_env(name),
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def gatherer(url, out, count, extra=(), env=None, hosts=None, seconds=120):
    """The gatherer, beside the broker."""
    args = [TOOL, "record", "--from", url, "--publishers", str(count), "--out", out,
            "--duration", str(seconds)] + list(extra)
    return spawn((hosts or Hosts.LOOPBACK).at_broker(args), env=env or units_env("g"),
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, name, codes=(0,)):
    out, err = proc.communicate(timeout=90)
    if proc.returncode not in codes:
        raise SystemExit("%s exited %d, not %s:\n%s" % (name, proc.returncode, codes, err))
    return err


def rows(path):
    with open(path) as f:
        return list(csv.DictReader(l for l in f if not l.startswith("#")))


def check_exactly_once(path, sent, allow_gaps=()):
    """Every entry once, in order, per publisher and channel: the simulated
    units number samples 1, 2, 3 ...; `sent` the entries each publisher said
    it sent."""
    per = {}
    for r in rows(path):
        if r["event"]:
            continue
        key = (r["publisher"], r["unit"], r["channel"])
        per.setdefault(key, []).append(int(r["sample_index"]))
    for name, count in sent.items():
        mine = {k: v for k, v in per.items() if k[0] == name}
        total = sum(len(v) for v in mine.values())
        for key, indexes in mine.items():
            if len(set(indexes)) != len(indexes):
                raise SystemExit("%s: duplicates in the recording" % (key,))
            if indexes != sorted(indexes):
                raise SystemExit("%s: out of order" % (key,))
            if name not in allow_gaps and indexes != list(range(1, len(indexes) + 1)):
                raise SystemExit("%s: entries missing" % (key,))
        if name not in allow_gaps and total != count:
            raise SystemExit("%s: %d entries recorded, %d published" % (name, total, count))
    return per


def case_three_publishers():
    names = ("host-a", "host-b", "host-c")
    hosts = Hosts(names)
    print("mqtt three_publishers: hosts on " + hosts.how)
    broker = Broker(["allow_anonymous true"], hosts=hosts)
    out = os.path.join(WORK, "all.csv")
    g = gatherer(broker.url(), out, 3, hosts=hosts)
    time.sleep(0.5)
    pubs = {n: publisher(n, hosts.url(n, broker), ["0:0:1:1", "0:1:1:2", "1:2:1:5"], 3,
                         hosts=hosts)
            for n in names}
    sent = {n: published(finish(p, n)) for n, p in pubs.items()}
    err = finish(g, "the gatherer")
    per = check_exactly_once(out, sent)
    if len(per) != 9 or "0 entries never arrived" not in err:
        raise SystemExit("not every channel of every publisher: %s\n%s" % (sorted(per), err))
    own_addresses_check(broker, hosts)
    broker.stop()


def case_foreign_readers():
    """mosquitto_sub and paho-mqtt read the payloads as docs/scale.md says."""
    import paho.mqtt.client as mqtt
    broker = Broker(["allow_anonymous true"])
    got = []
    done = threading.Event()
    client = mqtt.Client(client_id="paho-check")
    client.on_connect = lambda c, u, f, rc: c.subscribe("nuvari/#", qos=1)
    client.on_message = lambda c, u, m: got.append((m.topic, m.payload))
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    sub = spawn(["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-q", "1",
                            "-t", "nuvari/lab-1/0/1/entries", "-C", "3"],
                           stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    err = finish(publisher("lab-1", broker.url(), ["0:1:1:1", "0:2:0"], 1), "the publisher")
    time.sleep(0.5)
    client.loop_stop()
    lines = sub.communicate(timeout=10)[0].splitlines()
    first = json.loads(lines[0])
    if (first["publisher"], first["unit"], first["channel"], first["seq"]) != ("lab-1", 0, 1, 0):
        raise SystemExit("mosquitto_sub read: " + lines[0])
    seq = {}
    total = 0
    for topic, payload in got:
        p = json.loads(payload)
        if topic.endswith("/entries"):
            assert p["fields"] == ["sample_index", "host_time_us", "sample_time_us", "first",
                                   "second"], p["fields"]
            assert topic == "nuvari/lab-1/%d/%d/entries" % (p["unit"], p["channel"]), topic
            key = (p["unit"], p["channel"])
            if seq.get(key, 0) != p["seq"] or p["count"] != len(p["entries"]):
                raise SystemExit("sequence %s after %s in %s" % (p["seq"], seq.get(key), topic))
            seq[key] = p["seq"] + p["count"]
            total += p["count"]
            if len(payload) > 128 * 1024:
                raise SystemExit("a payload of %d bytes" % len(payload))
            for e in p["entries"]:
                index, host_us, sample_us, a, b = e
                assert (index is None) == (p["channel"] == 2), e
                assert abs(host_us / 1e6 - time.time()) < 60, e
                assert 0 <= a <= 65535 and 0 <= b <= 65535, e
    if total != published(err) or (0, 2) not in seq:
        raise SystemExit("paho read %d entries of %d (%s)" % (total, published(err), seq))
    # What a late subscriber sees: the retained status and states.
    late = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-v",
                           "-t", "nuvari/lab-1/status", "-t", "nuvari/lab-1/+/+/state",
                           "-W", "2"], capture_output=True, text=True)
    retained = dict(l.split(" ", 1) for l in late.stdout.splitlines())
    if (json.loads(retained["nuvari/lab-1/status"])["state"] != "offline"
            or json.loads(retained["nuvari/lab-1/0/1/state"])["state"] != "stopped"):
        raise SystemExit("retained: %s" % retained)
    broker.stop()


def case_broker_restart():
    """The broker stopped and started again mid-run: with its persistence and
    the gatherer's persistent session nothing is lost within the queue bound;
    a publisher with a small queue drops, says so, and the gatherer counts it."""
    store = os.path.join(WORK, "store") + "/"
    os.makedirs(store)
    broker = Broker(["allow_anonymous true", "persistence true", "persistence_location " + store]
                    + ["log_type " + t for t in ("error", "warning", "notice", "information",
                                                 "subscribe")])
    out = os.path.join(WORK, "restart.jsonl")
    g = gatherer(broker.url(), out, 2, ["--session", "restart-test"])
    time.sleep(0.5)
    big = publisher("big", broker.url(), ["0:0:1:1", "0:1:1:3"], 7)
    small = publisher("small", broker.url(), ["0:0:1:1"], 7, ["--queue", "300"])
    time.sleep(2)
    broker.stop()
    time.sleep(3)
    broker.start()
    sent_big = published(finish(big, "the big-queue publisher"))
    small_err = finish(small, "the small-queue publisher", (5,))
    err = finish(g, "the gatherer", (5,))
    if "dropped" not in small_err or "small unit 0 channel 0" not in err:
        raise SystemExit("the drop was not reported:\n%s\n%s" % (small_err, err))
    recs = [json.loads(l) for l in open(out) if l.strip()]
    dropped = [r for r in recs if r.get("event") == "dropped" and r.get("publisher") == "small"]
    if not dropped:
        raise SystemExit("no dropped event of the small publisher in the recording")
    with open(os.path.join(WORK, "restart.csv"), "w") as f:
        f.write("publisher,unit,channel,sample_index,event\n")
        for r in recs:
            if "publisher" in r and "sample_index" in r:
                f.write("%s,%s,%s,%s,%s\n" % (r["publisher"], r["unit"], r["channel"],
                                              r["sample_index"], r.get("event", "")))
    check_exactly_once(os.path.join(WORK, "restart.csv"), {"big": sent_big}, ("small",))
    # The broker came back with the session and its subscription: the
    # gatherer subscribed once, at its start (again would have the broker
    # send every retained state and status once more at each reconnect).
    subscribed = [l for l in broker.log_text().splitlines() if ": restart-test 1 nuvari/#" in l]
    if len(subscribed) != 1:
        raise SystemExit("the gatherer subscribed %d times:\n%s" % (len(subscribed),
                                                                  "\n".join(subscribed)))


def streams(path):
    """Per (publisher, unit, channel), in the recording's order: its entries
    (sample index, host time) and the gaps the gatherer counted (its
    `dropped` events: how many, the host time of the entry after them)."""
    per = {}
    for r in rows(path):
        key = (r["publisher"], r["unit"], r["channel"])
        if r["event"] == "dropped":
            per.setdefault(key, []).append(("gap", int(r["count"]), float(r["host_time"])))
        elif not r["event"]:
            per.setdefault(key, []).append(("entry", int(r["sample_index"]),
                                            float(r["host_time"])))
    return per


def accounted(key, items):
    """Walks a stream from sample 1: each entry must be the next one, each gap
    counts that many as never arrived. Returns how many are accounted for."""
    expected = 1
    for kind, n, _ in items:
        if kind == "gap":
            expected += n
        elif n != expected:
            raise SystemExit("%s: sample %d where %d was next: %s" % (
                key, n, expected,
                "a duplicate or out of order" if n < expected else "lost and not counted"))
        else:
            expected += 1
    return expected - 1


def never_arrived(err):
    """What the gatherer's summary says never arrived."""
    for line in err.splitlines():
        if "entries never arrived" in line and "duplicates dropped" in line:
            return int(line.rsplit(", ", 1)[1].split()[0])
    raise SystemExit("no summary: " + err)


def check_accounted(path, sent, err):
    """Every entry each publisher sent is in the recording once or counted by
    the gatherer as never arrived, and the counts add up exactly. Returns the
    entries counted as never arrived."""
    per = streams(path)
    gaps = sum(n for items in per.values() for kind, n, _ in items if kind == "gap")
    for name, count in sent.items():
        mine = sum(accounted(k, items) for k, items in per.items() if k[0] == name)
        if mine != count:
            raise SystemExit("%s sent %d entries; %d are recorded or counted as never arrived"
                             % (name, count, mine))
    if never_arrived(err) != gaps:
        raise SystemExit("the summary says %d never arrived, the recording %d:\n%s"
                         % (never_arrived(err), gaps, err))
    return gaps


def case_broker_killed():
    """The broker killed (SIGKILL) mid-run, its persistence saving each second
    and the gatherer in a persistent session. What it had saved comes back
    (again, where it had delivered it since); what it acknowledged to a
    publisher since its last save and had not delivered is lost. So every
    entry published is in the recording once or counted as never arrived.
    Stalled for 4 s before the kill, the gatherer takes nothing and the
    broker holds it all: what is lost is what arrived since the last save
    (mosquitto saves when a whole second has passed the interval: within
    2 s here), never the whole stall, as a broker that kept nothing would."""
    stall = 4.0
    for stalled in (False, True):
        store = os.path.join(WORK, "store-%d" % stalled) + "/"
        os.makedirs(store)
        broker = Broker(["allow_anonymous true", "persistence true",
                         "persistence_location " + store, "autosave_interval 1",
                         "max_queued_messages 100000"])
        out = os.path.join(WORK, "killed-%d.csv" % stalled)
        g = gatherer(broker.url(), out, 2, ["--session", "killed-%d" % stalled])
        time.sleep(0.5)
        pubs = {n: publisher(n, broker.url(), ["0:0:1:1", "0:1:1:3"], 9)
                for n in ("left", "right")}
        time.sleep(1.5)
        if stalled:
            g.send_signal(signal.SIGSTOP)
            time.sleep(stall)
        broker.stop(signal.SIGKILL)
        time.sleep(1)
        broker.start()
        if stalled:
            g.send_signal(signal.SIGCONT)
        sent = {n: published(finish(p, n)) for n, p in pubs.items()}
        lost = check_accounted(out, sent, finish(g, "the gatherer", (0, 5)))
        widest = 0.0
        for key, items in streams(out).items():
            for before, item in zip(items, items[1:]):
                if item[0] == "gap":
                    widest = max(widest, item[2] - before[2])
        print("mqtt broker_killed: gatherer %s: %d of %d entries never arrived, "
              "the widest gap %.2f s" % ("stalled" if stalled else "keeping up", lost,
                                       sum(sent.values()), widest))
        if widest >= stall - 1:
            raise SystemExit("a gap of %.2f s: the broker kept little of the %.1f s stall"
                             % (widest, stall))
        broker.stop()


def case_gatherer_sessions():
    """A gatherer's persistent session: (1) stopped and started again under
    the same session, three times over, each gets what was published while
    none was there: the recordings together lose nothing. QoS 1 delivers at
    least once, so what arrived as a gatherer was leaving (its acknowledgement
    behind its goodbye) comes again to the next: the recordings may overlap
    where one ends, never leave a hole. (2) The broker restarted without
    persistence forgot the session, and the gatherer subscribes again."""
    broker = Broker(["allow_anonymous true"])
    channels = ["%d:%d:1:1" % (u, c) for u in range(4) for c in range(3)]
    recordings = []
    pub = None
    for turn in range(4):
        recordings.append(os.path.join(WORK, "turn-%d.csv" % turn))
        g = gatherer(broker.url(), recordings[-1], 1, ["--session", "turns"])
        if pub is None:
            time.sleep(0.5)  # subscribed before the first entry
            pub = publisher("p", broker.url(), channels, 8)
        if turn < 3:
            time.sleep(1.5)
            g.send_signal(signal.SIGTERM)
            finish(g, "gatherer %d" % turn, (0, 5))
            time.sleep(0.5)
    sent = published(finish(pub, "the publisher"))
    finish(g, "the last gatherer", (0, 5))
    taken = {}  # per stream, what the gatherers so far took
    overlap = 0
    for turn, path in enumerate(recordings):
        for key, items in streams(path).items():
            had = taken.get(key, 0)
            # A gatherer's stream starts with a gap: what it never saw, which
            # those before it took (all of it, or all but an overlap).
            skipped = items[0][1] if items[0][0] == "gap" else 0
            if skipped > had:
                raise SystemExit("%s: %d taken before gatherer %d, which starts after %d"
                                 % (key, had, turn, skipped))
            taken[key] = accounted(key, items)
            overlap += had - skipped
            if any(item[0] == "gap" for item in items[1:]) or taken[key] < had:
                raise SystemExit("%s: gatherer %d lost some: %s" % (key, turn, items[:3]))
    if len(taken) != len(channels) or sum(taken.values()) != sent:
        raise SystemExit("%d entries sent, %s in the recordings" % (sent, taken))
    print("mqtt gatherer_sessions: %d entries, %d of them in two recordings" % (sent, overlap))
    broker.stop()

    broker = Broker(["allow_anonymous true"])
    out = os.path.join(WORK, "forgotten.csv")
    g = gatherer(broker.url(), out, 1, ["--session", "forgotten"], seconds=30)
    time.sleep(0.5)
    pub = publisher("p", broker.url(), ["0:0:1:1", "0:1:1:3"], 7)
    time.sleep(2)
    broker.stop()
    time.sleep(1)
    broker.start()
    sent = published(finish(pub, "the publisher"))
    # Until the gatherer is back, the new broker has no one to give what the
    # publisher sends: counted as never arrived. What came after must be in.
    check_accounted(out, {"p": sent}, finish(g, "the gatherer", (0, 5)))
    broker.stop()


def hand_publisher(port, name, unit, channel, mode, cycle, batches):
    """A publisher of the test's own, writing the payloads as docs/scale.md
    documents them, and one that knows no time base: sample_time_us null."""
    import paho.mqtt.client as mqtt
    client = mqtt.Client(client_id="hand-" + name)
    client.connect("127.0.0.1", port)
    client.loop_start()
    run = int(time.time() * 1e6)
    status = "nuvari/%s/status" % name
    client.publish(status, json.dumps({"publisher": name, "run": run, "state": "online"}),
                   qos=1, retain=True).wait_for_publish()
    seq = 0
    for batch in batches:
        entries = [[index, int(time.time() * 1e6), None, first, index % 65536]
                   for index, first in batch]
        payload = {"publisher": name, "run": run, "unit": unit, "channel": channel,
                   "mode": mode, "cycle": cycle, "seq": seq, "count": len(entries),
                   "fields": ["sample_index", "host_time_us", "sample_time_us", "first",
                              "second"], "entries": entries}
        client.publish("nuvari/%s/%d/%d/entries" % (name, unit, channel), json.dumps(payload),
                       qos=1).wait_for_publish()
        seq += len(entries)
        time.sleep(0.1)
    client.publish(status, json.dumps({"publisher": name, "run": run, "state": "offline",
                                       "ended": True}), qos=1, retain=True).wait_for_publish()
    client.loop_stop()
    client.disconnect()


def case_gathered_files():
    """One gathering into HDF5 and one into CSV side by side: the .h5 holds
    every publisher's units and channels (learned as they came) and their
    sample times where the publisher knew them, as h5py and pandas read
    them; nuvari convert and nuvari plot take it."""
    import h5py
    import numpy
    import pandas
    broker = Broker(["allow_anonymous true"] + ["log_type " + t for t in (
        "error", "warning", "notice", "information", "subscribe")])
    h5, text = os.path.join(WORK, "all.h5"), os.path.join(WORK, "all.csv")
    gatherers = [gatherer(broker.url(), h5, 2), gatherer(broker.url(), text, 2)]
    for _ in range(200):  # both subscribed before the first entry
        if broker.log_text().count(" 1 nuvari/#") >= 2:
            break
        time.sleep(0.05)
    timed = publisher("timed", broker.url(), ["0:0:1:1", "0:1:1:2", "1:2:0"], 2)
    hand_publisher(broker.port, "hand", 0, 1, 1, 4,
                   [[(i, 3 * i) for i in range(1, 6)], [(i, 3 * i) for i in range(6, 11)]])
    sent = {"timed": published(finish(timed, "the publisher")), "hand": 10}
    for g in gatherers:
        finish(g, "a gatherer")
    d = pandas.read_csv(text, comment="#")
    entries = d[d.event.isna()]
    key = lambda p, u, c: (entries.publisher == p) & (entries.unit == u) & (entries.channel == c)
    for name, count in sent.items():
        if (entries.publisher == name).sum() != count:
            raise SystemExit("%s: %d entries gathered, %d sent"
                             % (name, (entries.publisher == name).sum(), count))
    # Sample times: the simulated units' time base on the publisher that had
    # it (a sample a cycle apart, exactly), none in mode 0 or where the
    # publisher knew no time base.
    for p, u, c, cycle in (("timed", 0, 0, 1), ("timed", 0, 1, 2)):
        mine = entries[key(p, u, c)]
        steps = numpy.diff(mine.sample_time) / numpy.diff(mine.sample_index)
        if len(mine) < 10 or not numpy.allclose(steps, cycle * 0.001, atol=2e-6):
            raise SystemExit("%s %d:%d: sample times %s" % (p, u, c, list(mine.sample_time[:5])))
    if (entries[key("timed", 1, 2)].sample_time.notna().any()
            or entries[key("hand", 0, 1)].sample_time.notna().any()):
        raise SystemExit("a sample time where none was known")
    with h5py.File(h5, "r") as f:
        if f.attrs["gathered"] != 1 or "each publisher" not in f.attrs["time_base_from"]:
            raise SystemExit("h5 attributes: %s" % dict(f.attrs))
        seen = set()
        for name, unit in f.items():
            if not name.startswith("unit"):
                continue
            p, u = unit.attrs["publisher"], int(unit.attrs["publisher_unit"])
            for cname, ch in unit.items():
                c = int(ch.attrs["channel"])
                seen.add((p, u, c))
                mine = entries[key(p, u, c)]
                got = pandas.DataFrame({k: ch[k][:] for k in ch})
                want_index = mine.sample_index.fillna(-1).astype(int).tolist()
                if (got.sample_index.tolist() != want_index
                        or got["first"].tolist() != mine["first"].astype(int).tolist()):
                    raise SystemExit("%s %d:%d in the .h5 is not the CSV's" % (p, u, c))
                if not numpy.array_equal(numpy.isnan(got.sample_time), mine.sample_time.isna()):
                    raise SystemExit("%s %d:%d: sample times known where the CSV's are not"
                                     % (p, u, c))
                if ch.attrs["entries"] != len(mine):
                    raise SystemExit("%s %d:%d: tally %d" % (p, u, c, ch.attrs["entries"]))
        want_mode = {("hand", 0, 1): (1, 4), ("timed", 0, 1): (1, 2), ("timed", 1, 2): (0, 0)}
        for (p, u, c), (mode, cycle) in want_mode.items():
            ch = [g for n, g in f.items() if n.startswith("unit") and g.attrs["publisher"] == p
                  and g.attrs["publisher_unit"] == u][0]["channel%d" % c]
            if (ch.attrs["mode"], ch.attrs["cycle"]) != (mode, cycle):
                raise SystemExit("%s %d:%d: mode %s cycle %s" % (p, u, c, ch.attrs["mode"],
                                                                ch.attrs["cycle"]))
        if seen != {("timed", 0, 0), ("timed", 0, 1), ("timed", 1, 2), ("hand", 0, 1)}:
            raise SystemExit("channels in the .h5: %s" % sorted(seen))
    # nuvari convert gives the CSV of the .h5: the same entries, publishers
    # and sample times (to the µs); nuvari plot draws each publisher's channels.
    back = os.path.join(WORK, "back.csv")
    p = subprocess.run([TOOL, "convert", h5, back], capture_output=True, text=True)
    if p.returncode != 0:
        raise SystemExit("convert: %s" % p.stderr)
    b = pandas.read_csv(back, comment="#")
    b = b[b.event.isna()]
    columns = ["publisher", "unit", "channel", "sample_index", "first", "second"]
    order = lambda t: t[columns + ["sample_time"]].sort_values(columns).reset_index(drop=True)
    x, y = order(b), order(entries)
    if not x[columns].equals(y[columns]):
        raise SystemExit("the converted .h5 holds other entries than the gathered CSV")
    dx = x.sample_time - x.sample_time.min()
    dy = y.sample_time - y.sample_time.min()
    if not numpy.allclose(dx, dy, atol=2e-6, equal_nan=True):
        raise SystemExit("the converted sample times are not the gathered ones")
    svg = os.path.join(WORK, "all.svg")
    p = subprocess.run([TOOL, "plot", h5, "-o", svg], capture_output=True, text=True)
    drawn = open(svg).read() if p.returncode == 0 else ""
    for label in ("publisher hand unit 0 channel 1", "publisher timed unit 0 channel 1"):
        if label not in drawn:
            raise SystemExit("plot: %s not drawn (%s)" % (label, p.stderr))
    broker.stop()


class StallingProxy(threading.Thread):
    """A TCP proxy that, while `stalled`, forwards nothing either way and
    keeps new connections waiting: a publisher cut off from the broker."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.stalled = threading.Event()
        self.start()

    def run(self):
        while True:
            client, _ = self.listener.accept()
            threading.Thread(target=self.pair, args=(client,), daemon=True).start()

    def pair(self, client):
        while self.stalled.is_set():
            time.sleep(0.05)
        server = socket.create_connection(("127.0.0.1", self.target))
        for a, b in ((client, server), (server, client)):
            threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    def pipe(self, a, b):
        try:
            while True:
                while self.stalled.is_set():
                    time.sleep(0.05)
                data = a.recv(65536)
                if not data:
                    break
                while self.stalled.is_set():
                    time.sleep(0.05)
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Hosts:
    """Where the publishers run. In network namespaces where the machine
    allows (root, or CAP_NET_ADMIN): one for the broker and the gatherer, one
    for each publisher with an address of its own on a veth pair to the
    broker's, so a partition is an nftables rule in the publisher's namespace
    that drops its packets both ways, as a pulled cable does (dropped, not
    refused: the TCP connection stalls). Elsewhere all on loopback, each
    publisher through a stalling proxy of the test's own. `how` says which."""

    PREFIX = "nvq%d-" % os.getpid()  # names of this run's namespaces
    NAMESPACES = "network namespaces, cut by nftables"

    def __init__(self, names=(), proxy=False):
        self.names = list(names)
        self.spaces = []
        self.proxies = {}
        self.how = self.NAMESPACES
        if not self.names:
            self.how = "loopback"
            return
        Hosts.stale_remove()
        why = "asked for" if proxy else self.namespaces_make()
        if why:
            self.close()
            self.spaces = []
            self.how = ("loopback, cut by a stalling proxy of the test's own (network "
                        "namespaces: %s)" % why)
        ALL_HOSTS.append(self)

    @staticmethod
    def stale_remove():
        """Namespaces a run killed before it could remove them (ctest's
        timeout kills): theirs, whose process is gone, with what still runs
        in them."""
        if shutil.which("ip") is None:
            return
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
        for line in listed.stdout.splitlines():
            name = line.split()[0] if line.split() else ""
            pid = name[3:].split("-")[0]
            if not (name.startswith("nvq") and pid.isdigit()):
                continue
            try:
                os.kill(int(pid), 0)
                continue
            except ProcessLookupError:
                pass
            except PermissionError:
                continue
            pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True)
            for p in pids.stdout.split():
                try:
                    os.kill(int(p), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", name], capture_output=True)

    def space(self, name):
        return self.PREFIX + ("broker" if name is None else str(self.names.index(name)))

    def namespaces_make(self):
        """"" once made, else why not."""
        def ip(*args):
            r = subprocess.run(args, capture_output=True, text=True)
            if r.returncode != 0:
                raise OSError("`%s`: %s" % (" ".join(args), r.stderr.strip()))
        broker = self.space(None)
        try:
            for space in [broker] + [self.space(n) for n in self.names]:
                ip("ip", "netns", "add", space)
                self.spaces.append(space)
                ip("ip", "-n", space, "link", "set", "lo", "up")
            for i, name in enumerate(self.names):
                mine = self.space(name)
                ip("ip", "-n", mine, "link", "add", "eth0", "type", "veth", "peer", "name",
                   "host%d" % i, "netns", broker)
                ip("ip", "-n", mine, "addr", "add", self.address(name) + "/24", "dev", "eth0")
                ip("ip", "-n", broker, "addr", "add", self.broker_address(name) + "/24",
                   "dev", "host%d" % i)
                ip("ip", "-n", mine, "link", "set", "eth0", "up")
                ip("ip", "-n", broker, "link", "set", "host%d" % i, "up")
                self.nft(name, "table inet partition {\n"
                               " chain in { type filter hook input priority 0; policy accept; }\n"
                               " chain out { type filter hook output priority 0; policy accept; }\n"
                               "}\n")
        except (OSError, subprocess.SubprocessError) as e:
            return str(e)
        return ""

    def nft(self, name, rules):
        r = subprocess.run(["ip", "netns", "exec", self.space(name), "nft", "-f", "-"],
                           input=rules, capture_output=True, text=True)
        if r.returncode != 0:
            raise OSError("nft: " + r.stderr.strip())

    def address(self, name):
        return "10.250.%d.2" % (self.names.index(name) + 1)

    def broker_address(self, name):
        return "10.250.%d.1" % (self.names.index(name) + 1)

    def broker_addresses(self):
        return [self.broker_address(n) for n in self.names] if self.spaces else []

    def at(self, name, args):
        return ["ip", "netns", "exec", self.space(name)] + args if self.spaces else args

    def at_broker(self, args):
        return ["ip", "netns", "exec", self.space(None)] + args if self.spaces else args

    def url(self, name, broker):
        """The URL publisher `name` reaches the broker by."""
        if self.spaces:
            return broker.url(host=self.broker_address(name))
        if name not in self.proxies:
            self.proxies[name] = StallingProxy(broker.port)
        return broker.url(port=self.proxies[name].port)

    def cut(self, name):
        if self.spaces:
            self.nft(name, 'add rule inet partition in iifname "eth0" drop\n'
                           'add rule inet partition out oifname "eth0" drop\n')
        else:
            self.proxies[name].stalled.set()

    def heal(self, name):
        if self.spaces:
            self.nft(name, "flush chain inet partition in\nflush chain inet partition out\n")
        else:
            self.proxies[name].stalled.clear()

    def close(self):
        for space in reversed(self.spaces):
            subprocess.run(["ip", "netns", "del", space], capture_output=True)
        self.spaces = []


Hosts.LOOPBACK = Hosts()
ALL_HOSTS = []  # removed at the end, whatever happened


def own_addresses_check(broker, hosts):
    """Each publisher came to the broker from its own address."""
    if hosts.how != Hosts.NAMESPACES:
        return
    log = broker.log_text()
    for name in hosts.names:
        seen = "New client connected from %s:" % hosts.address(name)
        if not any(seen in l and "nuvari-publish-%s " % name in l for l in log.splitlines()):
            raise SystemExit("the broker did not see %s from %s:\n%s"
                             % (name, hosts.address(name), log))


def case_cut_off(proxy=False):
    """Three hosts, one cut off from the broker for 10 s and back: it catches
    up, every entry of every host once and in order."""
    names = ("cut", "steady-1", "steady-2")
    hosts = Hosts(names, proxy)
    print("mqtt cut_off: hosts on " + hosts.how)
    broker = Broker(["allow_anonymous true"], hosts=hosts)
    out = os.path.join(WORK, "cut.csv")
    arrivals = os.path.join(WORK, "arrivals.csv")
    g = gatherer(broker.url(), out, 3, ["--latency", arrivals], hosts=hosts)
    time.sleep(0.5)
    pubs = {n: publisher(n, hosts.url(n, broker), ["0:0:1:5", "0:1:1:10"], 16, hosts=hosts)
            for n in names}
    time.sleep(2)
    hosts.cut("cut")
    time.sleep(10)
    hosts.heal("cut")
    sent = {n: published(finish(p, n)) for n, p in pubs.items()}
    finish(g, "the gatherer")
    check_exactly_once(out, sent)
    # The cut was one: what the cut host read as it began arrived only after
    # it ended, some 10 s later; the others went on meanwhile.
    late = {}
    with open(arrivals) as f:
        for r in csv.DictReader(f):
            late[r["publisher"]] = max(late.get(r["publisher"], 0),
                                       int(r["read_to_arrival_us"]) / 1e6)
    if late.get("cut", 0) < 8:
        raise SystemExit("the cut host was not cut off: at most %.1f s late" % late.get("cut", 0))
    own_addresses_check(broker, hosts)
    broker.stop()


def case_cut_off_by_proxy():
    """The same where namespaces are refused: the proxy kept working."""
    case_cut_off(proxy=True)


def case_tls_and_errors():
    d = WORK
    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=d)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=nuvari test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
        "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    run("mosquitto_passwd", "-b", "-c", "passwords", "lab", "s3cret pass")
    os.chmod(os.path.join(d, "passwords"), 0o600)
    broker = Broker(["allow_anonymous false", "password_file " + d + "/passwords",
                     "cafile " + d + "/ca.pem", "certfile " + d + "/server.pem",
                     "keyfile " + d + "/server.key"])
    url = broker.url("mqtts", "localhost")
    with open(os.path.join(d, "credentials"), "w") as f:
        f.write("lab\ns3cret pass\n")
    out = os.path.join(d, "tls.csv")
    g = gatherer(url, out, 1, ["--ca-file", d + "/ca.pem", "--credentials", d + "/credentials"])
    env = dict(units_env("tls"), NUVARI_MQTT_USER="lab", NUVARI_MQTT_PASSWORD="s3cret pass")
    time.sleep(0.5)
    err = finish(publisher("tls", url, ["0:0:1:2"], 1, ["--ca-file", d + "/ca.pem"], env), "tls")
    finish(g, "the gatherer over TLS")
    check_exactly_once(out, {"tls": published(err)})
    # What goes wrong, each with its message and exit code.
    wrong = dict(env, NUVARI_MQTT_PASSWORD="wrong")
    nowhere = broker.url(port=free_port())
    cases = [
        ("a refused password", ["--broker", url, "--ca-file", d + "/ca.pem"], wrong, 8,
         "refused the connection"),
        ("no password", ["--broker", url, "--ca-file", d + "/ca.pem"], units_env("x"), 8,
         "refused the connection"),
        ("a CA that signed nothing here", ["--broker", url, "--ca-file", d + "/server.pem"],
         env, 7, "check the CA file"),
        ("an unreachable broker", ["--broker", nowhere], env, 7, "cannot reach the broker"),
        ("not a broker URL", ["--broker", "http://localhost"], env, 2, "mqtt://HOST"),
    ]
    for what, args, e, code, says in cases:
        p = subprocess.run(["sh", FRESH, os.path.join(d, "units-err"), TOOL, "publish",
                            "--duration", "1"] + args + ["0:0:1:1"], env=e, capture_output=True,
                           text=True, timeout=30)
        if p.returncode != code or says not in p.stderr:
            raise SystemExit("%s: exit %d (not %d): %s" % (what, p.returncode, code, p.stderr))
    gatherer_cases = [
        ("no broker", ["--from", nowhere], None, 7, "cannot reach the broker"),
        ("a refused password", ["--from", url, "--ca-file", d + "/ca.pem"], wrong, 8,
         "refused the connection"),
        ("channels as well", ["--from", url, "0:1"], env, 2, "give no channels"),
        ("a credentials file that is not there", ["--from", url, "--credentials", d + "/nope"],
         env, 2, "cannot be read"),
    ]
    if not HDF5:
        gatherer_cases.append(("an HDF5 file, the tool built without HDF5",
                               ["--from", url, "--out", "x.h5"], env, 2, "names no format"))
    for what, args, e, code, says in gatherer_cases:
        p = subprocess.run([TOOL, "record", "--out", d + "/none.csv"] + args, env=e,
                           capture_output=True, text=True, timeout=30)
        if p.returncode != code or says not in p.stderr or os.path.exists(d + "/none.csv"):
            raise SystemExit("the gatherer, %s: exit %d (not %d): %s"
                             % (what, p.returncode, code, p.stderr))
    broker.stop()


def ended_by(signum, frame):
    raise SystemExit("ended by signal %d" % signum)


for caught in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(caught, ended_by)
try:
    globals()["case_" + CASE]()
finally:
    for p in STARTED:
        if p.poll() is None:
            p.kill()
            p.wait()
    for hosts in ALL_HOSTS:
        hosts.close()
shutil.rmtree(WORK, ignore_errors=True)  # kept when the case failed, to look at
print("mqtt %s passed" % CASE)
