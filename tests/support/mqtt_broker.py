"""A real MQTT broker for a test: Debian's mosquitto on a free port, with a
config file written into the test's own folder; and what a `nuvari publish`
says it sent."""
import os
import pwd
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """`hosts`, where the test runs hosts in network namespaces of their own:
    its broker_addresses() are listened on too and at_broker(args) runs a
    command where the broker is. `spawn` starts a process (a test that ends
    what it started at the end gives its own)."""

    def __init__(self, work, lines=("allow_anonymous true",), port=None, hosts=None,
                 spawn=subprocess.Popen):
        self.port = port or free_port()
        self.hosts, self.spawn = hosts, spawn
        self.conf = os.path.join(work, "mosquitto-%d.conf" % self.port)
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\n" % self.port)
            for address in hosts.broker_addresses() if hosts else []:
                f.write("listener %d %s\n" % (self.port, address))
            # Started as root it would drop to the mosquitto user, who cannot
            # read the test's private folder.
            f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
            f.write("".join(l + "\n" for l in lines))
        self.log_path = os.path.join(work, "broker-%d.log" % self.port)
        self.log = open(self.log_path, "a")
        self.start()

    def start(self):
        # Ready once it says so (the same wherever it runs, in a namespace
        # too): the log gains one more "running" line each start.
        before = self.log_text().count(" running")
        args = ["mosquitto", "-c", self.conf]
        self.proc = self.spawn(self.hosts.at_broker(args) if self.hosts else args,
                               stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            if self.log_text().count(" running") > before:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("mosquitto did not start: " + self.log_text())

    def log_text(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        self.proc.wait(10)

    def url(self, scheme="mqtt", host="127.0.0.1", port=None):
        return "%s://%s:%d" % (scheme, host, port or self.port)

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1",
                        "-t", topic, "-m", payload], check=True)

    def take(self, topic, count=1):
        """The next `count` payloads on `topic` (retained ones first)."""
        got = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-q",
                              "1", "-t", topic, "-C", str(count), "-W", "10"],
                             capture_output=True, text=True, check=True)
        return got.stdout.splitlines()


def published(err):
    """The entries a publisher's summary (its standard error) says it sent."""
    for line in err.splitlines():
        if "entries of" in line:
            return int(line.split(": ", 1)[1].split()[0])
    raise AssertionError("no summary: " + err)
