#!/usr/bin/python3
"""One agent in the NAT lab (tests/lab) whose subnet lists more and more
online members: 0 (the baseline: only the other lab agent's device, which
never comes online here), then 10, 100 and 1000 synthetic members
(`lab add-members`: random keys, unreachable addresses, no agent behind
them; the bench keeps them online by touching their report rows every 10 s).

For each member count a fresh agent is started in namespace A and, after a
warm-up, measured over a fixed window:

  RSS        VmRSS at the end of the window (MiB)
  CPU        user + system time over the window / window length, in % of
             one core (/proc/PID/stat)
  threads    at the end of the window
  packets/s  sent out of the agent namespace's eth0, counted by nftables
             in that namespace: UDP (STUN and direct probes; there is no
             WireGuard traffic in this bench), TCP to the relay node's
             ports (node channels: offers, relay probes, heartbeats) and
             TCP to the control service (reports)

Prints one row per count, the cost per added member between consecutive
counts, a warning when that per-member cost grows by more than 3x from one
step to the next (a super-linear step), the busiest threads at the largest
count, and last "ratio CPU 1000 members / baseline: X" and whether idle CPU
with 1000 members stays within 5 % of one core.

    bench/agent/scalebench.py [--quick] [--counts 10,100,1000]
                              [--warmup S] [--window S] [--zenmar PATH]

--quick: warm-up 15 s, window 15 s. Needs root and the lab's relay node
(ZENMAR_LAB_RELAY or the build tree). The lab is removed on exit, also after
an error or a signal.
"""

import argparse
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "lab"))
sys.path.insert(0, os.path.join(REPO, "tools", "lab"))
sys.dont_write_bytecode = True
import natlab  # noqa: E402
from agentbench import run_bench  # noqa: E402
from zenlab import store  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
# Room for 1000 members and the two lab agents; the lab's own /24 would not do.
WIDE_CIDR, WIDE_IPV6 = "10.77.0.0/20", "fd77::/116"
IDLE_LIMIT_PCT = 5.0
SUPERLINEAR = 3.0

COUNTERS = """
table inet scalebench {
  counter udp_out { }
  counter node_out { }
  counter control_out { }
  counter all_out { }
  chain out { type filter hook output priority -10; policy accept;
    oifname "eth0" counter name "all_out"
    oifname "eth0" meta l4proto udp counter name "udp_out"
    oifname "eth0" tcp dport { %(http)d, %(https)d } counter name "node_out"
    oifname "eth0" tcp dport %(control)d counter name "control_out"
  }
}
""" % {"http": natlab.RELAY_HTTP_PORT, "https": natlab.RELAY_HTTPS_PORT, "control": natlab.CONTROL_PORT}


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def thread_ticks(pid):
    out = {}
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                head, rest = f.read().rsplit(")", 1)
            fields = rest.split()
            out[t] = (head.split("(", 1)[1], int(fields[11]) + int(fields[12]))
        except OSError:
            pass
    return out


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["rss_kib"] = int(line.split()[1])
            elif line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
    return out


