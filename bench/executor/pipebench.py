#!/usr/bin/python3
"""Service pipes through the NAT lab's relay node: the agent's file server
against a plain TCP splice of the same bytes, both through the same path.

Agent A logs in from behind its NAT (the set-up of
tests/e2e/test_pipes_natlab.py); the services run in A's namespace on
loopback and the relay node opens one pipe listener per rule on its public
address (`lab relay-pipe`); the clients run in B's namespace, so every byte
goes client -> relay node -> agent -> service and back. Two rules:

  file   file://SHARE, the agent's own file server
  tcp    tcp://127.0.0.1:PORT to a canned HTTP responder in A's namespace
         (a few lines of Python: reads the request, writes a fixed header
         and the named file from SHARE with sendfile, closes); the agent
         only splices, so this is the baseline

Measured in one run:

  download   a 64 MiB random file by curl, alternately through each rule,
             N rounds; the median throughput of each and
             "ratio file pipe / tcp splice: X" (target >= 0.8)
  latency    C concurrent clients (asyncio, started at once), each one GET
             of a 1 KiB file on its own connection, R rounds per rule;
             median and 99th percentile of connect-to-last-byte latency,
             and the ratio of the medians

    bench/executor/pipebench.py [--quick] [--rounds N] [--lat-rounds N]
                                [--clients C] [--size MIB] [--zenmar PATH]

--quick: 5 download rounds, 5 latency rounds (about 10 s with the lab).
Full: 15 and 20. Needs root and the lab's relay node (ZENMAR_LAB_RELAY or the
build tree); exits 77 without root. The lab and every process in it are
removed on exit, also after an error or a signal.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "lab"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "bench", "agent"))
sys.dont_write_bytecode = True
import natlab  # noqa: E402
from agentbench import run_bench  # noqa: E402
from test_pipes_natlab import LAB, PYTHON, wait_for  # noqa: E402

SPLICE_PORT = 7101
SMALL_SIZE = 1024

# The baseline service in A's namespace: HTTP/1.1 with a fixed header, the
# file named by the request's last path element, then close.
CANNED_HTTP = r"""
import os, socket, sys, threading
root = sys.argv[2]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(512)
def one(c):
    with c:
        buf = b""
        while b"\r\n\r\n" not in buf:
            b = c.recv(4096)
            if not b: return
            buf += b
        name = os.path.join(root, os.path.basename(buf.split(b" ", 2)[1].decode()))
        with open(name, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % size)
            off = 0
            while off < size:
                off += os.sendfile(c.fileno(), f.fileno(), off, size - off)
while True:
    c, _ = s.accept()
    threading.Thread(target=one, args=(c,), daemon=True).start()
