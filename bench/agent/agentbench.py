#!/usr/bin/python3
"""Two whole agents in the NAT lab (tests/lab), side by side with two
Debian 13 wireguard-go in the same namespaces, in one run:

  direct      iperf3 TCP (one stream A->B) between the agents' subnet
              addresses and between the wireguard-go pair's tunnel
              addresses; both tunnels run in the lab's agent namespaces
              behind the same two NAT routers (wireguard-go punches through
              them with a 1 s persistent keepalive), same tunnel MTU.
              Alternating rounds, medians. Ping RTT through each tunnel
              idle and during the iperf3 run (10 pings/s).
  memory      agent VmRSS idle and peak under the direct load (sampled
              every 100 ms), threads and descriptors once the direct path
              is up, after the load and at the end; wireguard-go's RSS for
              comparison.
  relayed     UDP between the LANs cut (natlab cut-udp; the subnet's link
              mode is "single"): iperf3 TCP between the subnet addresses
              through the relay node, and a fixed-time byte stream (Python
              sender, same congestion control) through the relayed agents
              against the same stream through a plain TCP splice (os.splice)
              in the relay node's namespace: both LANs connect out to it.
  path times  both agents started -> first ping answered, first ping
              answered directly (an nftables counter in the public segment
              sees the 1 KB ping's datagrams pass between the two NATs both
              ways), first report that shows the direct path ("best" of the
              member, as tests/e2e/test_agent_natlab.py reads it; reports
              come every 10 s); UDP cut -> pings answered again (through the
              relay) and report shows the relay; UDP restored -> ping
              answered directly again and report shows direct.

Prints each figure as it is measured, the tables, and the ratios last; the
very last line is "ratio agent / wireguard-go (Debian 13), direct TCP: X".

    bench/agent/agentbench.py [--quick] [--rounds N] [--time S] [--direct-only]
                              [--zenmar PATH] [--deb13 PATH] [--zenmar-wg PATH]

--quick: 3 rounds of 2 s (CI). --direct-only: the direct rounds and their
table only. --zenmar-wg PATH: a third pair in the direct rounds, the
standalone zenmar-wg (tools/wg) in the same namespaces behind the same NATs,
which tells the lab's share of the cost (forwarding through the NATs burns
the same two cores) from the agent's own. Needs root, the lab's relay node
(ZENMAR_LAB_RELAY or the build tree), turnserver, iperf3, wg and Debian
13's wireguard-go (bench/wg/fetch-trixie.sh; scripts/bench agent fetches
it). Every namespace, process and UAPI socket made here is removed on exit,
also after an error or a signal.
"""

import argparse
import collections
import json
import os
import re
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "lab"))
sys.dont_write_bytecode = True
import natlab  # noqa: E402

PYTHON = "/usr/bin/python3"
WG_SOCK_DIR = "/var/run/wireguard"
WG_PORTS = {"A": 51901, "B": 51902}
WG_ADDR = {"A": "10.98.0.1", "B": "10.98.0.2"}
# The optional zenmar-wg pair (--zenmar-wg): the standalone device in the
# same namespaces, telling the lab's cost from the agent's.
OURS_PORTS = {"A": 51911, "B": 51912}
OURS_ADDR = {"A": "10.98.1.1", "B": "10.98.1.2"}
IPERF_PORT = 5201
XFER_PORT = 5301
SPLICE_IN, SPLICE_OUT = 5311, 5312
PING_SIZE = 1000          # payload: its datagrams are told apart by size
CC = "cubic"              # congestion control of the byte-stream sender
TARGET_RATIO = 1.5
CHUNK = 256 * 1024


# --- helpers that run inside a namespace (agentbench.py --helper ...) ---------

def _drain(conn):
    """Reads until EOF; (bytes, seconds from the first byte to EOF)."""
    buf = bytearray(CHUNK)
    total, first = 0, None
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            break
        if first is None:
            first = time.monotonic()
        total += n
    return total, (time.monotonic() - first) if first else 0.0


