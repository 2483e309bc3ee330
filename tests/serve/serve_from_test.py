"""nuvari serve --from in a real headless Chromium: two `nuvari publish`
processes on private simulated units of their own send through a real
mosquitto; the page lists each publisher's units with its name, plots them,
says their channels are driven on their hosts (and the API refuses a start),
shows a publisher's unit unplugged and back,
refuses a broker it cannot reach or bad options with their exit codes,
records channels of both publishers exactly once (csv and, where built,
HDF5) though a message arrives twice, shows a publisher that finished and one the broker lost, counts what never
arrived, and lists no more made-up publishers than its bound. Usage: serve_from_test.py NUVARI_TOOL FRESH_UNITS SCREENSHOT"""
import csv
import io
import json
import os
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from mqtt_broker import Broker, free_port, published  # noqa: E402
from serve_page_test import browser, until  # noqa: E402
from serve_support import Served  # noqa: E402

TOOL, FRESH, SHOT = sys.argv[1], sys.argv[2], sys.argv[3]


def publisher(work, name, url, seconds, channels):
    env = dict(os.environ, NUVARI_UNITS="sim")
    return subprocess.Popen(["sh", FRESH, os.path.join(work, "units-" + name), TOOL, "publish",
                             "--broker", url, "--name", name, "--duration", str(seconds)]
                            + channels, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def unit_keys(driver):
    """The page's key (data-unit) of each publisher's unit it lists, by (publisher, unit)."""
    return {tuple(k): v for k, v in driver.execute_script("""
        return [...document.querySelectorAll('#units tbody tr')]
          .filter(r => r.querySelector('td.publisher'))
          .map(r => [[r.cells[0].textContent, Number(r.cells[1].textContent)], r.dataset.unit]);""")}


def post_answer(served, path, body):
    """A command's HTTP status and JSON answer, a refusal too."""
    request = urllib.request.Request(served.base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json",
                                              "X-Nuvari-Token": served.token})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.load(answer)
    except urllib.error.HTTPError as refused:
        return refused.code, json.load(refused)


def recorded(name, data):
    """A recording's sample indexes by (publisher, its unit, channel), read as users read
    the file: csv with the csv module, HDF5 with h5py."""
    per = {}
    if name.endswith(".csv"):
        for r in csv.DictReader(l for l in data.decode().splitlines() if not l.startswith("#")):
            if not r["event"]:
                per.setdefault((r["publisher"], int(r["unit"]), int(r["channel"])), []).append(
                    int(r["sample_index"]))
        return per
    import h5py
    with h5py.File(io.BytesIO(data), "r") as f:
        for unit in (g for n, g in f.items() if n.startswith("unit") and isinstance(g, h5py.Group)):
            for channel in (g for n, g in unit.items() if n.startswith("channel")):
                key = (unit.attrs["publisher"], int(unit.attrs["publisher_unit"]),
                       int(channel.name.rsplit("channel", 1)[1]))
                per[key] = [int(i) for i in channel["sample_index"][:]]
    return per


def recording_started(driver):
    """The recording's stop button, once there; a refusal fails at once, in its words."""
    problem = driver.find_element(By.ID, "problem")
    if problem.is_displayed():
        raise AssertionError("the page refused to record: " + problem.text)
    return driver.find_elements(By.CSS_SELECTOR, "button.record-stop")


def cells(driver, key, channel):
    """The texts of a row's cells, in one call (a busy page answers each call slowly).
    A unit's first row: publisher, unit, state, channel, status, mode, cycle, first,
    second, entries, never arrived, ...; its other rows start at the channel."""
    return driver.execute_script("""
        const r = document.querySelector('#units tr[data-unit="%s"][data-channel="%d"]');
        return r ? [...r.cells].map(c => c.textContent) : [];""" % (key, channel)) + [""] * 14


def row(driver, key, channel):
    return driver.find_element(By.CSS_SELECTOR, '#units tr[data-unit="%s"][data-channel="%d"]' % (key, channel))


