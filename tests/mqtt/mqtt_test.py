"""nuvari publish and record --from against a real broker: Debian's
mosquitto, started here on a free loopback port with a config file written
here, stopped at the end. Each publisher is a process on simulated units of
its own (tests/support/fresh_units.sh), as a host of its own would be.

Usage: mqtt_test.py TOOL FRESH_UNITS CASE; prints "mqtt CASE passed"."""

import csv
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOOL, FRESH, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
HDF5 = "json,hdf5}" in subprocess.run([TOOL, "record", "--help"], capture_output=True,
                                text=True).stdout
WORK = tempfile.mkdtemp(prefix="nuvari-mqtt-")
STARTED = []  # every process started here, ended at the end if still running


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    STARTED.append(p)
    return p


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, lines, port=None):
        self.port = port or free_port()
        self.conf = os.path.join(WORK, "mosquitto-%d.conf" % self.port)
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\n" % self.port)
            # Started as root it would drop to the mosquitto user, who cannot
            # read this test's private folder.
            f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
            f.write("".join(l + "\n" for l in lines))
        self.log = open(os.path.join(WORK, "broker.log"), "a")
        self.start()

    def start(self):
        self.proc = spawn(["mosquitto", "-c", self.conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("mosquitto did not start: " + open(self.log.name).read())

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        self.proc.wait(10)

    def url(self, scheme="mqtt", host="127.0.0.1", port=None):
        return "%s://%s:%d" % (scheme, host, port or self.port)


def units_env(name):
    env = dict(os.environ, NUVARI_UNITS="sim")
    env.pop("NUVARI_MQTT_USER", None)
    env.pop("NUVARI_MQTT_PASSWORD", None)
    return env


def publisher(name, url, channels, seconds, extra=(), env=None):
    """A publisher on fresh simulated units of its own."""
    return spawn(["sh", FRESH, os.path.join(WORK, "units-" + name), TOOL, "publish",
                             "--broker", url, "--name", name, "--duration", str(seconds)]
                            + list(extra) + list(channels),
                            env=env or units_env(name), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def gatherer(url, out, count, extra=(), env=None):
    return spawn([TOOL, "record", "--from", url, "--publishers", str(count),
                             "--out", out, "--duration", "120"] + list(extra),
                            env=env or units_env("g"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc, name, codes=(0,)):
    out, err = proc.communicate(timeout=90)
    if proc.returncode not in codes:
        raise SystemExit("%s exited %d, not %s:\n%s" % (name, proc.returncode, codes, err))
    return err


def published(err):
    """The entries a publisher's summary says it sent."""
    for line in err.splitlines():
        if "entries of" in line:
            return int(line.split(": ", 1)[1].split()[0])
    raise SystemExit("no summary: " + err)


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
    broker = Broker(["allow_anonymous true"])
    out = os.path.join(WORK, "all.csv")
    g = gatherer(broker.url(), out, 3)
    time.sleep(0.5)
    pubs = {n: publisher(n, broker.url(), ["0:0:1:1", "0:1:1:2", "1:2:1:5"], 3)
            for n in ("host-a", "host-b", "host-c")}
    sent = {n: published(finish(p, n)) for n, p in pubs.items()}
    err = finish(g, "the gatherer")
    per = check_exactly_once(out, sent)
    if len(per) != 9 or "0 entries never arrived" not in err:
        raise SystemExit("not every channel of every publisher: %s\n%s" % (sorted(per), err))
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
    broker = Broker(["allow_anonymous true", "persistence true", "persistence_location " + store])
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
    broker = Broker(["allow_anonymous true"])
    h5, text = os.path.join(WORK, "all.h5"), os.path.join(WORK, "all.csv")
    gatherers = [gatherer(broker.url(), h5, 2), gatherer(broker.url(), text, 2)]
    time.sleep(0.5)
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


def case_cut_off():
    broker = Broker(["allow_anonymous true"])
    proxy = StallingProxy(broker.port)
    out = os.path.join(WORK, "cut.csv")
    g = gatherer(broker.url(), out, 2)
    time.sleep(0.5)
    cut = publisher("cut", broker.url(port=proxy.port), ["0:0:1:1", "0:1:1:2"], 16)
    steady = publisher("steady", broker.url(), ["0:0:1:1"], 16)
    time.sleep(2)
    proxy.stalled.set()
    time.sleep(10)
    proxy.stalled.clear()
    cut_err = finish(cut, "the cut-off publisher")
    print(cut_err)
    sent = {"cut": published(cut_err),
            "steady": published(finish(steady, "the steady publisher"))}
    finish(g, "the gatherer")
    check_exactly_once(out, sent)
    broker.stop()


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


try:
    globals()["case_" + CASE]()
finally:
    for p in STARTED:
        if p.poll() is None:
            p.kill()
            p.wait()
shutil.rmtree(WORK, ignore_errors=True)  # kept when the case failed, to look at
print("mqtt %s passed" % CASE)
