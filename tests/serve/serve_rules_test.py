"""The rules that keep nuvari serve safe to leave running, over plain HTTP:
each is refused with its status, and a request that keeps to them passes.
Usage: serve_rules_test.py NUVARI_TOOL"""
import http.client
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Served, sim_channel_state  # noqa: E402


def ask(served, method, path, headers=None, body=None):
    host, port = served.host.split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    headers = dict(headers or {})
    headers.setdefault("Host", served.host)
    if body is not None:
        headers.setdefault("Content-Length", str(len(body)))
    for k, v in headers.items():
        conn.putheader(k, v)
    conn.endheaders(body)
    answer = conn.getresponse()
    status, text = answer.status, answer.read()
    conn.close()
    return status, text


def main():
    served = Served(sys.argv[1])
    try:
        t = served.token
        start = json.dumps({"unit": 1, "channel": 2, "mode": 1, "cycle": 10}).encode()
        good = {"X-Nuvari-Token": t, "Content-Type": "application/json"}
        cases = [
            # what, method, path, headers, body, status
            ("the page with its token", "GET", "/?token=" + t, {}, None, 200),
            ("no token", "GET", "/", {}, None, 401),
            ("no token on the state", "GET", "/api/state", {}, None, 401),
            ("a wrong token", "GET", "/api/state?token=" + "0" * len(t), {}, None, 403),
            ("a token one byte short", "GET", "/api/state?token=" + t[:-1], {}, None, 403),
            ("another Host (DNS rebinding)", "GET", "/?token=" + t, {"Host": "evil.example:80"}, None, 421),
            ("localhost names loopback", "GET", "/api/state?token=" + t,
             {"Host": "localhost:" + served.host.split(":")[1]}, None, 200),
            ("a command with the token in the query only", "POST", "/api/channel/start?token=" + t,
             {"Content-Type": "application/json"}, start, 403),
            ("a command from another site", "POST", "/api/channel/start",
             dict(good, Origin="http://evil.example"), start, 403),
            ("a command sent as a form", "POST", "/api/channel/start",
             {"X-Nuvari-Token": t, "Content-Type": "application/x-www-form-urlencoded"}, start, 415),
            ("a command by GET", "GET", "/api/channel/start?token=" + t, {}, None, 404),
            ("another method", "PUT", "/api/channel/start", good, start, 405),
            ("an oversized body", "POST", "/api/channel/start", good, b"{" + b" " * 5000 + b"}", 413),
            ("a body that is no JSON", "POST", "/api/channel/start", good, b"unit=1", 400),
            ("a mode out of range", "POST", "/api/channel/start", good,
             json.dumps({"unit": 1, "channel": 2, "mode": 7, "cycle": 10}).encode(), 400),
            (".. in a recording's name", "GET", "/recordings/..?token=" + t, {}, None, 400),
            ("an escaped path in a name", "GET", "/recordings/..%2f..%2fetc%2fpasswd?token=" + t, {}, None, 400),
            ("a hidden name", "GET", "/recordings/.bashrc?token=" + t, {}, None, 400),
            ("a recording that is not there", "GET", "/recordings/rec-1.csv?token=" + t, {}, None, 404),
        ]
        for what, method, path, headers, body, want in cases:
            status, text = ask(served, method, path, headers, body)
            assert status == want, "%s: %d (%s), not %d" % (what, status, text[:200], want)
        # None of the refused commands started anything.
        assert sim_channel_state(served.sim("show"), 1, 2) == "stopped"
        # The same command, keeping to the rules, from the page's own origin, does.
        status, _ = ask(served, "POST", "/api/channel/start", dict(good, Origin="http://" + served.host), start)
        assert status == 200
        assert sim_channel_state(served.sim("show"), 1, 2) == "running"
        # A unit held by this server is refused to another program in the
        # words of the status table, and the page's state says who holds what.
        state = json.loads(served.get("/api/state"))
        assert state["holding"] == [1], state["holding"]

        # 100 idle connections: those beyond the bound are answered 503, and
        # once they are gone a request is served again.
        host, port = served.host.split(":")
        idle = []
        for _ in range(100):
            idle.append(socket.create_connection((host, int(port))))
            time.sleep(0.003)  # each taken in by the server, not left in the kernel's queue
        status, _ = ask(served, "GET", "/api/state?token=" + t)
        assert status == 503, status
        for s in idle:
            s.close()
        deadline = time.time() + 15
        while time.time() < deadline:
            status, _ = ask(served, "GET", "/api/state?token=" + t)
            if status == 200:
                break
            time.sleep(0.2)
        assert status == 200, status

        # A viewer that stops reading is dropped; the acquisition goes on.
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect((host, int(port)))
        slow.sendall(("GET /api/events?token=%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (t, served.host)).encode())
        for unit, channel in [(0, 0), (0, 1), (0, 2), (2, 0), (2, 1), (2, 2)]:
            status, _ = ask(served, "POST", "/api/channel/start", good, json.dumps(
                {"unit": unit, "channel": channel, "mode": 1, "cycle": 1}).encode())
            assert status == 200
        state = json.loads(served.get("/api/state"))
        assert state["viewers"] == 1, state["viewers"]
        before = state["units"][0]["channels"][0]["entries"]
        deadline = time.time() + 30
        while time.time() < deadline and state["viewers"] == 1:
            time.sleep(0.5)
            state = json.loads(served.get("/api/state"))
        assert state["viewers"] == 0, "a viewer that stopped reading was kept"
        assert state["units"][0]["channels"][0]["entries"] - before > 1000
        slow.close()
        print("serve rules test passed")
    finally:
        served.close()


if __name__ == "__main__":
    main()