def refusals(broker):
    """Bad --from arguments end serve at once with a message and their exit code."""
    closed = free_port()
    for args, code, words in (
            (["--from", "mqtt://127.0.0.1:%d" % closed], 7, "cannot reach the broker"),
            (["--from", "http://127.0.0.1:%d" % broker.port], 2, "mqtt://HOST[:PORT]"),
            (["--topic", "nuvari/#"], 2, "go with --from"),
            (["--from", broker.url(), "--topic", "nuvari/#/x"], 2, "cannot be subscribed to")):
        got = subprocess.run([TOOL, "serve", "--listen", "127.0.0.1:0", *args], capture_output=True,
                             text=True, timeout=30, env=dict(os.environ, NUVARI_UNITS="sim"))
        assert got.returncode == code and words in got.stderr and not got.stdout, (args, got)


def main():
    served = None
    driver = None
    pubs = []
    broker = Broker(tempfile.mkdtemp(prefix="nuvari-serve-from-"))
    try:
        refusals(broker)
        served = Served(TOOL, args=["--from", broker.url()])
        work = served.work
        driver = browser()
        driver.get(served.url)
        # host-a is ended as a user ends it (a finished publisher), host-b is killed (one the broker loses).
        a = publisher(work, "host-a", broker.url(), 90, ["0:0:1:1", "1:2:1:5"])
        b = publisher(work, "host-b", broker.url(), 90, ["3:1:1:2"])
        pubs = [a, b]

        # Each publisher's units, listed with its name; their channels as the publishers run them.
        wanted = [("host-a", 0), ("host-a", 1), ("host-b", 3)]
        keys = until(driver, 10, lambda d: (lambda k: k if sorted(k) == wanted else None)(unit_keys(d)))
        a0, a1, b0 = (keys[w] for w in wanted)
        assert len(driver.find_elements(By.CSS_SELECTOR, "#units tbody tr")) == 9
        until(driver, 10, lambda d: cells(d, b0, 1)[1] == "running")
        assert cells(driver, b0, 1)[1:4] == ["running", "1", "2"], cells(driver, b0, 1)
        assert cells(driver, a0, 0)[2] == "online", cells(driver, a0, 0)

        # No button that could start or stop a publisher's channel; the page says why.
        note = driver.find_element(By.ID, "remote-note")
        assert note.is_displayed() and "publisher's host" in note.text, note.text
        assert not driver.find_elements(By.CSS_SELECTOR, "#units button"), "a start/stop button"
        code, answer = post_answer(served, "/api/channel/stop", {"unit": int(b0), "channel": 1})
        assert code == 409 and "publisher's host" in answer["error"], (code, answer)

        # The plots gain points, with the publisher in their titles.
        plot = driver.find_element(By.ID, "plot-%s-1" % b0)
        assert plot.find_element(By.TAG_NAME, "h3").text.startswith("host-b unit 3 channel 1")
        until(driver, 10, lambda d: int(plot.get_attribute("data-points") or 0) > 10)
        # The newest point's time (the plot keeps a window of points, so their number stops growing).
        newest = 'return plots.get("%s:1").rows.at(-1)[0]' % b0
        before = driver.execute_script(newest)
        until(driver, 10, lambda d: d.execute_script(newest) > before)

        # host-b's unit unplugged on its host: the page says so in the status table's words,
        # naming the unit by its own ID there (3; the page's keys are 0-2), and says when it is back.
        host_b = dict(os.environ, NUVARI_UNITS="sim", XDG_RUNTIME_DIR=os.path.join(work, "units-host-b"))
        subprocess.run([TOOL, "sim", "unplug", "3"], env=host_b, check=True, capture_output=True)
        until(driver, 10, lambda d: "unplugged: no unit answers with ID 3" in cells(d, b0, 0)[2])
        subprocess.run([TOOL, "sim", "plug", "3"], env=host_b, check=True, capture_output=True)
        until(driver, 10, lambda d: "back after" in cells(d, b0, 0)[2])

        # A recording of a channel of each publisher, from the page; meanwhile the
        # broker hands one of host-a's messages over twice, as QoS 1 may.
        for key, channel in ((a0, 0), (b0, 1)):
            until(driver, 10, lambda d: row(d, key, channel).find_element(By.CSS_SELECTOR, "input.rec").click() or True)
        formats = ["csv"] + (["hdf5"] if "hdf5" in json.loads(served.get("/api/state"))["formats"] else [])
        for f in formats:
            Select(driver.find_element(By.ID, "format")).select_by_value(f)
            driver.find_element(By.ID, "record-start").click()
            until(driver, 10, lambda d: len(recording_started(d)) == formats.index(f) + 1)
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(SHOT)
        again = broker.take("nuvari/host-a/0/0/entries")[0]
        broker.publish("nuvari/host-a/0/0/entries", again)
        # host-a finishes: said on the page, and all it sent is in the recording.
        a.send_signal(signal.SIGINT)
        sent_a = published(a.communicate(timeout=30)[1])
        until(driver, 15, lambda d: cells(d, a0, 0)[2] == "offline: it finished")
        for _ in formats:
            until(driver, 10, lambda d: d.find_element(By.CSS_SELECTOR, "button.record-stop").click() or True)
        links = until(driver, 10, lambda d: (lambda a: a if len(a) == len(formats) else None)(
            d.find_elements(By.CSS_SELECTOR, "#recordings a")))
        for link in links:
            name = link.get_attribute("download")
            per = recorded(name, served.get("/recordings/" + name))
            assert sorted(per) == [("host-a", 0, 0), ("host-b", 3, 1)], (name, sorted(per))
            for key, indexes in per.items():
                assert len(indexes) > 10, (name, key, len(indexes))
                assert indexes == list(range(indexes[0], indexes[0] + len(indexes))), (
                    "%s %s: not every entry exactly once, in order" % (name, key))
            if name.endswith(".csv"):
                recorded_last = per[("host-a", 0, 0)][-1]
        # host-a's two channels: 0:0 at cycle 1 and 1:2 at cycle 5; the last index of
        # 0:0 is how many it sent, so none was lost at the end either.
        a12 = int(cells(driver, a1, 2)[6])
        assert recorded_last + a12 == sent_a, (recorded_last, a12, sent_a)

        # host-b lost without a word: the broker's last will shows.
        b.kill()
        b.wait()
        until(driver, 15, lambda d: cells(d, b0, 0)[2].startswith("offline: the broker lost it"))
        assert "offline" in driver.find_element(By.ID, "holding").text

        # What never arrived: a message of host-a's run 500 entries past its last.
        run = json.loads(broker.take("nuvari/host-a/status")[0])["run"]
        late = {"publisher": "host-a", "run": run, "unit": 0, "channel": 0, "mode": 1, "cycle": 1,
                "seq": recorded_last + 500, "count": 1,
                "fields": ["sample_index", "host_time_us", "sample_time_us", "first", "second"],
                "entries": [[recorded_last + 501, 1, 1, 1, 0]]}
        broker.publish("nuvari/host-a/0/0/entries", json.dumps(late))
        until(driver, 10, lambda d: cells(d, a0, 0)[10] == "500")

        # Anyone who may publish could make up publishers: the page keeps a bounded number.
        import paho.mqtt.publish
        made_up = []
        for i in range(300):
            name = "made-up-%d" % i
            made_up += [("nuvari/%s/status" % name, json.dumps({"publisher": name, "run": 1,
                                                                "state": "online"}), 1, False),
                        ("nuvari/%s/0/0/state" % name,
                         json.dumps({"publisher": name, "run": 1, "unit": 0, "channel": 0, "mode": 1,
                                     "cycle": 1, "state": "running", "host_time_us": 1}), 1, False)]
        # Then a word of host-a's (taken in order after them): once it shows, all were taken.
        made_up.append(("nuvari/host-a/status", json.dumps({"publisher": "host-a", "run": run + 1,
                                                             "state": "online"}), 1, False))
        paho.mqtt.publish.multiple(made_up, hostname="127.0.0.1", port=broker.port)
        until(driver, 20, lambda d: cells(d, a0, 0)[2] == "online")
        state = json.loads(served.get("/api/state"))
        assert len(state["units"]) == 256 and len(state["publishers"]) == 256, (
            len(state["units"]), len(state["publishers"]))
        print("serve from test passed")
    finally:
        for p in pubs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if driver is not None:
            driver.quit()
        if served is not None:
            served.close()
        broker.stop()


if __name__ == "__main__":
    main()
