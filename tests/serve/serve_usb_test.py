"""nuvari serve on USB units (emulated by the test's own emulator): the
page tells each unit where it is (its own device, as `nuvari list` says),
learnt from the device listing while it is free, and while the page holds
several; a recording from the page says the same.
Usage, under the emulator: serve_usb_test.py NUVARI_TOOL"""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Served, Stream  # noqa: E402


def main():
    tool = sys.argv[1]
    listing = subprocess.run([tool, "list"], env=dict(os.environ, NUVARI_UNITS="usb"),
                             capture_output=True, text=True, check=True).stdout
    listed = {int(u): path for u, path in re.findall(r"^unit (\d)  bus .*  (\S+)$", listing, re.M)}
    assert sorted(listed) == [0, 1, 2, 3], listing
    served = Served(tool, units="usb")
    page = Stream(served)  # a page open: the units are looked at
    try:
        def where():
            state = json.loads(served.get("/api/state"))
            return {u["id"]: u["where"] for u in state["units"] if u["present"]}, state["holding"]

        assert where() == (listed, []), where()
        # Each start holds one unit more, each before the last held in the
        # listing: each is still told as its own device.
        for unit in (1, 3, 0, 2):
            served.post("/api/channel/start", {"unit": unit, "channel": 0, "mode": 1, "cycle": 10})
        assert where() == (listed, [0, 1, 2, 3]), where()
        name = served.post("/api/record/start", {"channels": [[0, 0], [3, 0]], "format": "jsonl"})["name"]
        time.sleep(0.3)
        served.post("/api/record/stop", {"name": name})
        head = json.loads(served.get("/recordings/" + name).decode().splitlines()[0])["recording"]
        assert {u["id"]: u["path"] for u in head["units"]} == {0: listed[0], 3: listed[3]}, head["units"]
        for unit in (2, 0, 3, 1):
            served.post("/api/channel/stop", {"unit": unit, "channel": 0})
        # Let go, they are told from what was learnt, each where it is.
        deadline = time.time() + 10
        while where() != (listed, []) and time.time() < deadline:
            time.sleep(0.2)
        assert where() == (listed, []), where()
        print("serve usb test passed")
    finally:
        page.close()
        served.close()


if __name__ == "__main__":
    main()