def helper(argv):
    kind = argv[0]
    if kind == "recv-listen":          # ADDR PORT
        srv = socket.socket()
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((argv[1], int(argv[2])))
        srv.listen(1)
        print("ready", flush=True)
        conn, _ = srv.accept()
        total, secs = _drain(conn)
        print(json.dumps({"bytes": total, "seconds": secs}), flush=True)
    elif kind == "recv-connect":       # HOST PORT
        conn = socket.create_connection((argv[1], int(argv[2])), timeout=30)
        conn.settimeout(None)
        print("ready", flush=True)
        total, secs = _drain(conn)
        print(json.dumps({"bytes": total, "seconds": secs}), flush=True)
    elif kind == "send":               # HOST PORT SECONDS CC
        conn = socket.create_connection((argv[1], int(argv[2])), timeout=30)
        conn.settimeout(None)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, argv[4].encode())
        data = os.urandom(CHUNK)
        end = time.monotonic() + float(argv[3])
        total = 0
        while time.monotonic() < end:
            conn.sendall(data)
            total += len(data)
        conn.shutdown(socket.SHUT_WR)
        conn.recv(1)
        print(json.dumps({"bytes": total}), flush=True)
    elif kind == "splice":             # ADDR PORT_IN PORT_OUT: one stream in -> out
        socks = []
        for port in (argv[2], argv[3]):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((argv[1], int(port)))
            s.listen(1)
            socks.append(s)
        print("ready", flush=True)
        out, _ = socks[1].accept()
        inp, _ = socks[0].accept()
        r, w = os.pipe()
        total = 0
        while True:
            n = os.splice(inp.fileno(), w, 1 << 20)
            if n == 0:
                break
            total += n
            while n:
                n -= os.splice(r, out.fileno(), n)
        out.shutdown(socket.SHUT_WR)
        out.recv(1)
        inp.close()
        print(json.dumps({"bytes": total}), flush=True)
    else:
        raise SystemExit("agentbench: unknown helper " + kind)
    return 0


# --- measurement ------------------------------------------------------------------

def proc_status(pid):
    out = {"rss": 0, "anon": 0, "file": 0, "threads": 0, "fds": 0}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    out["rss"] = int(line.split()[1])
                elif line.startswith("RssAnon:"):
                    out["anon"] = int(line.split()[1])
                elif line.startswith("RssFile:"):
                    out["file"] = int(line.split()[1])
                elif line.startswith("Threads:"):
                    out["threads"] = int(line.split()[1])
        out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        pass
    return out


class RssSampler:
    """Peak VmRSS (KiB) of some processes, every 100 ms while active."""

    def __init__(self, pids):
        self.pids = pids
        first = {p: proc_status(p) for p in pids}
        self.peak = {p: first[p]["rss"] for p in pids}
        # [min, max] of threads and descriptors seen while sampling
        self.threads = {p: [first[p]["threads"]] * 2 for p in pids}
        self.fds = {p: [first[p]["fds"]] * 2 for p in pids}
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        while not self._stop.wait(0.1):
            for p in self.pids:
                st = proc_status(p)
                if not st["threads"]:
                    continue  # gone
                self.peak[p] = max(self.peak[p], st["rss"])
                for key, rng in (("threads", self.threads[p]), ("fds", self.fds[p])):
                    rng[0], rng[1] = min(rng[0], st[key]), max(rng[1], st[key])

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()


def mb(kib):
    return "%.1f MB" % (kib / 1024.0)


def med(values):
    return statistics.median(values) if values else float("nan")


def fmt_s(v):
    return "%.1f s" % v if v is not None else "not seen"


PING_RE = re.compile(r"= [\d.]+/([\d.]+)/")


