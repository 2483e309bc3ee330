"""A page of nuvari serve left open never disturbs another program: the
server opens no unit it does not use to look at it (an open, however
brief, refuses another program's open at that instant). What it does open
is counted by the simulated units themselves, for every program.
Usage: serve_units_test.py NUVARI_TOOL"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Served, Stream, sim_opens  # noqa: E402


def held_by(pid):
    """A check for the state event saying that unit 2 is held by `pid`
    (or by nobody, for None): only a look at the units tells the page so."""
    def check(name, data):
        if name != "state":
            return False
        unit = data["units"][2]
        if pid is None:
            return unit["present"] and unit["heldBy"] == ""
        return ("process %d" % pid) in unit["heldBy"]
    return check


def main():
    tool = sys.argv[1]
    served = Served(tool)
    page = Stream(served)
    try:
        page.until(lambda name, _: name == "state")
        before = sim_opens(served.sim("show"))
        # Another program takes unit 2 (first in the enumeration, so its
        # open touches no other unit) and lets it go: the page learns both,
        # each from a look at the units after the change.
        other = subprocess.Popen([tool, "record", "2:0:1:10", "--duration", "60", "--out",
                                  os.path.join(served.work, "other.csv")], env=served.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            page.until(held_by(other.pid))
        finally:
            other.terminate()
            other.wait()
        page.until(held_by(None))
        after = sim_opens(served.sim("show"))
        untouched = {unit: after[unit] - before[unit] for unit in (0, 1, 3)}
        assert untouched == {0: 0, 1: 0, 3: 0}, "opens while the page only looked: %s" % untouched

        # Unplugged and plugged in again, a unit nobody uses is told as gone
        # and back, still without an open.
        served.sim("unplug", "3")
        page.until(lambda name, data: name == "state" and not data["units"][3]["present"])
        served.sim("plug", "3")
        page.until(lambda name, data: name == "state" and data["units"][3]["present"])
        assert sim_opens(served.sim("show"))[3] == before[3]

        # A channel the page starts opens its unit (and the library's search
        # for it asks the units before it); a stop lets it go, and looking on
        # opens nothing more.
        served.post("/api/channel/start", {"unit": 0, "channel": 0, "mode": 1, "cycle": 10})
        served.post("/api/channel/stop", {"unit": 0, "channel": 0})
        started = sim_opens(served.sim("show"))
        assert started[0] > after[0], (started, after)
        served.sim("unplug", "1")
        page.until(lambda name, data: name == "state" and not data["units"][1]["present"])
        assert sim_opens(served.sim("show")) == started
        print("serve units test passed")
    finally:
        page.close()
        served.close()


if __name__ == "__main__":
    main()