class Bench:
    def __init__(self, a):
        self.a = a
        self.work = tempfile.mkdtemp(prefix="zenmar-scalebench-")
        self.lab = natlab.NatLab("sb%d" % (os.getpid() % 100000))
        self.members = []
        self.agent = None
        self.stop_touch = threading.Event()
        self.toucher = None

    def up(self):
        self.lab.up()
        env = self.lab.env
        self.db = os.path.join(env["NATLAB_LAB_DIR"], "lab.db")
        conn = store.connect(self.db)
        try:
            with store.write(conn):
                conn.execute("UPDATE subnets SET cidr = ?, ipv6_cidr = ?", (WIDE_CIDR, WIDE_IPV6))
        finally:
            conn.close()
        subprocess.run(self.lab.command("A", ["nft", "-f", "-"]), input=COUNTERS, text=True, check=True)
        self.toucher = threading.Thread(target=self._touch_loop, daemon=True)
        self.toucher.start()

    def _touch_loop(self):
        while not self.stop_touch.wait(10):
            ids = list(self.members)
            if not ids:
                continue
            try:
                conn = store.connect(self.db)
                try:
                    store.touch_reports(conn, ids)
                finally:
                    conn.close()
            except sqlite3.Error:
                pass

    def grow_to(self, count):
        more = count - len(self.members)
        if more <= 0:
            return
        conn = store.connect(self.db)
        try:
            account = store.account_by_email(conn, self.lab.env["NATLAB_A_EMAIL"])
            self.members += [d for d, _ in store.add_members(conn, account, more, "scale")]
        finally:
            conn.close()

    def counters(self):
        out = subprocess.run(self.lab.command("A", ["nft", "-j", "list", "counters", "table", "inet", "scalebench"]),
                             capture_output=True, text=True, check=True).stdout
        import json
        res = {}
        for item in json.loads(out)["nftables"]:
            c = item.get("counter")
            if c:
                res[c["name"]] = c["packets"]
        return res

    def start_agent(self, tag):
        env = self.lab.env
        log_dir = os.path.join(self.work, tag)
        os.makedirs(log_dir)
        device = int(env["NATLAB_A_DEVICE"])
        out = open(os.path.join(self.work, tag + ".out"), "wb")
        self.agent = self.lab.popen("A", [self.a.zenmar, "-u", env["NATLAB_A_EMAIL"], "-p", env["NATLAB_PASSWORD"],
                                          "-d", "68:a3:00:00:00:%02x" % device, "-logpath", log_dir],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.out_path = os.path.join(self.work, tag + ".out")

    def stop_agent(self):
        if self.agent and self.agent.poll() is None:
            self.agent.send_signal(signal.SIGTERM)
            try:
                self.agent.wait(10)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        self.agent = None

    def check_agent(self):
        if self.agent.poll() is not None:
            with open(self.out_path, errors="replace") as f:
                tail = f.read()[-1500:]
            raise RuntimeError("agent exited with %s:\n%s" % (self.agent.returncode, tail))

    def measure(self, count):
        self.grow_to(count)
        self.start_agent("n%d" % count)
        time.sleep(self.a.warmup)
        self.check_agent()
        pid = self.agent.pid
        c0, t0, th0, w0 = self.counters(), cpu_ticks(pid), thread_ticks(pid), time.monotonic()
        time.sleep(self.a.window)
        self.check_agent()
        c1, t1, th1, w1 = self.counters(), cpu_ticks(pid), thread_ticks(pid), time.monotonic()
        st = status(pid)
        secs = w1 - w0
        row = {
            "count": count,
            "rss_mib": st["rss_kib"] / 1024.0,
            "cpu_pct": 100.0 * (t1 - t0) / CLK_TCK / secs,
            "threads": st["threads"],
        }
        for name in ("udp_out", "node_out", "control_out", "all_out"):
            row[name] = (c1.get(name, 0) - c0.get(name, 0)) / secs
        busy = []
        for tid, (comm, ticks) in th1.items():
            before = th0.get(tid, (comm, 0))[1]
            busy.append((100.0 * (ticks - before) / CLK_TCK / secs, comm, tid))
        row["busy"] = sorted(busy, reverse=True)[:6]
        self.stop_agent()
        return row

    def down(self):
        self.stop_touch.set()
        self.stop_agent()
        self.lab.down()


def run(a):
    b = Bench(a)
    try:
        b.up()
        counts = [0] + a.counts
        rows = []
        print("scalebench: warm-up %ds, window %ds per count; agent %s" % (a.warmup, a.window, a.zenmar))
        hdr = "%8s %9s %8s %8s %10s %10s %10s %10s" % ("members", "RSS MiB", "CPU %", "threads", "udp pkt/s",
                                                         "node pkt/s", "ctl pkt/s", "all pkt/s")
        print(hdr)
        for n in counts:
            r = b.measure(n)
            rows.append(r)
            print("%8d %9.1f %8.2f %8d %10.2f %10.2f %10.2f %10.2f" % (
                n, r["rss_mib"], r["cpu_pct"], r["threads"], r["udp_out"], r["node_out"], r["control_out"],
                r["all_out"]), flush=True)
        print()
        print("== cost per added member (between consecutive counts)")
        print("%12s %12s %12s %14s %14s" % ("step", "RSS KiB", "CPU %", "node pkt/s", "udp pkt/s"))
        slopes = []
        for prev, cur in zip(rows, rows[1:]):
            d = cur["count"] - prev["count"]
            s = {k: (cur[k] - prev[k]) / d for k in ("rss_mib", "cpu_pct", "node_out", "udp_out")}
            slopes.append((prev["count"], cur["count"], s))
            print("%12s %12.2f %12.4f %14.4f %14.4f" % ("%d->%d" % (prev["count"], cur["count"]),
                                                        s["rss_mib"] * 1024, s["cpu_pct"], s["node_out"],
                                                        s["udp_out"]))
        flagged = False
        for (p0, p1, s0), (q0, q1, s1) in zip(slopes, slopes[1:]):
            for k, floor in (("cpu_pct", 0.0005), ("rss_mib", 1.0 / 1024), ("node_out", 0.001)):
                if s1[k] > floor and s1[k] > SUPERLINEAR * max(s0[k], floor):
                    flagged = True
                    print("WARNING: super-linear step in %s: %.4g per member for %d->%d against %.4g for %d->%d"
                          % (k, s1[k], q0, q1, s0[k], p0, p1))
        if not flagged:
            print("no super-linear step (per-member cost within %gx of the step before)" % SUPERLINEAR)
        print()
        top = rows[-1]
        print("== busiest threads with %d members (%% of one core)" % top["count"])
        for pct, comm, tid in top["busy"]:
            print("  %6.2f  %s (%s)" % (pct, comm, tid))
        print()
        base = rows[0]["cpu_pct"]
        print("idle CPU with %d members: %.2f %% of one core (limit %.0f %%): %s" % (
            top["count"], top["cpu_pct"], IDLE_LIMIT_PCT, "ok" if top["cpu_pct"] <= IDLE_LIMIT_PCT else "OVER"))
        print("ratio CPU %d members / baseline: %.2f" % (top["count"], top["cpu_pct"] / base if base > 0 else float("inf")))
        return 0
    finally:
        b.down()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zenmar", default=os.path.join(REPO, "build", "src", "cmd", "zenmar"))
    ap.add_argument("--counts", default="10,100,1000")
    ap.add_argument("--warmup", type=int, default=30, help="seconds from the agent's start to the window")
    ap.add_argument("--window", type=int, default=30, help="seconds measured")
    ap.add_argument("--quick", action="store_true", help="warm-up 15 s, window 15 s")
    a = ap.parse_args()
    a.counts = sorted(int(x) for x in a.counts.split(",") if x)
    if a.quick:
        a.warmup, a.window = 15, 15
    return run_bench("scalebench", run, a, (("zenmar", a.zenmar),))


if __name__ == "__main__":
    sys.exit(main())
