#!/usr/bin/python3
"""The multi link against the single link, in one run: two whole agents in
the NAT lab (tests/lab) behind symmetric NATs, UDP between the LANs cut, so
that everything between them goes through the lab's relay nodes (two, the
agents hold relay channels to both). Each link mode has a lab of its own
(subnet link mode "" = the default, the multi link; and "single"); both
labs are up side by side and the runs alternate between them:

  relayed     iperf3 TCP, one stream A->B between the subnet addresses.
  loss        the same with 1 % and with 5 % of the packets between A's LAN
              and the relay nodes dropped (each direction, at A's NAT
              router; natlab loss).
  failover    a paced byte stream A->B (20 Mbit/s, tests/lab/tcpstream.py);
              relay node 2 is killed a third of the way in (SIGKILL, its
              connections end with FIN/RST); the receiver's longest pause
              between two reads is the inner TCP's stall. Without --quick
              also with relay node 2 blackholed (packets to and from its
              ports dropped: no reset, only silence) after it was started
              again.
  members     19 silent members added (devices listed online that run no
              agent), so that A has 20 members; A's VmRSS once its status
              shows all 20, and its peak during an iperf3 run to B, against
              A's RSS with its one member before.

Prints every figure as it is measured, a table, the ratios, and last
"ratio multi/single, relayed iperf3 TCP: X" (target >= 0.8).

    bench/agent/multilinkbench.py [--quick] [--rounds N] [--time S] [--zenmar PATH]

--quick: 3 rounds of 3 s (1 with loss), failover by kill only (scripts/test). Needs
root, turnserver, iperf3 and the lab's relay node (ZENMAR_LAB_RELAY or the
build tree). Every namespace and process made here is removed on exit,
also after an error or a signal.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "lab"))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import natlab  # noqa: E402
from agentbench import RssSampler, med, proc_status, run_bench  # noqa: E402

PYTHON = "/usr/bin/python3"
TCPSTREAM = os.path.join(REPO, "tests", "lab", "tcpstream.py")
IPERF_PORT = 5201
STREAM_PORT = 5302
FAILOVER_RATE = 20       # Mbit/s of the paced failover stream
SILENT_MEMBERS = 19
TARGET_RATIO = 0.8
MODES = (("multi", ""), ("single", "single"))


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0)


class Run:
    """One lab with two agents in one link mode."""

    def __init__(self, a, mode, link_mode):
        self.a = a
        self.mode = mode
        self.work = tempfile.mkdtemp(prefix="zenmar-mlbench-%s-" % mode)
        self.lab = natlab.NatLab("mlb%d%s" % (os.getpid() % 100000, mode[0]), symmetric=True,
                                 link_mode=link_mode, relays=2)
        self.agents = {}
        self.iperf = None
        self.retries = 0

    def sh(self, who, argv, timeout=60, check=True):
        r = subprocess.run(self.lab.command(who, argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("%s in %s: exit %d: %s" % (" ".join(argv), who, r.returncode, r.stdout.strip()))
        return r.stdout

    def up(self):
        self.lab.up()
        self.lab.cut_udp()
        env = self.lab.env
        self.addr = {w: env["NATLAB_%s_SUBNET_ADDR" % w].split("/")[0] for w in "AB"}
        for who in "AB":
            log_dir = os.path.join(self.work, who)
            os.makedirs(log_dir)
            device = int(env["NATLAB_%s_DEVICE" % who])
            with open(os.path.join(self.work, who + ".out"), "wb") as out:
                self.agents[who] = self.lab.popen(
                    who, [self.a.zenmar, "-u", env["NATLAB_%s_EMAIL" % who], "-p", env["NATLAB_PASSWORD"],
                          "-d", "68:a3:00:00:00:%02x" % device, "-debug", "6", "-logpath", log_dir],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        t0 = time.monotonic()
        while not self.ping_ok():
            self.check_agents()
            if time.monotonic() - t0 > 60:
                raise RuntimeError("%s: no relayed ping within 60 s" % self.mode)
        self.first_ping = time.monotonic() - t0
        devices = {int(env["NATLAB_%s_DEVICE" % w]) for w in "AB"}
        while not all(devices <= self.relay_devices(n) for n in (1, 2)):
            if time.monotonic() - t0 > 60:
                raise RuntimeError("%s: agents not on both relay nodes within 60 s" % self.mode)
            time.sleep(0.2)
        self.iperf = self.lab.popen("B", ["iperf3", "-s", "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while ":%d" % IPERF_PORT not in self.sh("B", ["ss", "-Hltn"], check=False):
            if time.monotonic() > deadline:
                raise RuntimeError("iperf3 server did not start")
            time.sleep(0.05)

    def link_log(self):
        """What the agents logged about their link."""
        text = ""
        for who in "AB":
            for name in sorted(os.listdir(os.path.join(self.work, who))):
                path = os.path.join(self.work, who, name)
                if name.endswith(".log") and os.path.isfile(path):
                    with open(path, errors="replace") as f:
                        text += f.read()
        lines = sorted({line.split("] ", 1)[-1].strip() for line in text.splitlines()
                        if any(w in line for w in ("multi link", "single link", "signle link"))})
        return "; ".join(lines) or "(nothing logged about the link)"

    def log_tail(self, who, n=3):
        lines = []
        d = os.path.join(self.work, who)
        for name in sorted(os.listdir(d)):
            if name.endswith(".log"):
                with open(os.path.join(d, name), errors="replace") as f:
                    lines += f.read().splitlines()
        return " | ".join(lines[-n:]) or "(empty)"

    def down(self):
        self.lab.down()
        subprocess.run(["rm", "-rf", self.work])

    def check_agents(self):
        for who, p in self.agents.items():
            if p.poll() is not None:
                with open(os.path.join(self.work, who + ".out"), errors="replace") as f:
                    tail = f.read()[-1500:]
                raise RuntimeError("agent %s (%s) exited with %s:\n%s" % (who, self.mode, p.returncode, tail))

    def ping_ok(self):
        r = subprocess.run(self.lab.command("A", ["ping", "-n", "-c", "1", "-W", "1", self.addr["B"]]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        return r.returncode == 0

    def relay_devices(self, n):
        r = subprocess.run([PYTHON, natlab.LAB, "relay-status", self.lab.env["NATLAB_RELAY%d_DIR" % n], "--json"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=30)
        if r.returncode != 0:
            return set()
        return {int(d["id"]) for d in json.loads(r.stdout)["devices"] if d.get("relay")}

    def iperf3(self, seconds):
        """Mbit/s received and the retransmissions the sender counted; a
        run that fails is retried once (and the failure printed)."""
        try:
            return self._iperf3(seconds)
        except RuntimeError as e:
            print("[%s] %s; once more" % (self.mode, e))
            self.retries += 1
            time.sleep(1)
            return self._iperf3(seconds)

    def _iperf3(self, seconds):
        r = subprocess.run(self.lab.command("A", ["iperf3", "-c", self.addr["B"], "-p", str(IPERF_PORT), "-J",
                                                  "-t", str(seconds)]),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=seconds + 60)
        try:
            j = json.loads(r.stdout)
        except ValueError:
            raise RuntimeError("iperf3 gave no JSON: " + (r.stdout + r.stderr)[-500:])
        if "error" in j:
            raise RuntimeError("iperf3 (%s): %s" % (self.mode, j["error"]))
        self.check_agents()
        return (j["end"]["sum_received"]["bits_per_second"] / 1e6,
                j["end"]["sum_sent"].get("retransmits", 0))

    def failover(self, seconds, how):
        """Paced stream A->B; relay node 2 taken away (`how`: "kill" or
        "blackhole") a third of the way in. Returns the receiver's summary
        plus the stream's goodput before and after."""
        recv = self.lab.popen("B", [PYTHON, TCPSTREAM, "recv", "--listen", "%s:%d" % (self.addr["B"], STREAM_PORT),
                                    "--timeout", "60", "--progress", "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if recv.stdout.readline().strip() != "ready":
                raise RuntimeError("stream receiver did not start: " + recv.stderr.read())
            send = self.lab.popen("A", [PYTHON, TCPSTREAM, "send", "--to", "%s:%d" % (self.addr["B"], STREAM_PORT),
                                        "--seconds", str(seconds), "--rate", str(FAILOVER_RATE)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(seconds / 3.0)
            t_kill = time.monotonic()
            self.lab.kill_relay(2, blackhole=(how == "blackhole"))
            try:
                out, err = send.communicate(timeout=seconds + 60)
            except subprocess.TimeoutExpired:
                send.kill()
                send.communicate()
                raise RuntimeError("failover stream (%s, %s) not complete %d s after the %s; agent A's log "
                                   "ends: %s" % (self.mode, how, seconds + 60, how, self.log_tail("A")))
            if send.returncode != 0:
                raise RuntimeError("stream sender (%s, %s): %s" % (self.mode, how, err.strip()[-500:]))
            sent = json.loads(out.strip().splitlines()[-1])
            got = json.loads(recv.communicate(timeout=90)[0].strip().splitlines()[-1])
            if got["bytes"] != sent["bytes"] or got["sha256"] != sent["sha256"]:
                raise RuntimeError("failover stream (%s, %s) arrived damaged: %s vs %s" % (self.mode, how, got, sent))
            got["done_after_kill"] = time.monotonic() - t_kill
            got["rate"] = got["bytes"] * 8 / got["seconds"] / 1e6 if got["seconds"] else 0.0
            self.check_agents()
            return got
        finally:
            for p in (recv,):
                if p.poll() is None:
                    p.kill()
                    p.wait()
            recv.stdout.close()
            recv.stderr.close()

    def restore_relay2(self):
        """Relay node 2 running and both agents back on it (False when they
        do not come back within 40 s)."""
        self.lab.start_relay(2)
        env = self.lab.env
        devices = {int(env["NATLAB_%s_DEVICE" % w]) for w in "AB"}
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            if devices <= self.relay_devices(2):
                return True
            time.sleep(0.5)
        return False

    def members_shown(self):
        try:
            with open(os.path.join(self.work, "A", "status.json")) as f:
                return len(json.load(f).get("members") or [])
        except (OSError, ValueError):
            return 0


def alternate(runs, i):
    return runs if i % 2 == 0 else runs[::-1]


def measure(a, runs):
    results = {r.mode: {"tput": [], "loss1": [], "loss5": [], "retr": [], "retr1": [], "retr5": [],
                        "kill": [], "blackhole": [], "rss": [], "peak_one": []} for r in runs}
    for r in runs:
        res = results[r.mode]
        res["first_ping"] = r.first_ping
        res["link"] = r.link_log()
        print("[%s] agents up, first relayed ping after %.1f s; agents logged: %s" % (r.mode, r.first_ping, res["link"]))
    sys.stdout.flush()

    for i in range(a.rounds):
        for r in alternate(runs, i):
            res = results[r.mode]
            pid_a = r.agents["A"].pid
            with RssSampler([pid_a]) as rs:
                g, retr = r.iperf3(a.time)
            res["tput"].append(g)
            res["retr"].append(retr)
            res["peak_one"].append(rs.peak[pid_a])
            print("[%s] round %d relayed iperf3 TCP            %8.1f Mbit/s  (%d retransmissions, A's peak RSS %s)"
                  % (r.mode, i + 1, g, retr, mib(rs.peak[pid_a])))
            sys.stdout.flush()

    for i in range(a.loss_rounds):
        for pct, key in ((1, "loss1"), (5, "loss5")):
            for r in alternate(runs, i):
                res = results[r.mode]
                r.lab.set_loss("A", pct)
                try:
                    g, retr = r.iperf3(a.time)
                    dropped = r.lab.loss("A")[1]
                finally:
                    r.lab.set_loss("A", 0)
                res[key].append(g)
                res["retr" + str(pct)].append(retr)
                print("[%s] round %d relayed iperf3 TCP, %d %% loss %8.1f Mbit/s  (%d retransmissions, "
                      "%d packets dropped)" % (r.mode, i + 1, pct, g, retr, dropped))
                sys.stdout.flush()

    hows = ["kill"] if a.quick else ["kill", "blackhole"]
    for how in hows:
        for r in runs:
            m = r.mode
            if (how != "kill" or r.lab.relay_state(2) != "running") and not r.restore_relay2():
                print("[%s] relay node 2 back, but the agents did not return to it within 40 s: no %s run" % (m, how))
                continue
            try:
                got = r.failover(a.failover_time, how)
            except RuntimeError as e:
                print("[%s] FAILED: %s" % (m, e))
                results[m].setdefault("failed", []).append(how)
                continue
            results[m][how].append(got["max_gap"])
            print("[%s] failover (%s relay 2): longest pause %.3f s at %.1f s, %d pause(s) over 1 s, "
                  "stream %.1f Mbit/s (paced at %d), complete %.1f s after the %s"
                  % (m, how, got["max_gap"], got["max_gap_at"], got["gaps_over_1s"], got["rate"], FAILOVER_RATE,
                     got["done_after_kill"], how))
            sys.stdout.flush()

    for r in runs:
        m = r.mode
        if results[m].get("failed"):
            print("[%s] no members phase: a failover run failed" % m)
            continue
        pid_a = r.agents["A"].pid
        # both relay nodes again first, so that A's state is the ordinary one
        r.restore_relay2()
        time.sleep(1)
        one = proc_status(pid_a)["rss"]
        r.lab.add_silent_members(SILENT_MEMBERS)
        t0 = time.monotonic()
        while r.members_shown() < SILENT_MEMBERS + 1:
            r.check_agents()
            if time.monotonic() - t0 > 40:
                raise RuntimeError("%s: A's status shows %d members, not %d, 40 s after they were added"
                                   % (m, r.members_shown(), SILENT_MEMBERS + 1))
            time.sleep(0.5)
        t_seen = time.monotonic() - t0
        time.sleep(a.settle)
        idle = proc_status(pid_a)
        with RssSampler([pid_a]) as rs:
            g, _ = r.iperf3(a.time)
        results[m]["rss"].append((one, idle["rss"], rs.peak[pid_a], idle["threads"], idle["fds"]))
        print("[%s] A with 1 member: RSS %s; with 20 (19 silent; listed after %.1f s): RSS %s, %d threads, "
              "%d descriptors; peak during iperf3 to B %s (%.1f Mbit/s)"
              % (m, mib(one), t_seen, mib(idle["rss"]), idle["threads"], idle["fds"], mib(rs.peak[pid_a]), g))
        sys.stdout.flush()
    return results


def run(a):
    t_start = time.monotonic()
    runs = [Run(a, mode, link_mode) for mode, link_mode in MODES]
    try:
        for r in runs:
            r.up()
        results = measure(a, runs)
    finally:
        for r in runs:
            r.down()
    print()
    print("== both labs up side by side, modes alternating; iperf3 runs of %d s (%d round(s), with loss %d), "
          "failover stream %d s; medians" % (a.time, a.rounds, a.loss_rounds, a.failover_time))
    print("%-8s %12s %14s %14s %15s %15s %11s %11s" % ("", "relayed", "1 % loss", "5 % loss", "stall (kill)",
                                                     "stall (blackh.)", "RSS 1 mem.", "RSS 20 mem."))
    for m, _ in MODES:
        res = results[m]
        rss = res["rss"]
        print("%-8s %7.1f Mb/s %9.1f Mb/s %9.1f Mb/s %13s %15s %11s %11s"
              % (m, med(res["tput"]), med(res["loss1"]), med(res["loss5"]),
                 "%.3f s" % med(res["kill"]) if res["kill"] else "-",
                 "%.3f s" % med(res["blackhole"]) if res["blackhole"] else "-",
                 mib(med([x[0] for x in rss])) if rss else "-", mib(med([x[1] for x in rss])) if rss else "-"))
    print("(Mb/s = Mbit/s, 10^6; stall: the failover stream's longest pause between two reads at the receiver; "
          "RSS 20 mem.: A idle once its status lists 20 members, 19 of them silent; its peak during iperf3 "
          "to B then: %s multi, %s single)"
          % tuple(mib(med([x[2] for x in results[m]["rss"]])) if results[m]["rss"] else "-" for m in ("multi", "single")))
    for m, _ in MODES:
        print("agents in the %s lab logged: %s" % (m, results[m]["link"]))
    for r in runs:
        if r.retries:
            print("%s: %d iperf3 run(s) failed and were repeated (see above)" % (r.mode, r.retries))
    mu, si = results["multi"], results["single"]
    print()
    print("== ratios multi/single (medians)")
    print("ratio multi/single, iperf3 TCP with 1 %% loss: %.3f" % (med(mu["loss1"]) / med(si["loss1"])))
    print("ratio multi/single, iperf3 TCP with 5 %% loss: %.3f" % (med(mu["loss5"]) / med(si["loss5"])))
    if mu["rss"] and si["rss"]:
        print("ratio multi/single, RSS of A with 20 members: %.3f"
              % (med([x[1] for x in mu["rss"]]) / med([x[1] for x in si["rss"]])))
    for m, _ in MODES:
        for how in results[m].get("failed", []):
            print("FAILED: %s link, failover (%s relay node 2): the stream did not complete" % (m, how))
    for how in ("kill", "blackhole"):
        if mu[how] and si[how] and med(si[how]) > 0:
            print("ratio multi/single, longest stall when relay node 2 is %s: %.3f"
                  % ("killed" if how == "kill" else "blackholed", med(mu[how]) / med(si[how])))
    ratio = med(mu["tput"]) / med(si["tput"])
    print("target: relayed multi >= %.1f x single: %s" % (TARGET_RATIO, "met" if ratio >= TARGET_RATIO else "NOT met"))
    print("ratio multi/single, relayed iperf3 TCP: %.3f" % ratio)
    print("wall time: %.0f s" % (time.monotonic() - t_start), file=sys.stderr)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zenmar", default=os.path.join(REPO, "build", "src", "cmd", "zenmar"))
    ap.add_argument("--rounds", type=int, default=5, help="iperf3 runs per mode without loss")
    ap.add_argument("--loss-rounds", type=int, default=2, help="iperf3 runs per mode and loss rate")
    ap.add_argument("--time", type=int, default=8, help="seconds per iperf3 run")
    ap.add_argument("--failover-time", type=int, default=12, help="seconds of the failover stream")
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--quick", action="store_true", help="1 round, 3 s runs, failover by kill only")
    a = ap.parse_args()
    if a.quick:
        a.rounds, a.loss_rounds, a.time, a.failover_time, a.settle = 3, 1, 3, 6, 1.0
    a.rounds, a.loss_rounds = max(a.rounds, 1), max(a.loss_rounds, 1)
    return run_bench("multilinkbench", run, a, (("zenmar", a.zenmar),))


if __name__ == "__main__":
    sys.exit(main())
