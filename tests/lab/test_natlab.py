#!/usr/bin/python3
"""Tests of the NAT lab (natlab.py): two labs side by side, one with
port-preserving NATs and one with address-and-port-dependent ones, checked
with real traffic from the agent namespaces; then tear-down, also of labs
that failed or were only half built. Needs root."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import natlab  # noqa: E402

PID = os.getpid()


def curl_status(lab, who, url, ca=True):
    argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"]
    if ca:
        argv += ["--cacert", lab.env["NATLAB_CA"]]
    proc = lab.run(who, argv + [url])
    return proc.stdout.strip() or proc.stderr.strip()


def host_of(addr):
    return addr.rpartition(":")[0]


def port_of(addr):
    return int(addr.rpartition(":")[2])


class NatLabTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plain = natlab.NatLab(f"nl{PID}p")
        cls.addClassCleanup(cls.plain.down)
        cls.plain.up()
        cls.sym = natlab.NatLab(f"nl{PID}s", symmetric=True, link_mode="", two_accounts=True)
        cls.addClassCleanup(cls.sym.down)
        cls.sym.up()

    def test_env_file_describes_the_lab(self):
        env = natlab.read_env_file(self.plain.env_path)
        self.assertEqual(env["NATLAB_NS_A"], f"nl{PID}p-a")
        self.assertEqual((env["NATLAB_A_EMAIL"], env["NATLAB_B_EMAIL"]), ("a@natlab.test", "a@natlab.test"))
        self.assertNotEqual(env["NATLAB_A_DEVICE"], env["NATLAB_B_DEVICE"])
        self.assertEqual(env["NATLAB_LINK_MODE"], "single")
        sym = natlab.read_env_file(self.sym.env_path)
        self.assertEqual((sym["NATLAB_A_EMAIL"], sym["NATLAB_B_EMAIL"]), ("a@natlab.test", "b@natlab.test"))
        self.assertEqual((sym["NATLAB_NAT"], sym["NATLAB_LINK_MODE"]), ("symmetric", ""))
        # The lab's state holds what the env file says: the relay node record
        # with the public address both LANs reach, the two devices.
        shown = json.loads(subprocess.run([natlab.LAB, "show", env["NATLAB_LAB_DIR"]], stdout=subprocess.PIPE,
                                          text=True, check=True).stdout)
        self.assertEqual([(n["id"], n["public_ipv4"], n["http_port"], n["https_port"], n["stun_port"])
                          for n in shown["nodes"]],
                         [(int(env["NATLAB_RELAY_ID"]), "198.18.0.1", 80, 443, 3478)])
        self.assertEqual(sorted(str(d["id"]) for d in shown["devices"]),
                         sorted([env["NATLAB_A_DEVICE"], env["NATLAB_B_DEVICE"]]))

    def test_agents_reach_control_service_and_relay_node(self):
        for lab in (self.plain, self.sym):
            for who in ("A", "B"):
                with self.subTest(lab=lab.name, who=who):
                    env = lab.env
                    proc = lab.run(who, ["curl", "-sS", "--max-time", "5", "--cacert", env["NATLAB_CA"],
                                         env["NATLAB_CONTROL_URL"] + "/check_update?arch=x86_64&os=linux&version=0"])
                    self.assertEqual(json.loads(proc.stdout)["errno"], 0, proc.stderr)
                    # The node refuses an upgrade without a token: it was
                    # reached, over TCP and over TLS with the lab's CA.
                    for url in (f"http://{env['NATLAB_RELAY_HTTP']}/connection?method=connect",
                                f"https://{env['NATLAB_RELAY_HTTPS']}/connection?method=connect"):
                        self.assertEqual(curl_status(lab, who, url), "401", url)

    def test_stun_sees_the_nat_public_address(self):
        cases = [  # (lab, same mapped port at both servers)
            (self.plain, True),
            (self.sym, False),
        ]
        for lab, same_port in cases:
            env = lab.env
            servers = [env["NATLAB_RELAY_STUN"], env["NATLAB_STUN2"]]
            for who in ("A", "B"):
                with self.subTest(lab=lab.name, who=who):
                    seen = lab.stun(who, servers, bind=40000)
                    mapped = [seen["mapped"][s] for s in servers]
                    self.assertNotIn(None, mapped, seen)
                    self.assertEqual({host_of(m) for m in mapped}, {env[f"NATLAB_{who}_PUBLIC"]})
                    self.assertNotEqual(env[f"NATLAB_{who}_PUBLIC"], env[f"NATLAB_{who}_ADDR"])
                    ports = {port_of(m) for m in mapped}
                    if same_port:
                        self.assertEqual(ports, {40000})
                    else:
                        self.assertEqual(len(ports), 2, seen)

    def punch(self, lab, a_peer, b_peer, a_port, b_port, timeout=3):
        """Both sides send to each other at once; returns what A and B saw
        (the source of the first datagram) or None."""
        b = lab.popen("B", [natlab.PYTHON, natlab.NETTOOL, "punch", "--bind", str(b_port), "--peer", b_peer,
                            "--timeout", str(timeout)], stdout=subprocess.PIPE, text=True)
        a = lab.nettool("A", "punch", "--bind", a_port, "--peer", a_peer, "--timeout", timeout)
        b_out, _ = b.communicate(timeout=timeout + 10)
        return (a.stdout.strip() if a.returncode == 0 else None,
                b_out.strip() if b.returncode == 0 else None)

    def test_unsolicited_udp_is_dropped_hole_punching_passes_and_cut_udp_blocks_it(self):
        lab, env = self.plain, self.plain.env
        a_pub, b_pub = env["NATLAB_A_PUBLIC"], env["NATLAB_B_PUBLIC"]

        # Nothing in B's LAN has sent anything: B's NAT drops A's datagrams.
        recv = lab.popen("B", [natlab.PYTHON, natlab.NETTOOL, "recv", "--bind", "41000", "--timeout", "1.5"],
                         stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        self.assertEqual(lab.nettool("A", "send", "--bind", "41001", "--count", "10", f"{b_pub}:41000").returncode, 0)
        out, _ = recv.communicate(timeout=10)
        self.assertEqual((recv.returncode, out), (1, ""))

        # Both send to the other's mapping (port-preserving NATs: the source
        # port) and each sees the other NAT's public address.
        self.assertEqual(self.punch(lab, f"{b_pub}:41000", f"{a_pub}:41001", 41001, 41000),
                         (f"{b_pub}:41000", f"{a_pub}:41001"))

        lab.cut_udp()
        self.addCleanup(lab.restore_udp)
        self.assertTrue(lab.udp_cut())
        self.assertEqual(self.punch(lab, f"{b_pub}:41000", f"{a_pub}:41001", 41001, 41000), (None, None))
        # Only traffic between the LANs is cut: the relay node still answers
        # over TCP and its STUN port over UDP.
        self.assertEqual(curl_status(lab, "A", f"http://{env['NATLAB_RELAY_HTTP']}/connection?method=relay"), "401")
        self.assertIsNotNone(lab.stun("B", [env["NATLAB_RELAY_STUN"]])["mapped"][env["NATLAB_RELAY_STUN"]])

        lab.restore_udp()
        self.assertFalse(lab.udp_cut())
        self.assertEqual(self.punch(lab, f"{b_pub}:41000", f"{a_pub}:41001", 41001, 41000),
                         (f"{b_pub}:41000", f"{a_pub}:41001"))

    def test_mapping_learnt_by_stun_serves_for_a_punch_only_without_symmetric_nat(self):
        for lab, works in ((self.plain, True), (self.sym, False)):
            with self.subTest(lab=lab.name):
                server = lab.env["NATLAB_RELAY_STUN"]
                a_map = lab.stun("A", [server], bind=42000)["mapped"][server]
                b_map = lab.stun("B", [server], bind=42001)["mapped"][server]
                a_saw, b_saw = self.punch(lab, b_map, a_map, 42000, 42001)
                if works:
                    self.assertEqual((a_saw, b_saw), (b_map, a_map))
                else:
                    self.assertEqual((a_saw, b_saw), (None, None))


class TwoRelayNodesTest(unittest.TestCase):
    """relays=2: a second node record and node; killing, blackholing and
    restarting a node; loss between a LAN and the nodes; silent members."""

    @classmethod
    def setUpClass(cls):
        cls.lab = natlab.NatLab(f"nl{PID}r", symmetric=True, link_mode="", relays=2)
        cls.addClassCleanup(cls.lab.down)
        cls.lab.up()

    def node_answers(self, who, n):
        # 401: the node was reached and refused the upgrade without a token.
        return curl_status(self.lab, who, f"http://{self.lab.env[f'NATLAB_RELAY{n}_ADDR']}/connection?method=relay") == "401"

    def control_answers(self, who):
        env = self.lab.env
        proc = self.lab.run(who, ["curl", "-sS", "--max-time", "3", "--cacert", env["NATLAB_CA"],
                                  env["NATLAB_CONTROL_URL"] + "/check_update?arch=x86_64&os=linux&version=0"])
        return proc.returncode == 0 and json.loads(proc.stdout)["errno"] == 0

    def test_two_node_records_and_two_nodes(self):
        env = self.lab.env
        shown = json.loads(subprocess.run([natlab.LAB, "show", env["NATLAB_LAB_DIR"]], stdout=subprocess.PIPE,
                                          text=True, check=True).stdout)
        self.assertEqual([(n["id"], n["public_ipv4"], n["http_port"]) for n in shown["nodes"]],
                         [(int(env["NATLAB_RELAY1_ID"]), "198.18.0.1", 80), (int(env["NATLAB_RELAY2_ID"]), "198.18.0.3", 80)])
        self.assertEqual(env["NATLAB_RELAY_ID"], env["NATLAB_RELAY1_ID"])
        for who in ("A", "B"):
            for n in (1, 2):
                self.assertTrue(self.node_answers(who, n), (who, n))
        # The second node's TLS port has a certificate valid for its address.
        self.assertEqual(curl_status(self.lab, "B", "https://198.18.0.3/connection?method=relay"), "401")
        # Each node has its own admin socket.
        for n in (1, 2):
            out = subprocess.run([natlab.LAB, "relay-status", env[f"NATLAB_RELAY{n}_DIR"], "--json"],
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
            self.assertEqual(json.loads(out)["node_id"], int(env[f"NATLAB_RELAY{n}_ID"]))

    def test_kill_blackhole_and_start_again(self):
        lab = self.lab
        self.addCleanup(lambda: [lab.start_relay(n) for n in (1, 2) if lab.relay_state(n) != "running"])
        cases = [  # (node, blackhole, state while away)
            (2, False, "stopped"),
            (2, True, "blackholed"),
            (1, False, "stopped"),   # shares its address with the control service
            (1, True, "blackholed"),
        ]
        for n, blackhole, state in cases:
            other = 3 - n
            with self.subTest(node=n, blackhole=blackhole):
                lab.kill_relay(n, blackhole=blackhole)
                self.assertEqual(lab.relay_state(n), state)
                self.assertFalse(self.node_answers("A", n))
                self.assertTrue(self.node_answers("A", other))
                self.assertTrue(self.control_answers("B"))
                lab.start_relay(n)
                self.assertEqual(lab.relay_state(n), "running")
                self.assertTrue(self.node_answers("A", n))

    def ping_received(self, who, addr, count=200):
        out = self.lab.run(who, ["ping", "-n", "-q", "-c", str(count), "-i", "0.005", "-W", "1", addr],
                           timeout=60).stdout
        return int(re.search(r"(\d+) received", out).group(1)) / count

    def test_loss_between_a_lan_and_the_relay_nodes(self):
        lab = self.lab
        self.addCleanup(lab.set_loss, "A", 0)
        lab.set_loss("A", 30)
        self.assertEqual(lab.loss("A")[0], 30)
        # Both directions: a ping and its answer each pass with 0.7, 0.49 together.
        for addr in ("198.18.0.1", "198.18.0.3"):
            got = self.ping_received("A", addr)
            self.assertTrue(0.3 <= got <= 0.7, (addr, got))
        self.assertGreater(lab.loss("A")[1], 0)
        # Not B's path to the nodes, nor A's to anything else.
        self.assertEqual(self.ping_received("B", "198.18.0.1"), 1.0)
        self.assertEqual(self.ping_received("A", "198.18.0.2"), 1.0)
        lab.set_loss("A", 0)
        self.assertEqual(lab.loss("A"), (0, 0))
        self.assertEqual(self.ping_received("A", "198.18.0.3"), 1.0)

    def test_silent_members_stay_listed_online(self):
        lab = self.lab
        ids = lab.add_silent_members(3)
        self.assertEqual(len(ids), 3)
        db = os.path.join(lab.env["NATLAB_LAB_DIR"], "lab.db")

        def report_times():
            con = sqlite3.connect(db, timeout=10)
            try:
                return {r[0]: r[1] for r in con.execute("SELECT device_id, at FROM reports")}
            finally:
                con.close()
        first = report_times()
        self.assertTrue(all(i in first for i in ids), first)
        time.sleep(11)  # one refresh
        later = report_times()
        self.assertTrue(all(later[i] > first[i] for i in ids), (first, later))


def leftovers(name):
    """Namespaces, host links and host nftables tables carrying the lab's name."""
    found = []
    netns = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True, check=True).stdout
    found += [line.split()[0] for line in netns.splitlines() if line.startswith(name + "-")]
    links = subprocess.run(["ip", "-o", "link", "show"], stdout=subprocess.PIPE, text=True, check=True).stdout
    found += [line for line in links.splitlines() if name in line or "nat-a" in line.split(":")[1]]
    tables = subprocess.run(["nft", "list", "tables"], stdout=subprocess.PIPE, text=True, check=True).stdout
    found += [line for line in tables.splitlines() if "natlab" in line]
    return found


