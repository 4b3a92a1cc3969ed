#!/usr/bin/python3
"""The NAT lab: two agents, each behind its own NAT, a public segment with the
lab's control service, its relay node and a second STUN server (coturn).

    <name>-a ── <name>-nat-a ──┐                 ┌── <name>-nat-b ── <name>-b
    192.168.1.2   lan .1.1     │   <name>-pub    │   lan .2.1      192.168.2.2
                  wan 198.18.1.2 ── 198.18.1.1   │
                                    198.18.2.1 ── wan 198.18.2.2
                       lo: 198.18.0.1 control :8443, relay :80 :443, STUN :3478
                           198.18.0.2 coturn STUN :3478
                           198.18.0.3.. further relay nodes (relays=N), same ports

Every name the lab creates starts with its name, so two labs (or parallel
tests) never collide; addresses are reused, but only inside each lab's own
namespaces. The public segment uses 198.18.0.0/15 (RFC 2544, for network
tests), which no real host uses, and the routers NAT with nftables
masquerade, which keeps the source port when it can (endpoint-independent
mapping, address-and-port-dependent filtering). `symmetric` switches to
`masquerade random,fully-random`: a new port for every destination.

Use it from the command line (`natlab up`, `natlab exec A ...`, `natlab down`,
see `natlab --help`) or from Python:

    with NatLab("t%d" % os.getpid(), symmetric=True) as lab:
        lab.run("A", ["curl", "--cacert", lab.env["NATLAB_CA"], lab.env["NATLAB_CONTROL_URL"] + "/check_update"])
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
LAB = os.path.join(REPO, "tools", "lab", "lab")
NETTOOL = os.path.join(HERE, "nettool.py")
PYTHON = "/usr/bin/python3"

DEFAULT_NAME = "natlab"
PASSWORD = "natlab-pw"

# Public segment.
RELAY_ADDR = "198.18.0.1"     # relay node and control service
STUN2_ADDR = "198.18.0.2"     # coturn
# Relay node N (1-based) listens on RELAY_ADDRS[N - 1]; the first is RELAY_ADDR.
RELAY_ADDRS = (RELAY_ADDR, "198.18.0.3", "198.18.0.4", "198.18.0.5")
MAX_RELAYS = len(RELAY_ADDRS)
CONTROL_PORT = 8443
RELAY_HTTP_PORT = 80
RELAY_HTTPS_PORT = 443
STUN_PORT = 3478

SUBNET_CIDR = "10.77.0.0/24"
SUBNET_IPV6 = "fd77::/120"

# Per side: the link between the public namespace and the NAT router, and the
# private LAN behind it.
SIDES = {
    "A": {"role": "a", "nat": "nat-a", "pub_if": "nat-a", "pub_addr": "198.18.1.1", "wan_addr": "198.18.1.2",
          "lan_gw": "192.168.1.1", "agent_addr": "192.168.1.2"},
    "B": {"role": "b", "nat": "nat-b", "pub_if": "nat-b", "pub_addr": "198.18.2.1", "wan_addr": "198.18.2.2",
          "lan_gw": "192.168.2.1", "agent_addr": "192.168.2.2"},
}
ROLES = ("pub", "nat-a", "nat-b", "a", "b")

# Namespace names are files under /run/netns; interface names inside them are
# fixed, so only the namespace names carry the lab's name.
NAME_RE = re.compile(r"^[a-z0-9][a-z0-9-]{0,23}$")

# How long services get to come up, and to go away on SIGTERM (seconds).
START_TIMEOUT = 15.0
STOP_TIMEOUT = 3.0


class NatLabError(Exception):
    pass


# Labs built by this process and not yet torn down, for down_all().
_live = {}


def wait_for(what, fn, timeout, interval=0.5):
    """Polls fn() until it returns a true value; returns (value, seconds).
    Raises AssertionError after `timeout` seconds."""
    start = time.monotonic()
    while True:
        value = fn()
        if value:
            return value, time.monotonic() - start
        if time.monotonic() - start > timeout:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(interval)


def down_all():
    """Tears down every lab this process built and has not torn down yet."""
    for lab in list(_live.values()):
        lab.down()


def remove_labs_on_signal():
    """SIGTERM (a test runner's timeout) and SIGINT tear down this process's
    labs and end it with 128 + the signal number. A test framework that
    records an exception raised inside a test and goes on with the next one
    would otherwise keep running in a half-stopped state."""
    def handler(signum, _frame):
        signal.signal(signum, signal.SIG_DFL)
        try:
            down_all()
        finally:
            os._exit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, handler)


def _run(argv, check=True, input_text=None, timeout=30):
    proc = subprocess.run(argv, input=input_text, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    if check and proc.returncode != 0:
        raise NatLabError(f"{shlex.join(argv)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return proc


def _router_rules(symmetric):
    """nftables of a NAT router: masquerade out of "wan"; from "wan" only
    what belongs to a connection started from the LAN gets in (no port
    forwards), so unsolicited UDP to the router's public address is dropped."""
    masquerade = "masquerade random,fully-random" if symmetric else "masquerade"
    return f"""
table ip natlab {{
  chain postrouting {{ type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" {masquerade}
  }}
  chain forward {{ type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }}
  chain input {{ type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" icmp type echo-request accept
    iifname "wan" drop
  }}
}}
"""


# The public namespace forwards between the two NATs; `cut-udp` puts a drop
# rule into this chain, so only traffic between the LANs is affected, not
# the agents' traffic to the services of the public namespace itself.
PUBLIC_RULES = """
table inet natlab {
  chain forward { type filter hook forward priority filter; policy accept; }
}
"""
CUT_COMMENT = "natlab cut-udp"

# A NAT router's loss between its LAN and the relay nodes (`loss`): the same
# nftables random drop that tests/tools/linkem uses, both directions,
# ahead of the router's own forward chain.
LOSS_TABLE = "natlab_loss"


def _loss_rules(pct, relay_addrs):
    addrs = ", ".join(relay_addrs)
    return f"""
table ip {LOSS_TABLE} {{
  chain forward {{ type filter hook forward priority -10; policy accept;
    iifname "lan" ip daddr {{ {addrs} }} numgen random mod 100 < {pct} counter drop
    iifname "wan" ip saddr {{ {addrs} }} numgen random mod 100 < {pct} counter drop
  }}
}}
"""


# Bytes the relay nodes' TCP and TLS ports receive and send (relay_bytes).
COUNT_TABLE = "natlab_count"


def _relay_counters(relay_addrs):
    ports = f"{{ {RELAY_HTTP_PORT}, {RELAY_HTTPS_PORT} }}"
    counters = "".join(f"  counter relay{n}_in {{ }}\n  counter relay{n}_out {{ }}\n"
                       for n in range(1, len(relay_addrs) + 1))
    rin = "".join(f"    ip daddr {a} tcp dport {ports} counter name relay{n}_in\n"
                  for n, a in enumerate(relay_addrs, 1))
    rout = "".join(f"    ip saddr {a} tcp sport {ports} counter name relay{n}_out\n"
                   for n, a in enumerate(relay_addrs, 1))
    return f"""
table inet {COUNT_TABLE} {{
{counters}  chain input {{ type filter hook input priority -20; policy accept;
{rin}  }}
  chain output {{ type filter hook output priority -20; policy accept;
{rout}  }}
}}
"""


# A relay node taken off the network (`kill-relay --blackhole`): the public
# namespace drops everything to and from its ports (not the control
# service's, which shares the first node's address), so agents see no
# reset, only silence.
BLACKHOLE_TABLE = "natlab_blackhole"


def default_dir(name):
    return os.path.join(tempfile.gettempdir(), f"zenmar-natlab-{name}")


def read_env_file(path):
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition("=")
            words = shlex.split(value)
            env[key] = words[0] if words else ""
    return env


class NatLab:
    def __init__(self, name=DEFAULT_NAME, symmetric=False, link_mode="single", two_accounts=False,
                 directory=None, relays=1):
        if not NAME_RE.match(name):
            raise NatLabError(f"bad lab name {name!r}: lower-case letters, digits and '-', at most 24")
        if not 1 <= relays <= MAX_RELAYS:
            raise NatLabError(f"relays must be 1..{MAX_RELAYS}, not {relays}")
        self.relays = relays
        self.name = name
        self.symmetric = symmetric
        self.link_mode = link_mode
        self.two_accounts = two_accounts
        self.dir = directory or default_dir(name)
        self.lab_dir = os.path.join(self.dir, "lab")
        self.env_path = os.path.join(self.dir, "env")
        self._env = None
        self._children = []
        self._online = None   # the thread that keeps silent members online

    # --- names ----------------------------------------------------------------

    def ns(self, who):
        """Namespace of "A", "B", "pub", "nat-a", "nat-b" (or "a", "b", "PUB", ...)."""
        role = who.lower()
        if role not in ROLES:
            raise NatLabError(f"no namespace {who!r} (one of A, B, pub, nat-a, nat-b)")
        return f"{self.name}-{role}"

    @property
    def env(self):
        if self._env is None:
            if not os.path.exists(self.env_path):
                raise NatLabError(f"lab {self.name} is not up ({self.env_path} missing)")
            self._env = read_env_file(self.env_path)
        return self._env

    # --- running things in namespaces ---------------------------------------------

    def command(self, who, argv):
        return ["ip", "netns", "exec", self.ns(who), *argv]

    def process_env(self):
        env = dict(os.environ)
        env.update(self.env)
        env["ZENMAR_API_URL"] = self.env["NATLAB_CONTROL_URL"]
        env["SSL_CERT_FILE"] = self.env["NATLAB_CA"]
        return env

    def run(self, who, argv, timeout=60, check=False, **kwargs):
        """Runs argv in a namespace with the lab's variables in its
        environment; returns the CompletedProcess (text output)."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(self.command(who, argv), env=self.process_env(), text=True, timeout=timeout,
                              check=check, **kwargs)

    def popen(self, who, argv, **kwargs):
        proc = subprocess.Popen(self.command(who, argv), env=self.process_env(), **kwargs)
        self._children.append(proc)
        return proc

    def nettool(self, who, *args, timeout=30):
        return self.run(who, [PYTHON, NETTOOL, *map(str, args)], timeout=timeout)

    def stun(self, who, servers, bind=0, timeout=2.0):
        """Mapped addresses seen by each STUN server for one local socket:
        {"local": "ip:port", "mapped": {server: "ip:port" or None}}."""
        proc = self.nettool(who, "stun", "--bind", bind, "--timeout", timeout, *servers)
        if proc.returncode not in (0, 1):
            raise NatLabError(f"stun probe in {who} failed: {proc.stderr.strip()}")
        return json.loads(proc.stdout)

    # --- up and down ------------------------------------------------------------------

    def up(self):
        """Builds the lab; whatever an earlier lab of this name left behind is
        removed first, and a failure part-way removes everything again."""
        self.down()
        _live[self.name] = self
        try:
            os.makedirs(self.dir, mode=0o700)
            self._build_network()
            accounts = self._build_lab_state()
            self._start_services()
            self._write_env(accounts)
        except BaseException:
            self._dump_logs(sys.stderr)
            self.down()
            raise
        return self

    def _build_network(self):
        for role in ROLES:
            _run(["ip", "netns", "add", self.ns(role)])
            _run(["ip", "-n", self.ns(role), "link", "set", "lo", "up"])
        pub = self.ns("pub")
        _run(["ip", "-n", pub, "addr", "add", f"{RELAY_ADDR}/32", "dev", "lo"])
        _run(["ip", "-n", pub, "addr", "add", f"{STUN2_ADDR}/32", "dev", "lo"])
        for addr in RELAY_ADDRS[1:self.relays]:
            _run(["ip", "-n", pub, "addr", "add", f"{addr}/32", "dev", "lo"])
        for side in SIDES.values():
            nat, agent = self.ns(side["nat"]), self.ns(side["role"])
            # Both ends are created inside the lab's namespaces, so their
            # names never meet those of another lab or of the host.
            _run(["ip", "-n", pub, "link", "add", side["pub_if"], "type", "veth", "peer", "name", "wan", "netns", nat])
            _run(["ip", "-n", nat, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", agent])
            _run(["ip", "-n", pub, "addr", "add", f"{side['pub_addr']}/24", "dev", side["pub_if"]])
            _run(["ip", "-n", nat, "addr", "add", f"{side['wan_addr']}/24", "dev", "wan"])
            _run(["ip", "-n", nat, "addr", "add", f"{side['lan_gw']}/24", "dev", "lan"])
            _run(["ip", "-n", agent, "addr", "add", f"{side['agent_addr']}/24", "dev", "eth0"])
            for ns, dev in ((pub, side["pub_if"]), (nat, "wan"), (nat, "lan"), (agent, "eth0")):
                _run(["ip", "-n", ns, "link", "set", dev, "up"])
            _run(["ip", "-n", nat, "route", "add", "default", "via", side["pub_addr"]])
            _run(["ip", "-n", agent, "route", "add", "default", "via", side["lan_gw"]])
            _run(["ip", "netns", "exec", nat, "sysctl", "-qw", "net.ipv4.ip_forward=1"])
            _run(["ip", "netns", "exec", nat, "nft", "-f", "-"], input_text=_router_rules(self.symmetric))
        _run(["ip", "netns", "exec", pub, "sysctl", "-qw", "net.ipv4.ip_forward=1"])
        _run(["ip", "netns", "exec", pub, "nft", "-f", "-"], input_text=PUBLIC_RULES)
        _run(["ip", "netns", "exec", pub, "nft", "-f", "-"], input_text=_relay_counters(RELAY_ADDRS[:self.relays]))

    def _lab(self, *args):
        return _run([LAB, *map(str, args)]).stdout

    def _build_lab_state(self):
        d = self.lab_dir
        hosts = [w for addr in (*RELAY_ADDRS[:self.relays], STUN2_ADDR) for w in ("--host", addr)]
        self._lab("init", d, *hosts)
        self._lab("add-subnet", d, "natlab", SUBNET_CIDR, "--ipv6", SUBNET_IPV6, "--link-mode", self.link_mode)
        emails = ["a@natlab.test", "b@natlab.test"] if self.two_accounts else ["a@natlab.test"]
        for email in emails:
            self._lab("add-account", d, email, PASSWORD)
        accounts = {}
        for side, email in (("A", emails[0]), ("B", emails[-1])):
            # "device NAME id N ADDR ..."
            words = self._lab("add-device", d, email, f"agent-{side.lower()}").split()
            accounts[side] = {"email": email, "device": words[3], "ipv4": words[4]}
        accounts["nodes"] = []
        for addr in RELAY_ADDRS[:self.relays]:
            words = self._lab("add-node", d, "--host", addr, "--http-port", RELAY_HTTP_PORT,
                              "--https-port", RELAY_HTTPS_PORT, "--stun-port", STUN_PORT, "--ipv4", addr).split()
            accounts["nodes"].append(words[3])  # "node HOST id N"
        accounts["node"] = accounts["nodes"][0]
        return accounts

    def relay_dir(self, n):
        """State directory of relay node n (1-based): the lab's own for the
        first; for the others a directory whose lab.db and certificate are
        links to the lab's, so that each node has its own relay.addr and
        relay.sock (`lab relay-status DIR` works on it)."""
        if n == 1:
            return self.lab_dir
        return os.path.join(self.dir, f"relay-{n}")

    def _relay_argv(self, n, node_id):
        addr = RELAY_ADDRS[n - 1]
        return [LAB, "relay", self.relay_dir(n), "--node-id", node_id,
                "--listen", f"{addr}:{RELAY_HTTP_PORT}", "--tls-listen", f"{addr}:{RELAY_HTTPS_PORT}",
                "--stun", f"{addr}:{STUN_PORT}"]

    def _relay_log(self, n):
        return "relay.log" if n == 1 else f"relay-{n}.log"

    def _relay_pid_file(self, n):
        return os.path.join(self.dir, f"relay-{n}.pid")

    def start_relay(self, n, node_id=None, procs=()):
        """Starts relay node n (at `up`, or again after kill_relay) and waits
        until it listens; a node that still runs (blackholed) is only let
        back onto the network. Returns the process it started, or None."""
        self._check_relay(n)
        if self.relay_pid(n):
            self.unblackhole_relay(n)
            return None
        node_id = node_id or self.env[f"NATLAB_RELAY{n}_ID"]
        d = self.relay_dir(n)
        if n > 1:
            os.makedirs(d, exist_ok=True)
            for f in ("lab.db", "server.pem", "server.key", "ca.pem"):
                link = os.path.join(d, f)
                if not os.path.lexists(link):
                    os.symlink(os.path.join(self.lab_dir, f), link)
        addr_file = os.path.join(d, "relay.addr")
        if os.path.exists(addr_file):
            os.unlink(addr_file)  # left by a killed node
        self.unblackhole_relay(n)
        # `ip netns exec` and `lab relay` exec, so this pid is the node's.
        proc = self._spawn("pub", self._relay_argv(n, node_id), self._relay_log(n))
        with open(self._relay_pid_file(n), "w") as f:
            f.write(f"{proc.pid}\n")
        self._wait_for(f"relay node {n}", lambda: os.path.exists(addr_file), [proc, *procs])
        return proc

    def _check_relay(self, n):
        if not 1 <= n <= self.relays:
            raise NatLabError(f"no relay node {n} (this lab has {self.relays})")

    def relay_pid(self, n):
        """Pid of relay node n while it runs, else None."""
        self._check_relay(n)
        try:
            with open(self._relay_pid_file(n)) as f:
                pid = int(f.read())
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except (OSError, ValueError):
            return None
        # The pid file may outlive the node, and pids are reused.
        return pid if comm == "zenmar-lab-relay"[:15] else None

    def kill_relay(self, n, blackhole=False, sig=signal.SIGKILL):
        """Takes relay node n away. Default: the process is killed (its TCP
        connections end at once with the kernel's FIN/RST). `blackhole`:
        the process runs on but every packet to and from its ports is
        dropped, so agents only notice by silence."""
        self._check_relay(n)
        if blackhole:
            addr = RELAY_ADDRS[n - 1]
            table = f"{BLACKHOLE_TABLE}_{n}"
            _run(["ip", "netns", "exec", self.ns("pub"), "nft", "-f", "-"], input_text=f"""
table inet {table} {{
  chain input {{ type filter hook input priority -10; policy accept;
    ip daddr {addr} tcp dport {{ {RELAY_HTTP_PORT}, {RELAY_HTTPS_PORT} }} drop
    ip daddr {addr} udp dport {STUN_PORT} drop
  }}
  chain output {{ type filter hook output priority -10; policy accept;
    ip saddr {addr} tcp sport {{ {RELAY_HTTP_PORT}, {RELAY_HTTPS_PORT} }} drop
    ip saddr {addr} udp sport {STUN_PORT} drop
  }}
}}
""")
            return
        pid = self.relay_pid(n)
        if pid is None:
            return
        os.kill(pid, sig)
        deadline = time.monotonic() + STOP_TIMEOUT
        while time.monotonic() < deadline and self.relay_pid(n) is not None:
            self._reap()
            time.sleep(0.02)
        if self.relay_pid(n) is not None:
            raise NatLabError(f"relay node {n} (pid {pid}) did not stop")

    def relay_bytes(self, n):
        """(bytes received, bytes sent) on relay node n's TCP and TLS ports
        since the lab came up (IP packet lengths)."""
        self._check_relay(n)
        out = _run(["ip", "netns", "exec", self.ns("pub"), "nft", "list", "counters", "table", "inet",
                    COUNT_TABLE]).stdout
        got = dict(re.findall(r"counter (relay\d+_(?:in|out)) \{\s*packets \d+ bytes (\d+)", out))
        return int(got.get(f"relay{n}_in", 0)), int(got.get(f"relay{n}_out", 0))

    def unblackhole_relay(self, n):
        table = f"{BLACKHOLE_TABLE}_{n}"
        _run(["ip", "netns", "exec", self.ns("pub"), "nft", "delete", "table", "inet", table], check=False)

    def relay_state(self, n):
        if self.relays < n:
            return None
        chains = _run(["ip", "netns", "exec", self.ns("pub"), "nft", "list", "tables"], check=False).stdout
        if f"{BLACKHOLE_TABLE}_{n}" in chains:
            return "blackholed"
        return "running" if self.relay_pid(n) else "stopped"

    # --- silent members ----------------------------------------------------------------------

    def add_silent_members(self, count, email=None):
        """Adds `count` members to the subnet (account A's unless `email`)
        that run no agent (`lab add-members`: random keys, unreachable
        address books) and keeps them listed online (`lab touch` every 10 s
        until the lab goes down; the control service counts a device online
        for 30 s after a report). Returns their device ids."""
        import threading
        email = email or self.env["NATLAB_A_EMAIL"]
        out = self._lab("add-members", self.lab_dir, email, count, "--prefix", "silent")
        ids = [int(line.split()[3]) for line in out.splitlines() if line.startswith("device ")]  # "device NAME id N ADDR"
        self._silent = self._silent_ids() + ids
        if self._online is None:
            stop = threading.Event()

            def loop():
                while not stop.wait(10):
                    try:
                        self._lab("touch", self.lab_dir, *self._silent_ids())
                    except NatLabError:
                        pass  # the lab is going down
            thread = threading.Thread(target=loop, daemon=True)
            thread.start()
            self._online = (stop, thread)
        return ids

    def _silent_ids(self):
        return list(getattr(self, "_silent", []))

    def _stop_online(self):
        if self._online is not None:
            stop, thread = self._online
            stop.set()
            thread.join()
            self._online = None
        self._silent = []

    # --- loss between an agent's LAN and the relay nodes ---------------------------------

    def set_loss(self, side, pct):
        """Drops pct % (whole number, 0 removes it) of the packets between
        side's LAN ("A" or "B") and every relay node, each direction, at
        its NAT router. Other traffic (the control service, STUN, the
        direct path) is not touched."""
        info = SIDES.get(side.upper())
        if info is None:
            raise NatLabError(f"no side {side!r} (A or B)")
        if not (isinstance(pct, int) and 0 <= pct <= 100):
            raise NatLabError(f"loss must be a whole percentage 0..100, not {pct!r}")
        nat = self.ns(info["nat"])
        _run(["ip", "netns", "exec", nat, "nft", "delete", "table", "ip", LOSS_TABLE], check=False)
        if pct:
            _run(["ip", "netns", "exec", nat, "nft", "-f", "-"],
                 input_text=_loss_rules(pct, RELAY_ADDRS[:self.relays]))

    def loss(self, side):
        """(percentage, packets dropped so far) at side's NAT router."""
        nat = self.ns(SIDES[side.upper()]["nat"])
        out = _run(["ip", "netns", "exec", nat, "nft", "list", "table", "ip", LOSS_TABLE], check=False)
        if out.returncode != 0:
            return 0, 0
        pct = re.search(r"mod 100 < (\d+)", out.stdout)
        dropped = sum(int(x) for x in re.findall(r"counter packets (\d+)", out.stdout))
        return (int(pct.group(1)) if pct else 0), dropped

    def _spawn(self, who, argv, log_name):
        with open(os.path.join(self.dir, log_name), "ab") as log:
            # A session of its own: the services outlive `natlab up` and a
            # Ctrl+C in the shell that started it.
            proc = subprocess.Popen(self.command(who, argv), stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self._children.append(proc)
        return proc

    def _wait_for(self, what, ready, procs):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            for proc in procs:
                if proc.poll() is not None:
                    raise NatLabError(f"{what}: a service exited with {proc.returncode} during start")
            if ready():
                return
            time.sleep(0.1)
        raise NatLabError(f"{what} did not come up within {START_TIMEOUT:.0f} s")

    def _start_services(self):
        d = self.lab_dir
        control = self._spawn("pub", [LAB, "control", d, "--listen", f"{RELAY_ADDR}:{CONTROL_PORT}"], "control.log")
        node_ids = read_node_ids(d)
        if len(node_ids) != self.relays:
            raise NatLabError(f"expected {self.relays} node record(s), found {len(node_ids)}")
        turn = self._spawn("pub", ["turnserver", "-n", "--stun-only", "-L", STUN2_ADDR, "-p", str(STUN_PORT),
                                   "--no-cli", "--no-tls", "--no-dtls", "--log-file", "stdout", "--simple-log",
                                   # its own (unused) user database, not the system's /var/lib/turn
                                   "--userdb", os.path.join(self.dir, "turndb"),
                                   "--pidfile", os.path.join(self.dir, "turnserver.pid")], "coturn.log")
        procs = [control, turn]
        self._wait_for("the control service", lambda: os.path.exists(os.path.join(d, "control.addr")), procs)
        for n, node_id in enumerate(node_ids, 1):
            procs.append(self.start_relay(n, node_id, procs))  # none of them runs yet

        def stun_answers():
            proc = _run(["ip", "netns", "exec", self.ns("pub"), PYTHON, NETTOOL, "stun", "--timeout", "0.3",
                         f"{STUN2_ADDR}:{STUN_PORT}", f"{RELAY_ADDR}:{STUN_PORT}"], check=False)
            return proc.returncode == 0
        self._wait_for("the STUN servers", stun_answers, procs)

    def _write_env(self, accounts):
        values = {
            "NATLAB_NAME": self.name,
            "NATLAB_DIR": self.dir,
            "NATLAB_LAB_DIR": self.lab_dir,
            "NATLAB_NAT": "symmetric" if self.symmetric else "port-preserving",
            "NATLAB_LINK_MODE": self.link_mode,
            "NATLAB_NS_PUB": self.ns("pub"),
            "NATLAB_CONTROL_URL": f"https://{RELAY_ADDR}:{CONTROL_PORT}/api/peer",
            "NATLAB_CA": os.path.join(self.lab_dir, "ca.pem"),
            "NATLAB_RELAY_ID": accounts["node"],
            "NATLAB_RELAY_ADDR": RELAY_ADDR,
            "NATLAB_RELAY_HTTP": f"{RELAY_ADDR}:{RELAY_HTTP_PORT}",
            "NATLAB_RELAY_HTTPS": f"{RELAY_ADDR}:{RELAY_HTTPS_PORT}",
            "NATLAB_RELAY_STUN": f"{RELAY_ADDR}:{STUN_PORT}",
            "NATLAB_STUN2": f"{STUN2_ADDR}:{STUN_PORT}",
            "NATLAB_PASSWORD": PASSWORD,
            "NATLAB_RELAYS": str(self.relays),
        }
        for n, node_id in enumerate(accounts["nodes"], 1):
            addr = RELAY_ADDRS[n - 1]
            values.update({
                f"NATLAB_RELAY{n}_ID": node_id,
                f"NATLAB_RELAY{n}_ADDR": addr,
                f"NATLAB_RELAY{n}_DIR": self.relay_dir(n),
            })
        for side, info in SIDES.items():
            values.update({
                f"NATLAB_NS_{side}": self.ns(info["role"]),
                f"NATLAB_NS_NAT_{side}": self.ns(info["nat"]),
                f"NATLAB_{side}_ADDR": info["agent_addr"],
                f"NATLAB_{side}_GATEWAY": info["lan_gw"],
                f"NATLAB_{side}_PUBLIC": info["wan_addr"],
                f"NATLAB_{side}_EMAIL": accounts[side]["email"],
                f"NATLAB_{side}_DEVICE": accounts[side]["device"],
                f"NATLAB_{side}_SUBNET_ADDR": accounts[side]["ipv4"],
            })
        tmp = self.env_path + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"# NAT lab {self.name}: source this file, or use `natlab exec --name {self.name} A|B CMD`\n")
            for key, value in values.items():
                f.write(f"{key}={shlex.quote(value)}\n")
        os.replace(tmp, self.env_path)
        self._env = values

    def existing_namespaces(self):
        listed = _run(["ip", "netns", "list"]).stdout.split("\n")
        present = {line.split()[0] for line in listed if line.strip()}
        return [self.ns(role) for role in ROLES if self.ns(role) in present]

    def processes(self):
        """{namespace: [(pid, command name)]} of everything running in the lab."""
        result = {}
        for ns in self.existing_namespaces():
            pids = [int(p) for p in _run(["ip", "netns", "pids", ns]).stdout.split()]
            entries = []
            for pid in pids:
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        entries.append((pid, f.read().strip()))
                except OSError:
                    pass
            result[ns] = entries
        return result

    def _reap(self):
        for proc in self._children:
            proc.poll()
        self._children = [p for p in self._children if p.returncode is None]

    def down(self, keep_dir=False):
        """Stops every process inside the lab's namespaces (services and
        anything started with exec), deletes the namespaces (their veths and
        nftables go with them) and the lab directory. Safe to call at any
        time, also when nothing or only part of the lab exists."""
        self._stop_online()
        for sig, wait in ((signal.SIGTERM, STOP_TIMEOUT), (signal.SIGKILL, STOP_TIMEOUT)):
            pids = [pid for entries in self.processes().values() for pid, _ in entries]
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                self._reap()
                if not any(self.processes().values()):
                    break
                time.sleep(0.05)
        self._reap()
        for ns in self.existing_namespaces():
            _run(["ip", "netns", "del", ns])
        if not keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        self._env = None
        _live.pop(self.name, None)

    # --- the public segment's UDP cut ---------------------------------------------------------

    def cut_udp(self):
        """Drops every UDP datagram between the two LANs (direct paths fail);
        TCP and the agents' UDP to the public services still pass."""
        if not self.udp_cut():
            _run(["ip", "netns", "exec", self.ns("pub"), "nft", "add", "rule", "inet", "natlab", "forward",
                  "meta", "l4proto", "udp", "drop", "comment", f'"{CUT_COMMENT}"'])

    def restore_udp(self):
        _run(["ip", "netns", "exec", self.ns("pub"), "nft", "flush", "chain", "inet", "natlab", "forward"])

    def udp_cut(self):
        chain = _run(["ip", "netns", "exec", self.ns("pub"), "nft", "list", "chain", "inet", "natlab", "forward"])
        return CUT_COMMENT in chain.stdout

    # --- inspection ---------------------------------------------------------------------

    def status(self):
        present = self.existing_namespaces()
        info = {"name": self.name, "dir": self.dir, "namespaces": present,
                "up": len(present) == len(ROLES) and os.path.exists(self.env_path)}
        if self.ns("pub") in present:
            info["udp_cut"] = self.udp_cut()
        info["processes"] = {ns: [f"{pid} {comm}" for pid, comm in entries]
                             for ns, entries in self.processes().items()}
        if os.path.exists(self.env_path):
            info["env"] = self.env
            self.relays = int(self.env.get("NATLAB_RELAYS", "1"))
            if self.ns("pub") in present:
                info["relays"] = {n: self.relay_state(n) for n in range(1, self.relays + 1)}
            info["loss"] = {side: self.loss(side)[0] for side in SIDES
                            if self.ns(SIDES[side]["nat"]) in present}
        return info

    def logs(self, lines=20):
        out = {}
        for name in ("control.log", "relay.log", "coturn.log"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    out[name] = f.read().splitlines()[-lines:]
        return out

    def _dump_logs(self, stream):
        for name, lines in self.logs().items():
            stream.write(f"--- {name} (last {len(lines)} lines)\n")
            for line in lines:
                stream.write(line + "\n")

    def __enter__(self):
        return self.up()

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and os.path.isdir(self.dir):
            self._dump_logs(sys.stderr)
        self.down()
        return False


def read_node_ids(lab_dir):
    """Ids of the lab's node records, in the order they were added."""
    out = _run([LAB, "show", lab_dir]).stdout
    return [str(node["id"]) for node in json.loads(out)["nodes"]]


# --- command line ------------------------------------------------------------------------------

def _lab_from(args):
    lab = NatLab(args.name, directory=args.dir)
    if os.path.exists(lab.env_path):
        lab.relays = int(lab.env.get("NATLAB_RELAYS", "1"))
    return lab


def cmd_up(args):
    lab = NatLab(args.name, symmetric=args.symmetric, link_mode="" if args.multi else "single",
                 two_accounts=args.two_accounts, directory=args.dir, relays=args.relays)
    lab.up()
    sys.stdout.write(open(lab.env_path).read())
    print(f"# env file: {lab.env_path}", file=sys.stderr)
    return 0


def cmd_down(args):
    lab = _lab_from(args)
    lab.down(keep_dir=args.keep)
    return 0


def cmd_env(args):
    sys.stdout.write(open(_lab_from(args).env_path).read())
    return 0


def cmd_exec(args):
    lab = _lab_from(args)
    argv = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
    if not argv:
        raise NatLabError("exec: no command given")
    lab.ns(args.where)
    env = lab.process_env()
    os.execvpe("ip", lab.command(args.where, argv), env)


def cmd_cut(args):
    lab = _lab_from(args)
    lab.cut_udp() if args.cut else lab.restore_udp()
    return 0


def cmd_kill_relay(args):
    _lab_from(args).kill_relay(args.n, blackhole=args.blackhole)
    return 0


def cmd_start_relay(args):
    _lab_from(args).start_relay(args.n)
    return 0


def cmd_loss(args):
    _lab_from(args).set_loss(args.side, args.pct)
    return 0


def cmd_status(args):
    info = _lab_from(args).status()
    if args.json:
        json.dump(info, sys.stdout, indent=2)
        sys.stdout.write("\n")
        return 0 if info["up"] else 1
    print(f"lab {info['name']}: {'up' if info['up'] else 'not up'} ({info['dir']})")
    if "env" in info:
        env = info["env"]
        print(f"  NAT {env['NATLAB_NAT']}, link mode {env['NATLAB_LINK_MODE'] or '(default: multi)'}, "
              f"UDP between the LANs {'CUT' if info.get('udp_cut') else 'passes'}")
        print(f"  control {env['NATLAB_CONTROL_URL']} (CA {env['NATLAB_CA']})")
        print(f"  relay node {env['NATLAB_RELAY_ID']}: tcp {env['NATLAB_RELAY_HTTP']} tls {env['NATLAB_RELAY_HTTPS']} "
              f"stun {env['NATLAB_RELAY_STUN']}; second STUN {env['NATLAB_STUN2']}")
        for n, state in info.get("relays", {}).items():
            print(f"  relay {n}: node {env[f'NATLAB_RELAY{n}_ID']} at {env[f'NATLAB_RELAY{n}_ADDR']} "
                  f"(ports {RELAY_HTTP_PORT}, {RELAY_HTTPS_PORT}, {STUN_PORT}), {state}")
        for side, pct in info.get("loss", {}).items():
            if pct:
                print(f"  {side}: {pct} % loss to and from the relay nodes")
        for side in SIDES:
            print(f"  {side}: {env[f'NATLAB_NS_{side}']} {env[f'NATLAB_{side}_ADDR']} behind "
                  f"{env[f'NATLAB_NS_NAT_{side}']} {env[f'NATLAB_{side}_PUBLIC']}; "
                  f"{env[f'NATLAB_{side}_EMAIL']} device {env[f'NATLAB_{side}_DEVICE']} "
                  f"({env[f'NATLAB_{side}_SUBNET_ADDR']})")
    for ns in info["namespaces"]:
        procs = info["processes"].get(ns) or []
        print(f"  {ns}: {', '.join(procs) if procs else 'no processes'}")
    return 0 if info["up"] else 1


def build_parser():
    parser = argparse.ArgumentParser(prog="natlab", description="two agents behind NATs, with the lab's "
                                     "control service, relay node and a second STUN server on a public segment")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--name", default=os.environ.get("NATLAB_NAME", DEFAULT_NAME),
                        help=f"prefix of every namespace (default $NATLAB_NAME or {DEFAULT_NAME})")
    common.add_argument("--dir", help="lab directory (default $TMPDIR/zenmar-natlab-NAME)")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("up", parents=[common], help="build the lab and start its services; prints the env file")
    p.add_argument("--symmetric", action="store_true",
                   help="address-and-port-dependent NATs (masquerade random,fully-random)")
    p.add_argument("--multi", action="store_true", help='leave the subnet\'s link mode empty (multi link) '
                   'instead of "single"')
    p.add_argument("--two-accounts", action="store_true", help="agent B's device in a second account")
    p.add_argument("--relays", type=int, default=1, metavar="N",
                   help=f"relay nodes (1..{MAX_RELAYS}; node N at {RELAY_ADDRS[1]}.. from the second on)")
    p.set_defaults(run=cmd_up)

    p = sub.add_parser("down", parents=[common], help="stop everything and remove the namespaces (idempotent)")
    p.add_argument("--keep", action="store_true", help="keep the lab directory (logs, state)")
    p.set_defaults(run=cmd_down)

    p = sub.add_parser("exec", parents=[common], help="run a command in a namespace (A, B, pub, nat-a, nat-b) with the lab's "
                       "variables, ZENMAR_API_URL and SSL_CERT_FILE in its environment")
    p.add_argument("where", metavar="A|B|pub|nat-a|nat-b")
    p.add_argument("argv", nargs=argparse.REMAINDER, metavar="CMD...")
    p.set_defaults(run=cmd_exec)

    p = sub.add_parser("cut-udp", parents=[common], help="drop UDP between the two LANs at the public segment")
    p.set_defaults(run=cmd_cut, cut=True)
    p = sub.add_parser("restore-udp", parents=[common], help="let UDP between the two LANs pass again")
    p.set_defaults(run=cmd_cut, cut=False)

    p = sub.add_parser("kill-relay", parents=[common], help="kill relay node N (1-based)")
    p.add_argument("n", type=int, metavar="N")
    p.add_argument("--blackhole", action="store_true",
                   help="leave it running but drop every packet to and from its address")
    p.set_defaults(run=cmd_kill_relay)
    p = sub.add_parser("start-relay", parents=[common], help="start relay node N again (or lift its blackhole)")
    p.add_argument("n", type=int, metavar="N")
    p.set_defaults(run=cmd_start_relay)

    p = sub.add_parser("loss", parents=[common], help="drop PCT %% of the packets between a LAN and the "
                       "relay nodes, both directions (0 removes it)")
    p.add_argument("side", metavar="A|B")
    p.add_argument("pct", type=int, metavar="PCT")
    p.set_defaults(run=cmd_loss)

    p = sub.add_parser("status", parents=[common], help="what exists and runs (exit 1 when the lab is not up)")
    p.add_argument("--json", action="store_true")
    p.set_defaults(run=cmd_status)

    p = sub.add_parser("env", parents=[common], help="print the env file")
    p.set_defaults(run=cmd_env)
    return parser


def main(argv):
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except BrokenPipeError:
        return 0  # output cut short by its reader (`natlab status | head`)
    except (NatLabError, OSError) as e:
        print(f"natlab: error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
