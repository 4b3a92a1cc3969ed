#!/usr/bin/python3
"""Side-by-side throughput, latency and memory of userspace WireGuard pairs.

Each setup is one wireguard-go compatible program (`PROGRAM -f IFNAME`,
configured with the stock wg tool) running on both ends of a tunnel
between two fresh network namespaces joined by a veth pair (no link
emulation), tunnel MTU 1420. The setups are measured alternately, round
robin, so that the drift of a shared machine hits all of them alike:

  throughput  iperf3 TCP through the tunnel: one stream A->B, one stream
              B->A (-R) and 4 streams A->B (-P 4); median of the runs
  latency     100 pings at 10 ms intervals through the tunnel and over the
              bare veth; added latency = tunnel avg - veth avg (median of
              the runs, at least 3 rounds even with one run)
  memory      VmRSS of each tunnel process idle, peak under TCP load
              (sampled every 100 ms), a few seconds after the load, peak
              during a UDP flood (iperf3 -u -b 0) and a few seconds after
  ceilings    raw veth iperf3 (one stream) and OpenSSL's
              ChaCha20-Poly1305 on 1420-byte blocks, once

Prints every figure as it is measured, a summary, the ratios, and last
"ratio zenmar-wg / wireguard-go (Debian 13): X", X being the lowest of the
three throughput ratios (the target binds each of them).

Run as root (scripts/bench wg builds and fetches what it needs first).
Every namespace, process and UAPI socket made here is removed on exit.
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WG_SOCK_DIR = "/var/run/wireguard"
# Latency is measured at least this many times per setup (round robin).
LATENCY_ROUNDS = 3
PORT = 51820
TESTS = [("fwd", "1 stream A->B", []), ("rev", "1 stream B->A", ["-R"]), ("p4", "4 streams A->B", ["-P", "4"])]
RSS_LIMIT_KIB = 16 * 1024  # per process, under any load
TAG = "zwb%d" % (os.getpid() % 100000)


def run(cmd, check=True, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(cmd), r.returncode, r.stdout.strip()))
    return r.stdout


def nsexec(ns, *cmd, **kw):
    return run(["ip", "netns", "exec", ns] + list(cmd), **kw)


def vmrss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class RssSampler:
    """Peak VmRSS of some processes, sampled every 100 ms while active."""

    def __init__(self, pids):
        self.pids = pids
        self.peak = {p: vmrss_kib(p) for p in pids}
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        while not self._stop.wait(0.1):
            for p in self.pids:
                self.peak[p] = max(self.peak[p], vmrss_kib(p))

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()
        for p in self.pids:
            self.peak[p] = max(self.peak[p], vmrss_kib(p))


class Setup:
    """One pair of tunnel processes in two namespaces joined by a veth."""

    def __init__(self, index, name, program, workdir):
        self.name, self.program, self.index = name, program, index
        self.work = workdir
        n = "%s%d" % (TAG, index)
        self.ns = {"a": n + "-a", "b": n + "-b"}
        self.veth = {"a": n + "va", "b": n + "vb"}
        self.ifname = {"a": n + "a", "b": n + "b"}
        self.under = {"a": "192.168.%d.1" % (210 + index), "b": "192.168.%d.2" % (210 + index)}
        self.tun = {"a": "10.%d.0.1" % (210 + index), "b": "10.%d.0.2" % (210 + index)}
        self.procs = {}
        self.made_ns = []
        self.iperf = None
        self.version = ""

    def pids(self):
        return [p.pid for p in self.procs.values()]

    def up(self):
        for side in "ab":
            run(["ip", "netns", "add", self.ns[side]])
            self.made_ns.append(self.ns[side])
        run(["ip", "-n", self.ns["a"], "link", "add", self.veth["a"], "type", "veth",
             "peer", "name", self.veth["b"], "netns", self.ns["b"]])
        keys = {}
        for side in "ab":
            ipn = ["ip", "-n", self.ns[side]]
            run(ipn + ["link", "set", "lo", "up"])
            run(ipn + ["addr", "add", self.under[side] + "/24", "dev", self.veth[side]])
            run(ipn + ["link", "set", self.veth[side], "up"])
            priv = run(["wg", "genkey"]).strip()
            pub = run(["wg", "pubkey"], input=priv).strip()
            path = os.path.join(self.work, "%s.key" % self.ifname[side])
            with open(path, "w") as f:
                f.write(priv + "\n")
            os.chmod(path, 0o600)
            keys[side] = (path, pub)
        for side in "ab":
            self._start(side)
        for side, other in (("a", "b"), ("b", "a")):
            nsexec(self.ns[side], "wg", "set", self.ifname[side], "listen-port", str(PORT),
                   "private-key", keys[side][0], "peer", keys[other][1],
                   "allowed-ips", self.tun[other] + "/32",
                   "endpoint", "%s:%d" % (self.under[other], PORT))
            ipn = ["ip", "-n", self.ns[side]]
            run(ipn + ["link", "set", self.ifname[side], "mtu", "1420"])
            run(ipn + ["addr", "add", self.tun[side] + "/24", "dev", self.ifname[side]])
            run(ipn + ["link", "set", self.ifname[side], "up"])
        # Handshake before anything is measured.
        nsexec(self.ns["a"], "ping", "-q", "-c", "3", "-i", "0.2", "-w", "10", self.tun["b"])
        self.iperf = subprocess.Popen(["ip", "netns", "exec", self.ns["b"], "iperf3", "-s", "-p", "5201"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 5
        while time.time() < deadline:
            if ":5201" in nsexec(self.ns["b"], "ss", "-Hltn", check=False):
                break
            time.sleep(0.05)

    def _start(self, side):
        sock = os.path.join(WG_SOCK_DIR, self.ifname[side] + ".sock")
        if os.path.exists(sock):
            os.unlink(sock)
        log = open(os.path.join(self.work, self.ifname[side] + ".log"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", self.ns[side], self.program, "-f", self.ifname[side]],
                             stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        self.procs[side] = p  # `ip netns exec` execs the program: same pid
        deadline = time.time() + 10
        while time.time() < deadline and p.poll() is None and not os.path.exists(sock):
            time.sleep(0.05)
        if p.poll() is not None or not os.path.exists(sock):
            with open(os.path.join(self.work, self.ifname[side] + ".log")) as f:
                raise RuntimeError("%s did not start: %s" % (self.program, f.read().strip()))

    def down(self):
        procs = list(self.procs.values()) + ([self.iperf] if self.iperf else [])
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs, self.iperf = {}, None
        for ns in self.made_ns:
            run(["ip", "netns", "del", ns], check=False)
        self.made_ns = []
        for side in "ab":
            sock = os.path.join(WG_SOCK_DIR, self.ifname[side] + ".sock")
            if os.path.exists(sock):
                os.unlink(sock)

    def alive(self):
        return all(p.poll() is None for p in self.procs.values())

    def iperf3(self, target, args, seconds):
        """Gbit/s received, from an iperf3 client in namespace a."""
        # JSON on stdout only: iperf3 writes warnings to stderr.
        r = subprocess.run(["ip", "netns", "exec", self.ns["a"], "iperf3", "-c", target, "-p", "5201", "-J",
                            "-t", str(seconds)] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=seconds + 30)
        try:
            j = json.loads(r.stdout)
        except ValueError:
            raise RuntimeError("iperf3 gave no JSON: " + (r.stdout + r.stderr)[-500:])
        if "error" in j:
            raise RuntimeError("iperf3: " + j["error"])
        end = j["end"]
        if "sum_received" in end:
            return end["sum_received"]["bits_per_second"] / 1e9, j
        return end["sum"]["bits_per_second"] / 1e9, j

    def ping_avg_ms(self, target):
        out = nsexec(self.ns["a"], "ping", "-q", "-c", "100", "-i", "0.01", "-w", "20", target, check=False)
        m = re.search(r"= [\d.]+/([\d.]+)/", out)
        if not m:
            raise RuntimeError("ping gave no rtt line: " + out.strip())
        return float(m.group(1))

    def rss(self):
        return [vmrss_kib(self.procs[s].pid) for s in "ab"]


def openssl_ceiling(multi):
    cmd = ["openssl", "speed"] + (["-multi", str(multi)] if multi > 1 else []) + \
          ["-evp", "chacha20-poly1305", "-bytes", "1420", "-seconds", "3"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    m = re.search(r"^ChaCha20-Poly1305\s+([\d.]+)k", out, re.M | re.I)
    return float(m.group(1)) * 1000 * 8 / 1e9 if m else float("nan")


def fmt_kib(k):
    return "%.1f MB" % (k / 1024.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--deb12", default="/usr/bin/wireguard-go")
    ap.add_argument("--deb13", required=True, help="Debian 13's wireguard-go (unpacked)")
    ap.add_argument("--ours", default="", help="zenmar-wg (left out when empty)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--time", type=int, default=10, help="seconds per iperf3 run")
    ap.add_argument("--flood-time", type=int, default=5)
    ap.add_argument("--settle", type=float, default=3.0, help="seconds before the after-load RSS reading")
    ap.add_argument("--quick", action="store_true", help="1 run, 5 s each")
    a = ap.parse_args()
    if a.quick:
        a.runs, a.time = 1, 5
    if os.geteuid() != 0:
        sys.exit("wgbench: needs root (network namespaces, TUN devices)")

    work = tempfile.mkdtemp(prefix="zenmar-wgbench-")
    setups = []
    candidates = [("wireguard-go (Debian 12)", a.deb12), ("wireguard-go (Debian 13)", a.deb13)]
    if a.ours:
        candidates.append(("zenmar-wg", a.ours))
    for i, (name, prog) in enumerate(candidates):
        if not os.access(prog, os.X_OK):
            sys.exit("wgbench: %s: not executable: %s" % (name, prog))
        setups.append(Setup(i, name, prog, work))

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        return bench(a, setups)
    finally:
        for s in setups:
            s.down()
        subprocess.run(["rm", "-rf", work])


def bench(a, setups):
    print("machine: %d cores, kernel %s; veth pair per setup, tunnel MTU 1420; %d run(s), %d s each"
          % (os.cpu_count(), os.uname().release, a.runs, a.time))
    if not a.ours:
        print("zenmar-wg: left out (no --ours): only the two wireguard-go pairs run")
    for s in setups:
        r = subprocess.run([s.program, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ver = r.stdout.splitlines() if r.returncode == 0 else []
        s.version = ver[0] if ver else "no --version"
        # An unpacked .deb (bench/wg/fetch-trixie.sh) records its package version.
        pkg = os.path.join(os.path.dirname(s.program), "..", "..", "package-version")
        if os.path.exists(pkg):
            with open(pkg) as f:
                s.version += ", package " + f.read().strip()
        print("setup %-26s %s (%s)" % (s.name + ":", s.program, s.version))
        s.up()
    sys.stdout.flush()

    idle = {s.name: s.rss() for s in setups}
    for s in setups:
        print("%-26s RSS idle: a %s, b %s" % (s.name, fmt_kib(idle[s.name][0]), fmt_kib(idle[s.name][1])))

    tput = {s.name: {t[0]: [] for t in TESTS} for s in setups}
    lat = {s.name: [] for s in setups}
    veth_lat = {s.name: [] for s in setups}
    peak = {s.name: [0, 0] for s in setups}
    for r in range(a.runs):
        order = setups[r % len(setups):] + setups[:r % len(setups)]
        for key, label, args in TESTS:
            for s in order:
                with RssSampler(s.pids()) as rs:
                    g, _ = s.iperf3(s.tun["b"], args, a.time)
                p = [rs.peak[s.procs[x].pid] for x in "ab"]
                peak[s.name] = [max(peak[s.name][i], p[i]) for i in range(2)]
                tput[s.name][key].append(g)
                print("run %d %-15s %-26s %6.2f Gbit/s  peak RSS a %s, b %s"
                      % (r + 1, label, s.name, g, fmt_kib(p[0]), fmt_kib(p[1])))
                sys.stdout.flush()
                if not s.alive():
                    raise RuntimeError("%s exited during the run" % s.name)
        # Latency rounds are cheap and a single one is noisy: at least
        # LATENCY_ROUNDS in all, also with one run.
        for _ in range(-(-LATENCY_ROUNDS // a.runs)):
            for s in order:
                t = s.ping_avg_ms(s.tun["b"])
                v = s.ping_avg_ms(s.under["b"])
                lat[s.name].append(t)
                veth_lat[s.name].append(v)
                print("run %d %-15s %-26s tunnel %.3f ms, veth %.3f ms, added %.3f ms"
                      % (r + 1, "ping avg", s.name, t, v, t - v))
            sys.stdout.flush()

    time.sleep(a.settle)
    after = {s.name: s.rss() for s in setups}

    flood_peak, flood_rate, flood_after = {}, {}, {}
    for s in setups:
        with RssSampler(s.pids()) as rs:
            _, j = s.iperf3(s.tun["b"], ["-u", "-b", "0", "-l", "1392"], a.flood_time)
        flood_peak[s.name] = [rs.peak[s.procs[x].pid] for x in "ab"]
        end = j["end"]
        sent = end.get("sum_sent", end.get("sum", {}))
        got = end.get("sum_received", end.get("sum", {}))
        flood_rate[s.name] = (sent.get("bits_per_second", 0) / 1e9, got.get("bits_per_second", 0) / 1e9)
        if not s.alive():
            raise RuntimeError("%s exited during the UDP flood" % s.name)
    time.sleep(a.settle)
    for s in setups:
        flood_after[s.name] = s.rss()

    # Ceilings, once.
    raw, _ = setups[0].iperf3(setups[0].under["b"], [], a.time)
    ssl1 = openssl_ceiling(1)
    ssl2 = openssl_ceiling(2)

    med = {s.name: {k: statistics.median(v) for k, v in tput[s.name].items()} for s in setups}
    print()
    print("== throughput, iperf3 TCP, Gbit/s (median of %d)" % a.runs)
    print("%-26s %9s %9s %9s" % ("", "A->B", "B->A", "4 streams"))
    for s in setups:
        m = med[s.name]
        print("%-26s %9.2f %9.2f %9.2f" % (s.name, m["fwd"], m["rev"], m["p4"]))
    print("raw veth (no tunnel)       %9.2f" % raw)
    print("openssl chacha20-poly1305, 1420-byte blocks: %.1f Gbit/s one core, %.1f Gbit/s two cores" % (ssl1, ssl2))
    print()
    print("== latency, ping avg (median of %d)" % len(lat[setups[0].name]))
    added = {}
    for s in setups:
        t, v = statistics.median(lat[s.name]), statistics.median(veth_lat[s.name])
        added[s.name] = statistics.median([x - y for x, y in zip(lat[s.name], veth_lat[s.name])])
        print("%-26s tunnel %.3f ms, veth %.3f ms, added %.3f ms" % (s.name, t, v, added[s.name]))
    print()
    print("== RSS per process (a / b)")
    for s in setups:
        n = s.name
        print("%-26s idle %s/%s; TCP load peak %s/%s, %.0f s after %s/%s; UDP flood (%.2f Gbit/s sent, %.2f delivered) peak %s/%s, %.0f s after %s/%s"
              % (n, fmt_kib(idle[n][0]), fmt_kib(idle[n][1]), fmt_kib(peak[n][0]), fmt_kib(peak[n][1]),
                 a.settle, fmt_kib(after[n][0]), fmt_kib(after[n][1]), flood_rate[n][0], flood_rate[n][1],
                 fmt_kib(flood_peak[n][0]), fmt_kib(flood_peak[n][1]),
                 a.settle, fmt_kib(flood_after[n][0]), fmt_kib(flood_after[n][1])))
    print()
    print("== ratios (medians)")
    d12, d13 = setups[0].name, setups[1].name
    labels = {k: l for k, l, _ in TESTS}

    def ratios(num, den):
        return {k: med[num][k] / med[den][k] if med[den][k] > 0 else float("nan") for k in labels}

    r1312 = ratios(d13, d12)
    print("Debian 13 / Debian 12:  " + ", ".join("%s %.2f" % (labels[k], v) for k, v in r1312.items()))
    if len(setups) < 3:
        print("ratio zenmar-wg / wireguard-go (Debian 13): n/a (zenmar-wg left out)")
        return 0
    ours = setups[2].name
    r13, r12 = ratios(ours, d13), ratios(ours, d12)
    print("zenmar-wg / Debian 12:  " + ", ".join("%s %.2f" % (labels[k], v) for k, v in r12.items()))
    print("zenmar-wg / Debian 13:  " + ", ".join("%s %.2f" % (labels[k], v) for k, v in r13.items()))
    ok_rss = all(x <= RSS_LIMIT_KIB for x in peak[ours] + flood_peak[ours])
    print("targets: >= 1.0x Debian 13: %s; >= 3x Debian 12: %s; RSS <= 16 MB: %s; added latency <= both: %s"
          % ("met" if min(r13.values()) >= 1.0 else "NOT met",
             "met" if min(r12.values()) >= 3.0 else "NOT met",
             "met" if ok_rss else "NOT met",
             "met" if added[ours] <= min(added[d12], added[d13]) else "NOT met"))
    print("ratio zenmar-wg / wireguard-go (Debian 13): %.2f" % min(r13.values()))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        sys.exit("wgbench: %s" % e)
