"""Three publishers of 12 channels (four simulated units each, every channel
in mode 1 at cycle 1: 12,000 entries/s a publisher) through a local
mosquitto into one gatherer (nuvari record --from). Prints a Markdown table:
entries, lost, duplicates, the delay from each batch's FIFO read to its
arrival at the gatherer (median, 99th percentile) and CPU per entry at each
end. Exits 1 if an entry was lost.

Usage: mqtt_bench.py TOOL SECONDS"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TOOL, SECONDS = sys.argv[1], float(sys.argv[2])
HERE = os.path.dirname(os.path.abspath(__file__))
FRESH = os.path.join(HERE, "..", "tests", "support", "fresh_units.sh")
WORK = tempfile.mkdtemp(prefix="nuvari-mqtt-bench-")
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
NAMES = ("bench-a", "bench-b", "bench-c")
CHANNELS = ["%d:%d:1:1" % (u, c) for u in range(4) for c in range(3)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_of(proc):
    """Waits for the process; its user + system CPU seconds and its stderr."""
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, err


port = free_port()
conf = os.path.join(WORK, "mosquitto.conf")
with open(conf, "w") as f:
    import pwd
    f.write("listener %d 127.0.0.1\nallow_anonymous true\nuser %s\n"
            % (port, pwd.getpwuid(os.getuid()).pw_name))
broker = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
version = subprocess.run([MOSQUITTO, "-h"], capture_output=True, text=True).stdout.split("\n")[0]
try:
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    url = "mqtt://127.0.0.1:%d" % port
    env = dict(os.environ, NUVARI_UNITS="sim")
    latency = os.path.join(WORK, "latency.csv")
    gatherer = subprocess.Popen([TOOL, "record", "--from", url, "--publishers", "3",
                                 "--out", os.path.join(WORK, "all.csv"), "--latency", latency,
                                 "--duration", str(SECONDS + 60)],
                                env=env, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    pubs = [subprocess.Popen(["sh", FRESH, os.path.join(WORK, "units-" + n), TOOL, "publish",
                              "--broker", url, "--name", n, "--duration", str(SECONDS)]
                             + CHANNELS, env=env, stderr=subprocess.PIPE, text=True)
            for n in NAMES]
    pub_cpu, sent = 0.0, 0
    for p in pubs:
        cpu, err = cpu_of(p)
        pub_cpu += cpu
        if p.returncode != 0:
            sys.exit("a publisher exited %d: %s" % (p.returncode, err))
        sent += int(err.split("entries of")[0].rsplit(": ", 1)[1])
    gather_cpu, err = cpu_of(gatherer)
    summary = [l for l in err.splitlines() if "entries from" in l][0]
    got = int(summary.split(": ", 1)[1].split()[0])
    duplicates = int(summary.split("; ")[1].split()[0])
    lost = int(summary.split("; ")[-1].split()[0])
    delays = sorted(int(l.rsplit(",", 1)[1]) for l in open(latency).readlines()[1:])
finally:
    broker.terminate()
    broker.wait()
    shutil.rmtree(WORK, ignore_errors=True)

median = delays[len(delays) // 2] / 1000
p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))] / 1000
print("MQTT: 3 publishers x 12 channels at cycle 1 (%.0f s, %s, one host: loopback)" %
      (SECONDS, version))
print()
print("| entries sent | recorded | lost | duplicates dropped | read to gatherer, median | "
      "99th percentile | CPU per entry, publisher | gatherer |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|")
print("| %d | %d | %d | %d | %.1f ms | %.1f ms | %.2f µs | %.2f µs |" %
      (sent, got, max(lost, sent - got), duplicates, median, p99, pub_cpu / sent * 1e6,
       gather_cpu / max(got, 1) * 1e6))
sys.exit(1 if lost > 0 or got != sent else 0)