class TearDownTest(unittest.TestCase):
    def test_down_removes_everything_and_is_idempotent(self):
        lab = natlab.NatLab(f"nl{PID}d")
        self.addCleanup(lab.down)
        lab.up()
        stray = lab.popen("A", ["sleep", "600"])  # something a test left running in an agent namespace
        self.assertTrue(lab.status()["up"])
        self.assertNotEqual(leftovers(lab.name), [])
        lab.down()
        self.assertEqual(stray.wait(5), -signal.SIGTERM)
        self.assertEqual(leftovers(lab.name), [])
        self.assertFalse(os.path.exists(lab.dir))
        lab.down()  # nothing left to remove: still fine
        self.assertFalse(lab.status()["up"])

    def test_down_after_a_partial_up(self):
        lab = natlab.NatLab(f"nl{PID}h")
        self.addCleanup(lab.down)
        # Half a lab, as a crash during `up` leaves it.
        for role in ("pub", "nat-a"):
            subprocess.run(["ip", "netns", "add", lab.ns(role)], check=True)
        subprocess.run(["ip", "-n", lab.ns("pub"), "link", "add", "nat-a", "type", "veth", "peer", "name", "wan",
                        "netns", lab.ns("nat-a")], check=True)
        lab.down()
        self.assertEqual(leftovers(lab.name), [])

    def test_failed_up_removes_what_it_built(self):
        lab = natlab.NatLab(f"nl{PID}f")
        self.addCleanup(lab.down)
        old = os.environ.get("ZENMAR_LAB_RELAY")
        os.environ["ZENMAR_LAB_RELAY"] = "/bin/false"  # the relay node exits at once
        try:
            with self.assertRaisesRegex(natlab.NatLabError, "exited"):
                lab.up()
        finally:
            if old is None:
                del os.environ["ZENMAR_LAB_RELAY"]
            else:
                os.environ["ZENMAR_LAB_RELAY"] = old
        self.assertEqual(leftovers(lab.name), [])
        self.assertFalse(os.path.exists(lab.dir))


if __name__ == "__main__":
    # A CTest timeout or Ctrl+C still removes the labs.
    natlab.remove_labs_on_signal()
    unittest.main(verbosity=2)
