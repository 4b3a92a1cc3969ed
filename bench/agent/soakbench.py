#!/usr/bin/python3
"""Soak: two agents in the NAT lab (tests/lab) carry iperf3 TCP and pings
for a long time (default 600 s) while their threads, descriptors and RSS
are sampled every 10 s.

Phases of the load (fractions of --seconds): the first half on the direct
path, then UDP between the LANs cut (the agents fall back to the relay
node), the last quarter with UDP restored (direct again); --no-cut keeps
the whole run on whatever path the agents pick. The traffic (iperf3 client
and server, ping) runs at `nice -n -5` so concurrent builds do not starve
it; the agents run at normal priority.

Rule for "constant" (per agent, threads and descriptors each):
  before   the count once both agents are up and idle (the same in three
           samples 1 s apart, at most 30 s of waiting);
  after    the count after the load, polled for up to 20 s until it equals
           `before` (a probe's task or socket lives for a moment; a leak
           never goes away);
  bounded  every sample during the load stays within before + SLACK
           (threads 8, descriptors 16: sockets and probe tasks come and go
           with the path) and the largest count of the last phase is not
           above the largest of the first phase plus 1: both run on the
           direct path, so a count that is higher at the end of the load
           than on the same path at its start has grown (with --no-cut:
           the second half against the first);
  constant = (after == before) and bounded.

    bench/agent/soakbench.py [--seconds N] [--rate R] [--link-mode single|multi] [--no-cut]

Prints one row per sample, then the table's summary, then the lines
"threads constant: yes/no" and "descriptors constant: yes/no". Needs root,
the lab's relay node (ZENMAR_LAB_RELAY or the build tree), turnserver and
iperf3; everything it creates is removed on exit, also on errors and
signals (reuses bench/agent/agentbench.py's lab start-up).
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import agentbench  # noqa: E402
import natlab  # noqa: E402  (agentbench put tests/lab on the path)

SAMPLE_EVERY = 10.0
SLACK = {"threads": 8, "fds": 16}
NICE = ["nice", "-n", "-5"]


class Pinger:
    """One long `ping` A -> B; counts replies per sampling interval."""

    def __init__(self, bench, target, interval):
        self.proc = subprocess.Popen(bench.lab.command("A", NICE + ["ping", "-n", "-i", str(interval), target]),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        bench.lab._children.append(self.proc)
        self.replies = 0
        self.seqs = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            m = re.search(r"icmp_seq=(\d+)", line)
            if m and "bytes from" in line:
                with self.lock:
                    self.replies += 1
                    self.seqs = max(self.seqs, int(m.group(1)))

    def take(self):
        with self.lock:
            n, self.replies = self.replies, 0
            return n

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)
        self.thread.join(timeout=5)


def sample(b):
    return {w: agentbench.proc_status(b.agents[w].pid) for w in "AB"}


def steady_counts(b, limit=30.0):
    """Counts that stayed the same in three samples 1 s apart."""
    deadline = time.monotonic() + limit
    last = []
    while True:
        s = sample(b)
        key = tuple((s[w]["threads"], s[w]["fds"]) for w in "AB")
        last = (last + [key])[-3:]
        if len(last) == 3 and len(set(last)) == 1:
            return s
        if time.monotonic() > deadline:
            return s
        time.sleep(1.0)


def back_to(b, before, limit=20.0):
    """Polls until threads and descriptors equal `before`; (sample, seconds)."""
    t0 = time.monotonic()
    while True:
        s = sample(b)
        if all(s[w]["threads"] == before[w]["threads"] and s[w]["fds"] == before[w]["fds"] for w in "AB"):
            return s, time.monotonic() - t0
        if time.monotonic() - t0 >= limit:
            return s, time.monotonic() - t0
        time.sleep(0.5)


def judge(before, after, rows, who, key, seconds, cut):
    values = [r[1][who][key] for r in rows]
    if not values:
        return False, "no samples"
    # Samples of the first and the last phase (both direct), leaving out
    # the first sample after each switch.
    if cut:
        first = [r[1][who][key] for r in rows if r[0] < seconds / 2]
        last = [r[1][who][key] for r in rows if r[0] >= seconds * 3 / 4 + SAMPLE_EVERY]
    else:
        first = [r[1][who][key] for r in rows if r[0] < seconds / 2]
        last = [r[1][who][key] for r in rows if r[0] >= seconds / 2]
    first, last = first or values, last or values
    within = max(values) <= before[who][key] + SLACK[key]
    no_growth = max(last) <= max(first) + 1
    same = after[who][key] == before[who][key]
    why = "before %d, during %d-%d, after %d; bounded (<= %d): %s; last phase max %d vs first phase max %d: %s" % (
        before[who][key], min(values), max(values), after[who][key], before[who][key] + SLACK[key],
        "yes" if within else "no", max(last), max(first), "ok" if no_growth else "grew")
    return same and within and no_growth, why


def run(a):
    b = agentbench.Bench(a)
    b.lab = natlab.NatLab(b.lab.name, link_mode="single" if a.link_mode == "single" else "")
    t_start = time.monotonic()
    try:
        return soak(a, b)
    finally:
        b.down()
        print("wall time: %.0f s" % (time.monotonic() - t_start), file=sys.stderr)


def soak(a, b):
    print("machine: %d cores, kernel %s, load %s; soak %d s, iperf3 TCP A->B at %s, ping every %.1f s, "
          "link mode %s, UDP cut %s" % (
              os.cpu_count(), os.uname().release, " ".join(open("/proc/loadavg").read().split()[:3]),
              a.seconds, a.rate or "full speed", a.ping_interval, a.link_mode,
              "none" if a.no_cut else "from 1/2 to 3/4 of the run"))
    print("agent: %s" % a.zenmar)
    sys.stdout.flush()
    b.up()
    t0 = time.monotonic()
    b.start_agents()
    t_any, t_direct, _ = b.watch(t0, "direct", True, 60)
    if t_any is None:
        raise RuntimeError("no ping A -> B within 60 s of the start")
    print("agents started -> first ping %s, first direct ping %s" % (agentbench.fmt_s(t_any),
                                                                     agentbench.fmt_s(t_direct)))
    time.sleep(a.settle)
    before = steady_counts(b)
    for w in "AB":
        print("agent %s before the load: %d threads, %d descriptors, RSS %s"
              % (w, before[w]["threads"], before[w]["fds"], agentbench.mb(before[w]["rss"])))
    sys.stdout.flush()

    iperf_srv = b.lab.popen("B", NICE + ["iperf3", "-s", "-p", str(agentbench.IPERF_PORT)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while ":%d" % agentbench.IPERF_PORT not in b.sh("B", ["ss", "-Hltn"], check=False):
        if time.monotonic() > deadline or iperf_srv.poll() is not None:
            raise RuntimeError("iperf3 server did not start")
        time.sleep(0.05)
    target = b.addr["B"]
    rate = ["-b", a.rate] if a.rate else []
    client_out = os.path.join(b.work, "iperf3-client.txt")
    with open(client_out, "w") as out:
        client = b.lab.popen("A", NICE + ["iperf3", "-c", target, "-p", str(agentbench.IPERF_PORT), "-t",
                                          str(a.seconds), "-i", "10", "--forceflush", *rate],
                             stdout=out, stderr=subprocess.STDOUT)
    pinger = Pinger(b, target, a.ping_interval)
    load_start = time.monotonic()
    cut_at = None if a.no_cut else load_start + a.seconds / 2
    restore_at = None if a.no_cut else load_start + a.seconds * 3 / 4
    phase = "direct"
    rows = []
    print()
    hdr = "%7s %-8s %7s %7s %9s   %7s %7s %9s   %s" % ("t (s)", "phase", "A thr", "A fds", "A RSS", "B thr",
                                                      "B fds", "B RSS", "pings answered")
    print(hdr)
    next_sample = load_start + SAMPLE_EVERY
    while True:
        now = time.monotonic()
        if cut_at is not None and now >= cut_at:
            b.lab.cut_udp()
            cut_at, phase = None, "relayed"
        if restore_at is not None and cut_at is None and now >= restore_at:
            b.lab.restore_udp()
            restore_at, phase = None, "direct"
        if now >= next_sample:
            s = sample(b)
            answered = pinger.take()
            rows.append((now - load_start, s, phase, answered))
            print("%7.0f %-8s %7d %7d %9s   %7d %7d %9s   %d of %d" % (
                now - load_start, phase, s["A"]["threads"], s["A"]["fds"], agentbench.mb(s["A"]["rss"]),
                s["B"]["threads"], s["B"]["fds"], agentbench.mb(s["B"]["rss"]), answered,
                round(SAMPLE_EVERY / a.ping_interval)))
            sys.stdout.flush()
            next_sample += SAMPLE_EVERY
            b.check_agents()
        if client.poll() is not None and now - load_start >= a.seconds:
            break
        if now - load_start > a.seconds + 60:
            raise RuntimeError("iperf3 client did not end within 60 s of its time")
        time.sleep(0.2)
    pinger.stop()
    iperf_srv.terminate()
    iperf_srv.wait(timeout=5)
    if b.lab.udp_cut():
        b.lab.restore_udp()
    with open(client_out) as f:
        client_text = f.read()
    m = re.findall(r"([\d.]+) ([KMG]?)bits/sec.*(sender|receiver)", client_text)
    summary = {kind: "%s %sbit/s" % (v, unit) for v, unit, kind in m}
    after, waited = back_to(b, before)
    b.check_agents()

    print()
    print("iperf3 over the whole run: sender %s, receiver %s (exit %s)" % (
        summary.get("sender", "?"), summary.get("receiver", "?"), client.returncode))
    print("%-22s %21s %21s %21s" % ("", "threads A / B", "descriptors A / B", "RSS A / B"))
    for label, s in (("before the load", before), ("after (+%.1f s)" % waited, after)):
        print("%-22s %10d / %-8d %10d / %-8d %10s / %-8s" % (
            label, s["A"]["threads"], s["B"]["threads"], s["A"]["fds"], s["B"]["fds"],
            agentbench.mb(s["A"]["rss"]), agentbench.mb(s["B"]["rss"])))
    for key, name in (("threads", "threads"), ("fds", "descriptors")):
        rngs = ["%d-%d" % (min(r[1][w][key] for r in rows), max(r[1][w][key] for r in rows)) for w in "AB"]
        print("%-22s %21s" % ("during, min-max " + name[:3], " / ".join(rngs)))
    rss = ["%s-%s" % (agentbench.mb(min(r[1][w]["rss"] for r in rows)), agentbench.mb(max(r[1][w]["rss"] for r in rows)))
           for w in "AB"]
    print("%-22s %s" % ("during, RSS min-max", " / ".join(rss)))
    verdict = {}
    for key, name in (("threads", "threads"), ("fds", "descriptors")):
        ok = True
        for w in "AB":
            good, why = judge(before, after, rows, w, key, a.seconds, not a.no_cut)
            ok = ok and good
            print("  %s of %s: %s" % (name, w, why))
        verdict[name] = ok
    answered = sum(r[3] for r in rows)
    print("pings answered during the load: %d of %d sent" % (answered, pinger.seqs))
    print()
    print("threads constant: %s" % ("yes" if verdict["threads"] else "no"))
    print("descriptors constant: %s" % ("yes" if verdict["descriptors"] else "no"))
    return 0 if client.returncode == 0 else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zenmar", default=os.path.join(agentbench.REPO, "build", "src", "cmd", "zenmar"))
    ap.add_argument("--seconds", type=int, default=600, help="length of the load (default 600)")
    ap.add_argument("--rate", default="200M",
                    help="iperf3 target bitrate (-b; default 200M, 0 or '' = full speed)")
    ap.add_argument("--ping-interval", type=float, default=0.2)
    ap.add_argument("--link-mode", choices=("single", "multi"), default="multi",
                    help="the subnet's link mode (default multi, the agent's default)")
    ap.add_argument("--no-cut", action="store_true", help="no relayed phase")
    ap.add_argument("--settle", type=float, default=3.0)
    a = ap.parse_args()
    if a.rate in ("0", ""):
        a.rate = None
    a.seconds = max(a.seconds, 30)
    return agentbench.run_bench("soakbench", run, a, (("zenmar", a.zenmar),))


if __name__ == "__main__":
    sys.exit(main())