"""

# In B's namespace: C clients at once, one GET each on its own connection.
# Prints {"lat": [seconds of each good request], "failed": N, "errors": [...]}.
CONCURRENT_GETS = r"""
import asyncio, json, re, sys, time
host, port = sys.argv[1].rsplit(":", 1)
path, clients, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
async def get(start):
    await start.wait()
    t0 = time.perf_counter()
    r, w = await asyncio.open_connection(host, int(port))
    try:
        w.write(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
        head = await r.readuntil(b"\r\n\r\n")
        status = head.split(b" ", 2)[1]
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        body = await r.readexactly(int(m.group(1))) if m else b""
        if status != b"200" or len(body) != size:
            raise ValueError("status %s, %d bytes" % (status.decode(), len(body)))
        return time.perf_counter() - t0
    finally:
        w.close()
async def main():
    start = asyncio.Event()
    tasks = [asyncio.ensure_future(asyncio.wait_for(get(start), 30)) for _ in range(clients)]
    await asyncio.sleep(0.05)
    start.set()
    done = await asyncio.gather(*tasks, return_exceptions=True)
    lat = [x for x in done if isinstance(x, float)]
    errors = sorted({repr(x) for x in done if not isinstance(x, float)})
    print(json.dumps({"lat": lat, "failed": clients - len(lat), "errors": errors[:3]}))
asyncio.run(main())
"""


def percentile(values, pct):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * pct // 100))
    return ordered[int(rank) - 1]


class Bench:
    def __init__(self, a, lab, work):
        self.a = a
        self.lab = lab
        self.work = work
        env = lab.env
        self.lab_dir = env["NATLAB_LAB_DIR"]
        self.relay_addr = env["NATLAB_RELAY_ADDR"]
        self.device = int(env["NATLAB_A_DEVICE"])
        self.share = os.path.join(work, "share")
        os.makedirs(self.share)
        self.big_size = a.size * 1024 * 1024
        big = os.urandom(self.big_size)
        self.big_sha = hashlib.sha256(big).hexdigest()
        with open(os.path.join(self.share, "big.bin"), "wb") as f:
            f.write(big)
        with open(os.path.join(self.share, "small.bin"), "wb") as f:
            f.write(os.urandom(SMALL_SIZE))

    def spawn(self, argv, out=None):
        # lab.down() stops everything running in the lab's namespaces.
        return self.lab.popen("A", argv, stdin=subprocess.DEVNULL, stdout=out or subprocess.DEVNULL,
                              stderr=subprocess.STDOUT, start_new_session=True)

    def lab_cmd(self, *args):
        r = subprocess.run([PYTHON, LAB, *map(str, args)], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"lab {args[0]}: {r.stderr.strip()}")
        return r.stdout

    def connected(self):
        status = json.loads(self.lab_cmd("relay-status", self.lab_dir, "--json"))
        return any(d["id"] == self.device and d["command"] for d in status["devices"])

    def pipe(self, dst):
        return self.lab_cmd("relay-pipe", self.lab_dir, self.device, "--dst", dst,
                            "--listen", f"{self.relay_addr}:0").splitlines()[0]

    def start(self):
        env = self.lab.env
        self.spawn([PYTHON, "-c", CANNED_HTTP, str(SPLICE_PORT), self.share])
        log_dir = os.path.join(self.work, "agent")
        os.makedirs(log_dir)
        self.agent_out = open(os.path.join(self.work, "agent.out"), "wb")
        self.agent = self.spawn([self.a.zenmar, "-u", env["NATLAB_A_EMAIL"], "-p", env["NATLAB_PASSWORD"],
                                 "-d", "68:a3:00:00:00:%02x" % self.device, "-debug", "7", "-logpath", log_dir],
                                out=self.agent_out)
        what = "agent A's command channel at the relay node"
        try:
            wait_for(what, lambda: self.agent.poll() is not None or self.connected(), 40)
        except AssertionError as e:
            raise RuntimeError(f"{e}{self.agent_tail()}")
        if self.agent.poll() is not None:
            raise RuntimeError(f"{what}: none{self.agent_tail()}")
        file_addr = self.pipe(f"file://{self.share}")
        tcp_addr = self.pipe(f"tcp://127.0.0.1:{SPLICE_PORT}")
        # The file server's paths are the rule's absolute path; the canned
        # responder only looks at the last element.
        self.urls = {"file pipe": f"http://{file_addr}{self.share}",
                     "tcp splice": f"http://{tcp_addr}{self.share}"}

    def agent_tail(self, lines=15):
        """The agent's exit status, if it exited, and the end of its output."""
        self.agent_out.flush()
        status = "" if self.agent.poll() is None else f" (the agent exited: {self.agent.returncode})"
        with open(self.agent_out.name, "rb") as f:
            tail = f.read().decode(errors="replace").splitlines()[-lines:]
        return status + "".join("\n  agent: " + line for line in tail)

    def in_b(self, argv, timeout):
        r = self.lab.run("B", argv, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"{argv[0]} in B failed ({r.returncode}): {r.stderr.strip()[-500:]}")
        return r.stdout

    def check_content(self):
        """Each rule once, outside the timing: the whole file, by SHA-256."""
        for kind, base in self.urls.items():
            got = self.in_b(["sh", "-c", f"curl -sS --fail --max-time 120 {base}/big.bin | sha256sum"], 150).split()[0]
            if got != self.big_sha:
                raise RuntimeError(f"{kind}: the downloaded file differs (sha256 {got})")

    def download(self, kind):
        """Seconds and bytes of one curl download (to /dev/null)."""
        out = self.in_b(["curl", "-sS", "--fail", "--max-time", "120", "-o", "/dev/null",
                         "-w", "%{http_code} %{size_download} %{time_total}", self.urls[kind] + "/big.bin"], 150)
        code, size, secs = out.split()
        if code != "200" or int(size) != self.big_size:
            raise RuntimeError(f"{kind}: HTTP {code}, {size} of {self.big_size} bytes")
        return float(secs)

    def concurrent(self, kind):
        url = self.urls[kind]
        hostport = url.split("/")[2]
        path = url[len("http://" + hostport):] + "/small.bin"
        out = self.in_b([PYTHON, "-c", CONCURRENT_GETS, hostport, path, str(self.a.clients), str(SMALL_SIZE)], 90)
        return json.loads(out)


def run(a):
    work = tempfile.mkdtemp(prefix="zenmar-pbench-")
    os.chmod(work, 0o755)
    kinds = ("file pipe", "tcp splice")
    try:
        with natlab.NatLab(f"pbench{os.getpid()}") as lab:
            b = Bench(a, lab, work)
            b.start()
            b.check_content()
            print(f"download: {a.size} MiB through the relay node, {a.rounds} rounds each, alternating")
            secs = {k: [] for k in kinds}
            for i in range(a.rounds):
                for k in kinds if i % 2 == 0 else reversed(kinds):
                    secs[k].append(b.download(k))
            mbps = {}
            for k in kinds:
                rates = [b.big_size / s / 1e6 for s in secs[k]]
                mbps[k] = statistics.median(rates)
                print(f"  {k:<10}  median {mbps[k]:7.1f} MB/s  best {max(rates):7.1f}  worst {min(rates):7.1f}"
                      f"  ({', '.join('%.1f' % r for r in rates)})")

            print(f"latency: {a.clients} concurrent GETs of {SMALL_SIZE} bytes, one connection each, "
                  f"{a.lat_rounds} rounds each")
            lat = {k: [] for k in kinds}
            failed = {k: 0 for k in kinds}
            for i in range(a.lat_rounds):
                for k in kinds if i % 2 == 0 else reversed(kinds):
                    r = b.concurrent(k)
                    lat[k] += r["lat"]
                    failed[k] += r["failed"]
                    if r["failed"]:
                        print(f"  {k}: {r['failed']} of {a.clients} failed: {'; '.join(r['errors'])}")
            med = {}
            for k in kinds:
                if not lat[k]:
                    raise RuntimeError(f"{k}: every request failed")
                med[k] = statistics.median(lat[k]) * 1e3
                print(f"  {k:<10}  median {med[k]:7.1f} ms  p99 {percentile(lat[k], 99) * 1e3:7.1f} ms"
                      f"  max {max(lat[k]) * 1e3:7.1f} ms  ({len(lat[k])} requests, {failed[k]} failed)")
            if b.agent.poll() is not None:
                raise RuntimeError(f"the agent exited during the run{b.agent_tail()}")
            print(f"ratio latency median file pipe / tcp splice: {med['file pipe'] / med['tcp splice']:.2f}")
            ratio = mbps["file pipe"] / mbps["tcp splice"]
            print(f"ratio file pipe / tcp splice: {ratio:.2f}" + ("" if ratio >= 0.8 else "  (below 0.8)"))
            return 1 if any(failed.values()) else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zenmar", default=os.path.join(REPO, "build", "src", "cmd", "zenmar"))
    ap.add_argument("--quick", action="store_true", help="5 download rounds, 5 latency rounds")
    ap.add_argument("--rounds", type=int, help="download rounds per rule (default 15)")
    ap.add_argument("--lat-rounds", type=int, help="latency rounds per rule (default 20)")
    ap.add_argument("--clients", type=int, default=100, help="concurrent clients (default 100)")
    ap.add_argument("--size", type=int, default=64, help="download size in MiB (default 64)")
    a = ap.parse_args()
    a.rounds = a.rounds or (5 if a.quick else 15)
    a.lat_rounds = a.lat_rounds or (5 if a.quick else 20)
    return run_bench("pipebench", run, a, (("zenmar", a.zenmar),))


if __name__ == "__main__":
    sys.exit(main())
