"""nuvari serve for the page's and the rules' tests and the benchmark: on
simulated units of its own (a fresh runtime folder, the four units reset)
or on the USB units there are, the server on a free loopback port, its URL
read from its output."""
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request


class Served:
    def __init__(self, tool, work=None, args=(), units="sim"):
        self.tool = tool
        self.work = work or tempfile.mkdtemp(prefix="nuvari-serve-")
        runtime = os.path.join(self.work, "runtime")
        shutil.rmtree(runtime, ignore_errors=True)
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, NUVARI_UNITS=units, XDG_RUNTIME_DIR=runtime)
        if units == "sim":
            self.sim("reset")
        self.records = os.path.join(self.work, "records")
        self.proc = subprocess.Popen([tool, "serve", "--listen", "127.0.0.1:0", "--records",
                                      self.records, *args], env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        found = re.search(r"open (http://([^/]+)/\?token=([0-9a-f]+))", line)
        assert found, "nuvari serve printed no URL: " + line + self.proc.stderr.read()
        self.url, self.host, self.token = found.group(1), found.group(2), found.group(3)
        self.base = "http://" + self.host

    def sim(self, *args):
        return subprocess.run([self.tool, "sim", *args], env=self.env, capture_output=True,
                              text=True, check=True).stdout

    def post(self, path, body):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(),
                                         method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "X-Nuvari-Token": self.token})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.load(answer)
        except urllib.error.HTTPError as refused:
            raise AssertionError("POST %s %s: %d %s" % (path, json.dumps(body), refused.code,
                                                       refused.read().decode())) from None

    def get(self, path):
        sep = "&" if "?" in path else "?"
        with urllib.request.urlopen(self.base + path + sep + "token=" + self.token,
                                    timeout=10) as answer:
            return answer.read()

    def close(self):
        """Stops the server as a user does; it must end cleanly (exit 0: a
        sanitizer's report or a crash on the way out fails the test)."""
        self.proc.terminate()
        try:
            _, errors = self.proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError("nuvari serve did not stop on SIGTERM")
        assert self.proc.returncode == 0, "nuvari serve ended with %d: %s" % (
            self.proc.returncode, errors[-4000:])


def sim_channel_state(show, unit, channel):
    """The state column ("running", "stopped") of a channel in `nuvari sim show`."""
    block = re.search(r"ID %d:.*?\n(?:.*\n)*?(?=ID |\Z)" % unit, show)
    assert block, show
    for line in block.group(0).splitlines():
        parts = line.split()
        if parts and parts[0] == str(channel) and len(parts) > 1:
            return parts[1]
    raise AssertionError("no channel %d of unit %d in: %s" % (channel, unit, show))


def sim_opens(show):
    """How often each simulated unit has been opened, by any program, by
    the ID it answers with, from `nuvari sim show`."""
    found = re.findall(r"^ID (\d+): .*\n  opened (\d+) times?", show, re.M)
    assert found, show
    return {int(unit): int(n) for unit, n in found}


class Stream:
    """One viewer of the event stream, read as a browser reads it, on a
    thread of its own: each event (name, parsed JSON) lands in `events`;
    `ended` is set when the server closes the stream. With `reading`
    cleared it stops taking anything from its socket, as a stalled viewer;
    with `pace` (bytes a second) it takes no faster, as one on a slow link."""

    def __init__(self, served, receive_buffer=None, pace=None, reading=True):
        self.pace = pace
        host, port = served.host.split(":")
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.connect((host, int(port)))
        self.sock.sendall(("GET /api/events?token=%s HTTP/1.1\r\nHost: %s\r\n\r\n"
                           % (served.token, served.host)).encode())
        self.events = queue.Queue()
        self.reading = threading.Event()
        if reading:
            self.reading.set()
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        try:
            while True:
                self.reading.wait()
                chunk = self.sock.recv(4096 if self.pace else 1 << 16)
                if not chunk:
                    break
                if self.pace:
                    time.sleep(len(chunk) / self.pace)
                pending += chunk
                # Chunked transfer: the chunk sizes sit on lines of their own
                # between events; an event is its "event:" and "data:" lines.
                while b"\n\n" in pending:
                    block, pending = pending.split(b"\n\n", 1)
                    name = data = None
                    for line in block.split(b"\n"):
                        if line.startswith(b"event: "):
                            name = line[7:].decode()
                        elif line.startswith(b"data: "):
                            data = json.loads(line[6:])
                    if name:
                        self.events.put((name, data))
        except OSError:
            pass
        self.ended.set()

    def until(self, check, seconds=10):
        """The first event (name, data) for which check(name, data) holds."""
        while True:
            name, data = self.events.get(timeout=seconds)
            if check(name, data):
                return name, data

    def close(self):
        self.sock.close()
        self.reading.set()
        self.thread.join(timeout=5)