class Bench:
    def __init__(self, a):
        self.a = a
        self.work = tempfile.mkdtemp(prefix="zenmar-agentbench-")
        tag = os.getpid() % 100000
        self.lab = natlab.NatLab("ab%d" % tag)
        self.wgif = {"A": "zab%da" % tag, "B": "zab%db" % tag}
        self.oursif = {"A": "zob%da" % tag, "B": "zob%db" % tag}
        self.agents = {}
        self.wg = {}
        self.iperf = None

    # --- lab and processes -------------------------------------------------

    def sh(self, who, argv, timeout=60, check=True, input_text=None):
        r = subprocess.run(self.lab.command(who, argv), input=input_text, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("%s in %s: exit %d: %s" % (" ".join(argv), who, r.returncode, r.stdout.strip()))
        return r.stdout

    def up(self):
        self.lab.up()
        env = self.lab.env
        self.addr = {w: env["NATLAB_%s_SUBNET_ADDR" % w].split("/")[0] for w in "AB"}
        self.device = {w: int(env["NATLAB_%s_DEVICE" % w]) for w in "AB"}
        self.db = os.path.join(env["NATLAB_LAB_DIR"], "lab.db")
        pa, pb = env["NATLAB_A_PUBLIC"], env["NATLAB_B_PUBLIC"]
        lo, hi = PING_SIZE + 40, PING_SIZE + 200
        # Counters only (no verdicts), ahead of the lab's own forward chain.
        rules = """
table inet agentbench {
  counter a2b { }
  counter b2a { }
  chain watch { type filter hook forward priority -10; policy accept;
    ip saddr %s ip daddr %s meta l4proto udp ip length %d-%d counter name "a2b"
    ip saddr %s ip daddr %s meta l4proto udp ip length %d-%d counter name "b2a"
  }
}
""" % (pa, pb, lo, hi, pb, pa, lo, hi)
        self.sh("pub", ["nft", "-f", "-"], input_text=rules)

    def start_agents(self):
        env = self.lab.env
        for who in "AB":
            log_dir = os.path.join(self.work, who)
            os.makedirs(log_dir)
            with open(os.path.join(self.work, who + ".out"), "wb") as out:
                self.agents[who] = self.lab.popen(
                    who, [self.a.zenmar, "-u", env["NATLAB_%s_EMAIL" % who], "-p", env["NATLAB_PASSWORD"],
                          "-d", "68:a3:00:00:00:%02x" % self.device[who], "-logpath", log_dir],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def check_agents(self):
        for who, p in self.agents.items():
            if p.poll() is not None:
                with open(os.path.join(self.work, who + ".out"), errors="replace") as f:
                    tail = f.read()[-1500:]
                raise RuntimeError("agent %s exited with %s:\n%s" % (who, p.returncode, tail))

    def agent_mtu(self):
        out = self.sh("A", ["ip", "-j", "link", "show", "zenmar"])
        return json.loads(out)[0]["mtu"]

    def start_wg(self, mtu, binary=None, ifnames=None, ports=WG_PORTS, addrs=WG_ADDR, label="wireguard-go"):
        """A userspace WireGuard pair in the agents' namespaces (Debian 13's
        wireguard-go by default), punching through the NATs."""
        env = self.lab.env
        binary = binary or self.a.deb13
        ifnames = ifnames or self.wgif
        keys = {}
        for who in "AB":
            priv = subprocess.run(["wg", "genkey"], stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
            pub = subprocess.run(["wg", "pubkey"], input=priv, stdout=subprocess.PIPE, text=True,
                                 check=True).stdout.strip()
            path = os.path.join(self.work, "%s.key" % ifnames[who])
            with open(path, "w") as f:
                f.write(priv + "\n")
            os.chmod(path, 0o600)
            keys[who] = (path, pub)
            sock = os.path.join(WG_SOCK_DIR, ifnames[who] + ".sock")
            if os.path.exists(sock):
                os.unlink(sock)
            log = open(os.path.join(self.work, "%s-%s.log" % (ifnames[who], who)), "w")
            self.wg[(label, who)] = self.lab.popen(who, [binary, "-f", ifnames[who]], stdout=log,
                                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not os.path.exists(sock):
                if self.wg[(label, who)].poll() is not None:
                    raise RuntimeError("%s exited at start" % label)
                time.sleep(0.05)
        for who, other in (("A", "B"), ("B", "A")):
            self.sh(who, ["wg", "set", ifnames[who], "listen-port", str(ports[who]),
                          "private-key", keys[who][0], "peer", keys[other][1],
                          "allowed-ips", addrs[other] + "/32", "persistent-keepalive", "1",
                          "endpoint", "%s:%d" % (env["NATLAB_%s_PUBLIC" % other], ports[other])])
            self.sh(who, ["ip", "link", "set", ifnames[who], "mtu", str(mtu)])
            self.sh(who, ["ip", "addr", "add", addrs[who] + "/24", "dev", ifnames[who]])
            self.sh(who, ["ip", "link", "set", ifnames[who], "up"])
        deadline = time.monotonic() + 20
        while not self.ping_ok(addrs["B"]):
            if time.monotonic() > deadline:
                raise RuntimeError("%s pair: no ping through the NATs within 20 s" % label)

    def stop_wg(self):
        for who, p in self.wg.items():
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.wg = {}
        for name in list(self.wgif.values()) + list(self.oursif.values()):
            sock = os.path.join(WG_SOCK_DIR, name + ".sock")
            if os.path.exists(sock):
                os.unlink(sock)

    def start_iperf_server(self):
        self.iperf = self.lab.popen("B", ["iperf3", "-s", "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if ":%d" % IPERF_PORT in self.sh("B", ["ss", "-Hltn"], check=False):
                return
            time.sleep(0.05)
        raise RuntimeError("iperf3 server did not start")

    def down(self):
        self.stop_wg()
        self.lab.down()
        subprocess.run(["rm", "-rf", self.work])

    # --- probes ---------------------------------------------------------------------

    def counters(self):
        out = self.sh("pub", ["nft", "list", "counters", "table", "inet", "agentbench"])
        got = dict(re.findall(r"counter (\w+) \{\s*packets (\d+)", out))
        return int(got.get("a2b", 0)), int(got.get("b2a", 0))

    def ping_ok(self, target, size=56):
        r = subprocess.run(self.lab.command("A", ["ping", "-n", "-c", "1", "-W", "1", "-s", str(size), target]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        return r.returncode == 0

    def ping_path(self):
        """(answered, went directly both ways) for one 1 KB ping A -> B."""
        before = self.counters()
        ok = self.ping_ok(self.addr["B"], PING_SIZE)
        after = self.counters()
        return ok, ok and after[0] > before[0] and after[1] > before[1]

    def report_path(self, who="A", other="B"):
        """"direct", "relay" or None from who's last report (as the e2e test reads it)."""
        try:
            con = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True, timeout=5)
            try:
                row = con.execute("SELECT body FROM reports WHERE device_id = ?",
                                  (natlab_db_id(self.device[who]),)).fetchone()
            finally:
                con.close()
        except sqlite3.Error:
            return None
        if not row:
            return None
        entry = (json.loads(row[0]).get("mesh") or {}).get(str(self.device[other]))
        if not entry or not entry.get("mesh_peer_address"):
            return None
        best = entry["mesh_peer_address"].get("best", "0|")
        if not best.startswith("0|"):
            return "direct"
        return "relay" if entry.get("relay_node_id") else None

    def watch(self, t0, want_report, direct_ping, timeout):
        """Polls until a ping is answered (directly when direct_ping) and the
        report shows want_report; seconds since t0 for: any answered ping,
        the wanted kind of ping, the report."""
        t_any = t_ping = t_rep = None
        deadline = t0 + timeout
        while time.monotonic() < deadline and (t_ping is None or t_rep is None):
            self.check_agents()
            ok, direct = self.ping_path()
            now = time.monotonic() - t0
            if ok and t_any is None:
                t_any = now
            if t_ping is None and ok and (direct or not direct_ping):
                t_ping = now
            if t_rep is None and self.report_path() == want_report:
                t_rep = time.monotonic() - t0
            time.sleep(0.1)
        return t_any, t_ping, t_rep

    def ping_avg(self, target, count, interval):
        out = self.sh("A", ["ping", "-n", "-q", "-c", str(count), "-i", str(interval), target], check=False,
                      timeout=count * interval + 30)
        m = PING_RE.search(out)
        return float(m.group(1)) if m else float("nan")

    def iperf3(self, target, seconds, ping_during=True):
        """(Gbit/s received, ping avg ms during the run or nan)."""
        pinger = None
        if ping_during:
            count = max(1, int((seconds - 0.5) / 0.1))
            pinger = subprocess.Popen(self.lab.command("A", ["sh", "-c", "sleep 0.3; exec ping -n -q -c %d -i 0.1 %s"
                                                             % (count, target)]),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        r = subprocess.run(self.lab.command("A", ["iperf3", "-c", target, "-p", str(IPERF_PORT), "-J",
                                                  "-t", str(seconds)]),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=seconds + 40)
        rtt = float("nan")
        if pinger:
            out, _ = pinger.communicate(timeout=30)
            m = PING_RE.search(out)
            rtt = float(m.group(1)) if m else float("nan")
        try:
            j = json.loads(r.stdout)
        except ValueError:
            raise RuntimeError("iperf3 gave no JSON: " + (r.stdout + r.stderr)[-500:])
        if "error" in j:
            raise RuntimeError("iperf3: " + j["error"])
        return j["end"]["sum_received"]["bits_per_second"] / 1e9, rtt

    def helper_proc(self, who, *args):
        p = self.lab.popen(who, [PYTHON, os.path.realpath(__file__), "--helper", *map(str, args)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = p.stdout.readline().strip()
        if line != "ready":
            p.kill()
            raise RuntimeError("helper %s in %s: %s %s" % (args[0], who, line, p.stdout.read()[-500:]))
        return p

    def xfer(self, via, seconds):
        """Gbit/s of one fixed-time byte stream A -> B, `via` "relay" (the
        agents' subnet addresses) or "splice" (the relay node's namespace)."""
        relay_addr = self.lab.env["NATLAB_RELAY_ADDR"]
        procs = []
        try:
            if via == "splice":
                procs.append(self.helper_proc("pub", "splice", relay_addr, SPLICE_IN, SPLICE_OUT))
                recv = self.helper_proc("B", "recv-connect", relay_addr, SPLICE_OUT)
                dst, port = relay_addr, SPLICE_IN
            else:
                recv = self.helper_proc("B", "recv-listen", self.addr["B"], XFER_PORT)
                dst, port = self.addr["B"], XFER_PORT
            procs.append(recv)
            sender = subprocess.run(self.lab.command("A", [PYTHON, os.path.realpath(__file__), "--helper", "send",
                                                           dst, str(port), str(seconds), CC]),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    timeout=seconds + 60)
            if sender.returncode != 0:
                raise RuntimeError("sender via %s: %s" % (via, sender.stdout[-500:]))
            out, _ = recv.communicate(timeout=60)
            got = json.loads(out.strip().splitlines()[-1])
            for p in procs:
                p.wait(timeout=10)
            return got["bytes"] * 8 / got["seconds"] / 1e9
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()

    def snapshot(self):
        """Status of both agents, with their threads by name, descriptors by
        kind and sockets (ss) for telling what changed."""
        snap = {}
        for w in "AB":
            pid = self.agents[w].pid
            st = proc_status(pid)
            st["thread_names"] = collections.Counter()
            st["fd_kinds"] = collections.Counter()
            try:
                for t in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                        st["thread_names"][f.read().strip()] += 1
                for fd in os.listdir("/proc/%d/fd" % pid):
                    st["fd_kinds"][re.sub(r"\[\d+\]$", "", os.readlink("/proc/%d/fd/%s" % (pid, fd)))] += 1
            except OSError:
                pass
            out = self.sh(w, ["ss", "-tuanp"], check=False)
            # netid, local and peer address (not the state or the queues)
            st["sockets"] = sorted(" ".join(line.split()[i] for i in (0, 4, 5)) for line in out.splitlines()
                                   if "pid=%d," % pid in line)
            snap[w] = st
        return snap


def quiet(b, seconds):
    """Per agent, the snapshot with the fewest threads and descriptors over
    `seconds`: the reference leaves out a probe's short-lived worker and
    socket, which a single snapshot may catch."""
    best = b.snapshot()
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        time.sleep(0.2)
        snap = b.snapshot()
        for w in "AB":
            if (snap[w]["threads"], snap[w]["fds"]) < (best[w]["threads"], best[w]["fds"]):
                best[w] = snap[w]
    return best


# The agents' worker pools let an idle worker go after 10 s: a count taken
# sooner may still hold one that a probe or the load started. After the
# path returns to direct, jobs go on for a while (seen, counted once a
# second from the report showing direct: a worker from 17 s to 27 s, none
# for the next half minute; in one full run one for all of a 15 s wait), so
# the wait covers a job started in its first 15 s and the worker's idle life.
SETTLE_LIMIT = 25


def settled(b, ref, limit):
    """A snapshot whose thread and descriptor counts are at most ref's,
    polling up to `limit` seconds (a probe's worker and socket live for a
    moment, an idle pool worker up to 10 s; a leak never goes away);
    (snapshot, seconds waited)."""
    t0 = time.monotonic()
    while True:
        snap = b.snapshot()
        same = all(snap[w]["threads"] <= ref[w]["threads"] and snap[w]["fds"] <= ref[w]["fds"] for w in "AB")
        waited = time.monotonic() - t0
        if same or waited >= limit:
            return snap, waited
        time.sleep(0.2)


def natlab_db_id(value):
    return value - (1 << 64) if value >= (1 << 63) else value


def run(a):
    b = Bench(a)
    t_start = time.monotonic()
    try:
        return measure(a, b)
    finally:
        b.down()
        print("wall time: %.0f s" % (time.monotonic() - t_start), file=sys.stderr)


def measure(a, b):
    print("machine: %d cores, kernel %s, load %s; %d rounds of %d s; TCP congestion control: iperf3 the "
          "namespaces' default (%s), byte stream %s"
          % (os.cpu_count(), os.uname().release, " ".join(open("/proc/loadavg").read().split()[:3]),
             a.rounds, a.time, open("/proc/sys/net/ipv4/tcp_congestion_control").read().strip(), CC))
    print("agent: %s; baseline: %s (%s)" % (a.zenmar, a.deb13, deb_version(a.deb13)))
    sys.stdout.flush()
    b.up()

    # 1. time to a direct path
    t0 = time.monotonic()
    b.start_agents()
    t_any, t_direct, t_rep = b.watch(t0, "direct", True, 60)
    print("agents started -> first ping answered %s, answered directly %s, report shows direct %s"
          % (fmt_s(t_any), fmt_s(t_direct), fmt_s(t_rep)))
    if t_direct is None:
        raise RuntimeError("no direct path within 60 s")
    start = b.snapshot()
    mtu = b.agent_mtu()
    b.start_wg(mtu)
    if a.zenmar_wg:
        b.start_wg(mtu, a.zenmar_wg, b.oursif, OURS_PORTS, OURS_ADDR, "zenmar-wg")
    b.start_iperf_server()
    wgpids = [b.wg[("wireguard-go", w)].pid for w in "AB"]
    time.sleep(a.settle)
    idle = quiet(b, 2.0)
    wg_idle = [proc_status(p)["rss"] for p in wgpids]
    for w in "AB":
        print("agent %s idle: RSS %s (anonymous %s, file-backed %s), %d threads, %d descriptors"
              % (w, mb(idle[w]["rss"]), mb(idle[w]["anon"]), mb(idle[w]["file"]), idle[w]["threads"], idle[w]["fds"]))
    print("wireguard-go idle: RSS %s / %s; tunnel MTU %d for both" % (mb(wg_idle[0]), mb(wg_idle[1]), mtu))
    sys.stdout.flush()

    # 2. direct path throughput and latency, alternating
    setups = [("agent", b.addr["B"], [b.agents[w].pid for w in "AB"]),
              ("wireguard-go 13", WG_ADDR["B"], wgpids)]
    if a.zenmar_wg:
        setups.append(("zenmar-wg", OURS_ADDR["B"], [b.wg[("zenmar-wg", w)].pid for w in "AB"]))
    tput = {s[0]: [] for s in setups}
    rtt_idle = {s[0]: [] for s in setups}
    rtt_load = {s[0]: [] for s in setups}
    peak = {s[0]: [0, 0] for s in setups}
    apids = [b.agents[w].pid for w in "AB"]
    load_threads = {p: [10 ** 6, 0] for p in apids}
    load_fds = {p: [10 ** 6, 0] for p in apids}
    for r in range(a.rounds):
        order = setups if r % 2 == 0 else setups[::-1]
        for name, target, pids in order:
            idle_ms = b.ping_avg(target, 20, 0.05)
            with RssSampler(pids) as rs:
                g, load_ms = b.iperf3(target, a.time)
            peak[name] = [max(peak[name][i], rs.peak[p]) for i, p in enumerate(pids)]
            if name == "agent":
                for p in pids:
                    for acc, rng in ((load_threads[p], rs.threads[p]), (load_fds[p], rs.fds[p])):
                        acc[0], acc[1] = min(acc[0], rng[0]), max(acc[1], rng[1])
            tput[name].append(g)
            rtt_idle[name].append(idle_ms)
            rtt_load[name].append(load_ms)
            print("round %d direct %-16s %6.3f Gbit/s  ping idle %.3f ms, under load %.3f ms  peak RSS %s / %s"
                  % (r + 1, name, g, idle_ms, load_ms, mb(rs.peak[pids[0]]), mb(rs.peak[pids[1]])))
            sys.stdout.flush()
            b.check_agents()
    time.sleep(a.settle)
    after, after_wait = settled(b, idle, SETTLE_LIMIT)
    b.stop_wg()
    if a.direct_only:
        print()
        print("== direct path, iperf3 TCP one stream A->B, median of %d rounds of %d s" % (a.rounds, a.time))
        print("%-18s %10s %12s %14s %12s" % ("", "Gbit/s", "ping idle", "ping loaded", "added"))
        for name, _, _ in setups:
            print("%-18s %10.3f %9.3f ms %11.3f ms %9.3f ms"
                  % (name, med(tput[name]), med(rtt_idle[name]), med(rtt_load[name]),
                     med([x - y for x, y in zip(rtt_load[name], rtt_idle[name])])))
        print()
        print_direct_ratios(a, tput)
        return 0

    # 3. relayed path
    b.lab.cut_udp()
    t0 = time.monotonic()
    t_any_r, _, t_rep_r = b.watch(t0, "relay", False, 60)
    print("UDP cut -> ping answered again (relay) %s, report shows relay %s" % (fmt_s(t_any_r), fmt_s(t_rep_r)))
    if t_any_r is None:
        raise RuntimeError("no ping through the relay within 60 s of the cut")
    relay_tput, relay_stream, splice_stream, relay_rtt = [], [], [], []
    for r in range(a.rounds):
        kinds = ["iperf", "relay", "splice"]
        kinds = kinds[r % 3:] + kinds[:r % 3]
        for k in kinds:
            if k == "iperf":
                g, ms = b.iperf3(b.addr["B"], a.time)
                relay_tput.append(g)
                relay_rtt.append(ms)
                print("round %d relayed iperf3              %6.3f Gbit/s  ping under load %.3f ms" % (r + 1, g, ms))
            elif k == "relay":
                g = b.xfer("relay", a.time)
                relay_stream.append(g)
                print("round %d byte stream, relayed agents %6.3f Gbit/s" % (r + 1, g))
            else:
                g = b.xfer("splice", a.time)
                splice_stream.append(g)
                print("round %d byte stream, plain splice   %6.3f Gbit/s" % (r + 1, g))
            sys.stdout.flush()
            b.check_agents()
    relay_idle_ms = b.ping_avg(b.addr["B"], 20, 0.05)

    # 4. back to direct
    b.lab.restore_udp()
    t0 = time.monotonic()
    _, t_back, t_rep_b = b.watch(t0, "direct", True, 90)
    print("UDP restored -> ping answered directly %s, report shows direct %s" % (fmt_s(t_back), fmt_s(t_rep_b)))
    end, end_wait = settled(b, idle, SETTLE_LIMIT)

    # --- tables
    print()
    print("== direct path, iperf3 TCP one stream A->B, median of %d rounds of %d s" % (a.rounds, a.time))
    print("%-18s %10s %12s %14s %12s" % ("", "Gbit/s", "ping idle", "ping loaded", "added"))
    added = {}
    for name, _, _ in setups:
        added[name] = med([x - y for x, y in zip(rtt_load[name], rtt_idle[name])])
        print("%-18s %10.3f %9.3f ms %11.3f ms %9.3f ms" % (name, med(tput[name]), med(rtt_idle[name]),
                                                            med(rtt_load[name]), added[name]))
    print()
    print("== relayed path (UDP between the LANs cut), median of %d rounds of %d s" % (a.rounds, a.time))
    print("iperf3 TCP through the relayed agents  %7.3f Gbit/s  (ping idle %.3f ms, under load %.3f ms)"
          % (med(relay_tput), relay_idle_ms, med(relay_rtt)))
    print("byte stream through the relayed agents %7.3f Gbit/s" % med(relay_stream))
    print("byte stream through a plain TCP splice %7.3f Gbit/s  (os.splice in the relay node's namespace)"
          % med(splice_stream))
    print()
    print("== agent processes (A / B)")
    rows = [("at the first direct ping", start), ("idle (+%.0f s)" % a.settle, idle),
            ("after the load (+%.1f s)" % (a.settle + after_wait), after),
            ("end (+%.1f s)" % end_wait, end)]
    print("%-26s %19s %10s %13s" % ("", "RSS", "threads", "descriptors"))
    for label, s in rows:
        print("%-26s %8s / %8s %4d / %-4d %5d / %-5d" % (label, mb(s["A"]["rss"]), mb(s["B"]["rss"]),
                                                         s["A"]["threads"], s["B"]["threads"],
                                                         s["A"]["fds"], s["B"]["fds"]))
    pa = peak["agent"]
    pw = peak["wireguard-go 13"]
    print("%-26s %8s / %8s" % ("anonymous / file-backed A", mb(after["A"]["anon"]), mb(after["A"]["file"])))
    print("%-26s %8s / %8s %4s / %-4s %5s / %-5s" % (
        "under direct load (min-max)", mb(pa[0]) + " peak", mb(pa[1]),
        "%d-%d" % tuple(load_threads[apids[0]]), "%d-%d" % tuple(load_threads[apids[1]]),
        "%d-%d" % tuple(load_fds[apids[0]]), "%d-%d" % tuple(load_fds[apids[1]])))
    print("(differences against the first row, by thread name, descriptor kind and socket:)")
    for label, s in rows[1:]:
        for w in "AB":
            diff = []
            for key, what in (("thread_names", "thread"), ("fd_kinds", "descriptor")):
                d = s[w][key].copy()
                d.subtract(start[w][key])
                diff += ["%+d %s %s" % (n, what, k) for k, n in sorted(d.items()) if n]
            gone = sorted(set(start[w]["sockets"]) - set(s[w]["sockets"]))
            new = sorted(set(s[w]["sockets"]) - set(start[w]["sockets"]))
            diff += ["socket gone: " + x for x in gone] + ["socket new: " + x for x in new]
            if diff:
                print("  %s, agent %s: %s" % (label, w, "; ".join(diff)))
    print("wireguard-go 13: idle %s / %s, peak under load %s / %s" % (mb(wg_idle[0]), mb(wg_idle[1]), mb(pw[0]), mb(pw[1])))
    print()
    print("== path times (one sample each)")
    print("agents started -> first ping answered           %s" % fmt_s(t_any))
    print("agents started -> first ping answered directly  %s   (target <= 12 s)" % fmt_s(t_direct))
    print("agents started -> report shows direct           %s" % fmt_s(t_rep))
    print("UDP cut -> pings answered through the relay     %s   (target <= 20 s)" % fmt_s(t_any_r))
    print("UDP cut -> report shows relay                   %s" % fmt_s(t_rep_r))
    print("UDP restored -> ping answered directly          %s   (target <= 30 s)" % fmt_s(t_back))
    print("UDP restored -> report shows direct             %s" % fmt_s(t_rep_b))

    ratio = med(tput["agent"]) / med(tput["wireguard-go 13"])
    idle_max = max(idle["A"]["rss"], idle["B"]["rss"])
    print()
    print("== targets")
    print("direct >= %.1fx wireguard-go 13: %s; ping under load <= 1 ms added: %s; idle RSS <= 16 MB: %s; "
          "RSS under load <= 32 MB: %s; threads constant: %s; descriptors constant: %s"
          % (TARGET_RATIO, "met" if ratio >= TARGET_RATIO else "NOT met",
             "met" if added["agent"] <= 1.0 else "NOT met",
             "met" if idle_max <= 16 * 1024 else "NOT met",
             "met" if max(pa) <= 32 * 1024 else "NOT met",
             "yes" if all(after[w]["threads"] <= idle[w]["threads"] >= end[w]["threads"] for w in "AB") else "no",
             "yes" if all(after[w]["fds"] <= idle[w]["fds"] >= end[w]["fds"] for w in "AB") else "no"))
    print("(constant: no more than the idle counts again after the load and at the end of the relay and "
          "back-to-direct phases, each waited for up to %d s, longer than an idle pool worker lives (fewer: a "
          "worker alive at idle has gone since); idle is the fewest seen over 2 s, the first row may hold a "
          "probe's short-lived thread and socket)" % SETTLE_LIMIT)
    print()
    print("== ratios (medians)")
    print("ratio relayed / direct agent, iperf3 TCP: %.3f" % (med(relay_tput) / med(tput["agent"])))
    print("ratio relayed agents / plain splice, byte stream: %.3f" % (med(relay_stream) / med(splice_stream)))
    print_direct_ratios(a, tput)
    return 0


def print_direct_ratios(a, tput):
    """The direct-path ratios, "ratio agent / wireguard-go ..." last."""
    if a.zenmar_wg:
        # The agent's device alone on the same path: what the agent's own
        # work (attribution, mesh lookups, sorting) costs shows against it.
        print("ratio zenmar-wg / wireguard-go (Debian 13), direct TCP, same lab: %.2f"
              % (med(tput["zenmar-wg"]) / med(tput["wireguard-go 13"])))
        print("ratio agent / zenmar-wg, direct TCP: %.2f" % (med(tput["agent"]) / med(tput["zenmar-wg"])))
    print("ratio agent / wireguard-go (Debian 13), direct TCP: %.2f"
          % (med(tput["agent"]) / med(tput["wireguard-go 13"])))


def deb_version(path):
    pkg = os.path.join(os.path.dirname(path), "..", "..", "package-version")
    if os.path.exists(pkg):
        with open(pkg) as f:
            return "package " + f.read().strip()
    return "version unknown"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--helper":
        return helper(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zenmar", default=os.path.join(REPO, "build", "src", "cmd", "zenmar"))
    ap.add_argument("--deb13", default=os.path.join(REPO, "build", "wg-trixie", "root", "usr", "bin", "wireguard-go"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--time", type=int, default=10, help="seconds per throughput run")
    ap.add_argument("--settle", type=float, default=3.0, help="seconds before an idle/after-load reading")
    ap.add_argument("--quick", action="store_true", help="3 rounds of 2 s")
    ap.add_argument("--direct-only", action="store_true", help="only the direct path rounds (no relayed phase)")
    ap.add_argument("--zenmar-wg", metavar="PATH",
                    help="also run this zenmar-wg pair in the same namespaces (the lab's share of the cost)")
    a = ap.parse_args()
    if a.quick:
        a.rounds, a.time, a.settle = 3, 2, 1.0
    a.rounds = max(a.rounds, 1)
    return run_bench("agentbench", run, a, (("zenmar", a.zenmar), ("wireguard-go (Debian 13)", a.deb13)))


def run_bench(name, run, a, binaries):
    """Runs run(a) as the benchmark `name`: 77 without root, 1 when one of
    the (what, path) binaries is missing or run raises RuntimeError; a
    signal ends it through SystemExit, so the labs' clean-ups run."""
    if os.geteuid() != 0:
        print("%s: needs root (namespaces, TUN devices)" % name, file=sys.stderr)
        return 77
    for what, path in binaries:
        if not os.access(path, os.X_OK):
            print("%s: %s not executable: %s" % (name, what, path), file=sys.stderr)
            return 1

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    import signal
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        return run(a)
    except RuntimeError as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
