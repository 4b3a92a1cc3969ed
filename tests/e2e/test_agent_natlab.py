#!/usr/bin/python3
"""Two whole agents in the NAT lab (tests/lab): they log in, their subnet
addresses ping each other directly; with UDP between the LANs cut they ping
through the relay node, and directly again once it is restored; SIGTERM
leaves neither interface, policy rules nor table-52 routes behind; the
node's "renew" and "close" commands and a second login of one device.

Usage: test_agent_natlab.py ZENMAR_BINARY
Needs root, ip, nft and turnserver, and ZENMAR_LAB_RELAY (the lab's relay
node); exits 77 (skipped) without root. The lab's namespaces carry this
process's pid and are removed on exit, also after a failure or a signal.

The path an agent uses is read from its own report (its debug log): the
member's "best" address is a direct one ("2|198.18.2.2:..."), or "0|" with
a "relay_node_id" when the member is reached through the relay node.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import natlab  # noqa: E402

LAB = os.path.join(HERE, "..", "..", "tools", "lab", "lab")

BINARY = None
REPORT_RE = re.compile(r"request api /report body: (\{.*\})\s*$")


def last_report(log_dir):
    """The newest report the agent posted, as a dict (None before the first)."""
    found = None
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), "rb") as f:
            for raw in f:
                m = REPORT_RE.search(raw.decode("utf-8", "replace"))
                if m:
                    found = m.group(1)
    return json.loads(found) if found else None


def path_to(log_dir, member_id):
    """("direct", best) or ("relay", node id) or (None, None) from the last report."""
    report = last_report(log_dir)
    if not report or not report.get("mesh"):
        return None, None
    entry = report["mesh"].get(str(member_id))
    if not entry or not entry.get("mesh_peer_address"):
        return None, None
    best = entry["mesh_peer_address"].get("best", "0|")
    if not best.startswith("0|"):
        return "direct", best
    if entry.get("relay_node_id"):
        return "relay", entry["relay_node_id"]
    return None, None


wait_for = natlab.wait_for


class AgentsLab(unittest.TestCase):
    """Two agents in a lab of their own; the tests are in the subclasses."""
    SYMMETRIC = False
    TAG = "ea"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zenmar-e2e-agent-")
        self.lab = natlab.NatLab(f"{self.TAG}{os.getpid()}", symmetric=self.SYMMETRIC)
        self.lab.up()
        self.addCleanup(self.lab.down)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.agents = {}
        env = self.lab.env
        for who in ("A", "B"):
            device = int(env[f"NATLAB_{who}_DEVICE"])
            self.agents[who] = (self.start_agent(who, device, who), os.path.join(self.dir, who), device)

    def start_agent(self, where, device, tag):
        """Starts an agent for `device` in namespace `where`; its log
        directory and output file are named by `tag`."""
        env = self.lab.env
        who = "A" if device == int(env["NATLAB_A_DEVICE"]) else "B"
        log_dir = os.path.join(self.dir, tag)
        os.makedirs(log_dir)
        out = open(os.path.join(self.dir, tag + ".out"), "wb")
        self.addCleanup(out.close)
        proc = self.lab.popen(where, [BINARY, "-u", env[f"NATLAB_{who}_EMAIL"], "-p", env["NATLAB_PASSWORD"],
                                      "-d", "68:a3:00:00:00:%02x" % device, "-debug", "7", "-logpath", log_dir],
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(self.kill, proc)
        return proc

    def output(self, tag):
        with open(os.path.join(self.dir, tag + ".out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def relay_command(self, name, device):
        r = subprocess.run([sys.executable, LAB, "relay-" + name, self.lab.env["NATLAB_LAB_DIR"], str(device)],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    @staticmethod
    def kill(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    def ping(self, src, dst_addr):
        r = self.lab.run(src, ["ping", "-c", "1", "-W", "1", dst_addr], timeout=10)
        return r.returncode == 0

    def addr(self, who):
        return self.lab.env[f"NATLAB_{who}_SUBNET_ADDR"].split("/")[0]

    def path(self, who, other):
        return path_to(self.agents[who][1], self.agents[other][2])

    def host_state(self, who):
        link = self.lab.run(who, ["ip", "link", "show", "zenmar"]).returncode == 0
        rules = [line for line in self.lab.run(who, ["ip", "rule"]).stdout.splitlines()
                 if re.match(r"^52[1-7]0:", line)]
        routes = self.lab.run(who, ["ip", "route", "show", "table", "52"]).stdout.strip()
        return link, rules, routes



class AgentsInNatLab(AgentsLab):
    def test_direct_relay_direct_and_clean_shutdown(self):
        _, t_first = wait_for("first ping A -> B", lambda: self.ping("A", self.addr("B")), 40)
        print(f"first ping answered {t_first:.1f} s after start", file=sys.stderr)
        _, t_direct = wait_for("A reports a direct path to B", lambda: self.path("A", "B")[0] == "direct", 30)
        self.assertTrue(self.ping("B", self.addr("A")))
        print(f"direct path in A's report {t_first + t_direct:.1f} s after start", file=sys.stderr)

        self.lab.cut_udp()
        cut = time.monotonic()
        # Pings resume once the mesh round has found the direct address dead
        # (probes time out after 5 s; rounds every 10 s).
        _, t_relay = wait_for("ping through the relay", lambda: self.ping("A", self.addr("B")), 30)
        print(f"pings answered again {t_relay:.1f} s after the cut", file=sys.stderr)
        wait_for("A reports the relay path to B", lambda: self.path("A", "B")[0] == "relay", 20)
        self.assertEqual(self.path("A", "B"), ("relay", int(self.lab.env["NATLAB_RELAY_ID"])))

        self.lab.restore_udp()
        restored = time.monotonic()
        wait_for("A reports a direct path again", lambda: self.path("A", "B")[0] == "direct", 45)
        self.assertTrue(self.ping("A", self.addr("B")))
        print(f"direct again {time.monotonic() - restored:.1f} s after the restore", file=sys.stderr)

        for who in ("A", "B"):
            self.assertEqual(self.host_state(who)[0], True)
        for who, (proc, _, _) in self.agents.items():
            proc.send_signal(signal.SIGTERM)
        for who, (proc, _, _) in self.agents.items():
            self.assertEqual(proc.wait(timeout=15), 0, who)
            out = self.output(who)
            self.assertIn("\n\nExiting...\n", out, who)
            self.assertTrue(out.rstrip().endswith("Bye~"), out)
            self.assertEqual(self.host_state(who), (False, [], ""), who)

    def test_node_commands_and_a_second_login(self):
        wait_for("first ping A -> B", lambda: self.ping("A", self.addr("B")), 40)
        a_proc, _, a_device = self.agents["A"]

        # The same device once more (from B's LAN): the relay node refuses it
        # and that agent ends with its device and address; A runs on.
        twin = self.start_agent("B", a_device, "twin")
        self.assertEqual(twin.wait(timeout=60), 0)
        a_prefix = self.lab.env["NATLAB_A_SUBNET_ADDR"]
        self.assertIn("\n68:a3:00:00:00:%02x (%s) already login\n" % (a_device, a_prefix), self.output("twin"))
        self.assertTrue(self.output("twin").rstrip().endswith("Bye~"))
        self.assertIsNone(a_proc.poll())
        self.assertTrue(self.ping("A", self.addr("B")))

        self.assertTrue(self.relay_command("renew", a_device).endswith("answered renew: ok"))

        # "close" from the node: A shuts down with the node's cause and
        # leaves nothing behind.
        self.relay_command("close", a_device)
        self.assertEqual(a_proc.wait(timeout=15), 0)
        out = self.output("A")
        self.assertIn("\n\nExiting...\n", out)
        self.assertIn("\nClosed by Server\n", out)
        self.assertEqual(self.host_state("A"), (False, [], ""))
        self.assertIsNone(self.agents["B"][0].poll())


class AgentsBehindSymmetricNats(AgentsLab):
    """Both NATs map every destination to a new port: no direct path can be
    punched, and the single link carries the traffic through the relay."""
    SYMMETRIC = True
    TAG = "es"

    def test_single_link_through_the_relay(self):
        env = self.lab.env
        self.assertEqual(env["NATLAB_LINK_MODE"], "single")
        # The lab is what it claims: two STUN servers see A at two ports.
        seen = self.lab.stun("A", [env["NATLAB_RELAY_STUN"], env["NATLAB_STUN2"]])["mapped"]
        ports = {v.rsplit(":", 1)[1] for v in seen.values() if v}
        self.assertEqual(len(ports), 2, seen)

        wait_for("first ping A -> B", lambda: self.ping("A", self.addr("B")), 60)
        relay_id = int(env["NATLAB_RELAY_ID"])
        for who, other in (("A", "B"), ("B", "A")):
            (kind, node), _ = wait_for(f"report of {who} shows the relay",
                                       lambda: (lambda p: p if p[0] == "relay" else None)(self.path(who, other)), 40)
            self.assertEqual(node, relay_id)
        answered = sum(self.ping("B", self.addr("A")) for _ in range(5))
        self.assertGreaterEqual(answered, 4)
        # Never direct: no report of either agent names a direct best address.
        for who, other in (("A", "B"), ("B", "A")):
            for name in sorted(os.listdir(self.agents[who][1])):
                with open(os.path.join(self.agents[who][1], name), "rb") as f:
                    for raw in f:
                        m = REPORT_RE.search(raw.decode("utf-8", "replace"))
                        if not m:
                            continue
                        entry = (json.loads(m.group(1)).get("mesh") or {}).get(str(self.agents[other][2])) or {}
                        best = (entry.get("mesh_peer_address") or {}).get("best", "0|")
                        self.assertTrue(best.startswith("0|"), f"{who} reported a direct path {best}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_agent_natlab.py ZENMAR_BINARY")
    BINARY = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        sys.exit(77)
    natlab.remove_labs_on_signal()
    unittest.main()
