"""nuvari serve on simulated units of its own, for the page's and the
rules' tests and the benchmark: a fresh runtime folder, the four units
reset, the server on a free loopback port, its URL read from its output."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import urllib.request


class Served:
    def __init__(self, tool, work=None, extra=()):
        self.tool = tool
        self.work = work or tempfile.mkdtemp(prefix="nuvari-serve-")
        runtime = os.path.join(self.work, "runtime")
        shutil.rmtree(runtime, ignore_errors=True)
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, NUVARI_UNITS="sim", XDG_RUNTIME_DIR=runtime)
        self.sim("reset")
        self.records = os.path.join(self.work, "records")
        self.proc = subprocess.Popen([tool, "serve", "--listen", "127.0.0.1:0", "--records",
                                      self.records, *extra], env=self.env, stdout=subprocess.PIPE,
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
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)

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
