"""A real MQTT broker for a test: Debian's mosquitto on a free loopback
port, with a config file written into the test's own folder; and what a
`nuvari publish` says it sent."""
import os
import pwd
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, work, lines=("allow_anonymous true",)):
        self.port = free_port()
        self.conf = os.path.join(work, "mosquitto-%d.conf" % self.port)
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\n" % self.port)
            # Started as root it would drop to the mosquitto user, who cannot
            # read the test's private folder.
            f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
            f.write("".join(l + "\n" for l in lines))
        self.log = open(os.path.join(work, "broker.log"), "a")
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise SystemExit("mosquitto did not start: " + open(self.log.name).read())
        self.url = "mqtt://127.0.0.1:%d" % self.port

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1",
                        "-t", topic, "-m", payload], check=True)

    def take(self, topic, count=1):
        """The next `count` payloads on `topic` (retained ones first)."""
        got = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-q",
                              "1", "-t", topic, "-C", str(count), "-W", "10"],
                             capture_output=True, text=True, check=True)
        return got.stdout.splitlines()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def published(err):
    """The entries a publisher's summary (its standard error) says it sent."""
    for line in err.splitlines():
        if "entries of" in line:
            return int(line.split(": ", 1)[1].split()[0])
    raise AssertionError("no summary: " + err)
