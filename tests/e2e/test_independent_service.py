#!/usr/bin/python3
"""Two whole agents against a second, independent control service and relay
node (tests/e2e/independent/service.py) in the NAT lab's network
(tests/lab/natlab.py builds the namespaces and NATs; its own services are
replaced by the independent one). Every id (devices, subnet, relay node) is
above 2^53, the subnet's and the node's even above 2^63.

Checked, each against the documented form:
- the control requests: check_update's query, the login's form bodies and
  headers, X-Version on every request; every report's keys in their
  declared order, ids exact, and the report cadence (one every 10 to 11 s,
  a little slack for a loaded machine);
- every upgrade request to the relay node, byte for byte (a mismatch fails
  with a diff), the same session on every connection of an agent;
- bridge frames, the reply to an unlisted command, "renew" (answered
  "ok", a report at once), a file pipe whose upgrade echoes the rule,
  signaling forwarding with 64-bit ids, relay frames (addresses, probe
  sender ids), STUN binding requests;
- the agents' subnet addresses ping each other directly, and through the
  relay node once UDP between the LANs is cut: with the single link and
  device ids above 2^53 (a member address carries only 32 bits of the id,
  so the agent must find relayed members by their whole hardware address,
  see test_2_relayed_wireguard), and with the multi link and device ids
  below 2^32.

Usage: test_independent_service.py ZENMAR_BINARY
Needs root, ip, nft and openssl; exits 77 (skipped) without root. The
namespaces carry this process's pid and are removed on exit, also after a
failure or a signal.
"""
import difflib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
sys.dont_write_bytecode = True
import natlab  # noqa: E402

SERVICE = os.path.join(HERE, "independent", "service.py")
PYTHON = "/usr/bin/python3"
BINARY = None
VERSION = "0.1.40"

# Ids above 2^53 (not exact in a double). The member address carries bits
# 0..47 of a device id (bits 32..47 merged into the 68:a3 prefix), so the
# device ids keep bits 32..47 clear and differ in their low 32 bits.
DEVICE_A = 0x00F1_0000_2A00_0A11      # 67835470091913745
DEVICE_B = 0x0BEE_0000_2A00_0B23      # 859624579578989347
SUBNET_ID = (1 << 63) + 12345         # above 2^63: unsigned only
NODE_ID = (1 << 64) - 59              # the largest prime below 2^64
USER_A = "a@independent.test"
PASS_A = "p w&=+\u00e9/%"             # needs every kind of form escaping
TOKEN_B = "tok-b-" + "5" * 26
ADDR = {"A": "10.78.0.1", "B": "10.78.0.2"}


def mac_text(peer_id):
    b = [((peer_id >> 40) & 0xFF) | 0x68, ((peer_id >> 32) & 0xFF) | 0xA3] + \
        list((peer_id & 0xFFFFFFFF).to_bytes(4, "big"))
    return ":".join("%02x" % x for x in b)


class IndependentLab(natlab.NatLab):
    """The NAT lab's namespaces and NATs with the independent service on
    the public segment (control, relay node and STUN at 198.18.0.1)."""

    def __init__(self, name, link_mode, devices, pipe_rule="", renew=False):
        super().__init__(name, link_mode=link_mode)
        self.renew = renew
        self.devices = devices
        self.pipe_rule = pipe_rule
        self.events_path = os.path.join(self.dir, "events.jsonl")
        self.config_path = os.path.join(self.dir, "config.json")

    def _build_lab_state(self):
        d = self.dir
        ca, cakey = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
        crt, key, csr = os.path.join(d, "server.pem"), os.path.join(d, "server.key"), os.path.join(d, "server.csr")
        ext = os.path.join(d, "server.ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=IP:{natlab.RELAY_ADDR}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        natlab._run(["openssl", "req", "-x509", *ec, "-keyout", cakey, "-out", ca, "-days", "2",
                     "-subj", "/CN=independent test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign"])
        natlab._run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", f"/CN={natlab.RELAY_ADDR}"])
        natlab._run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", cakey, "-CAcreateserial",
                     "-out", crt, "-days", "2", "-extfile", ext])
        node = {"id": NODE_ID, "http_port": natlab.RELAY_HTTP_PORT, "https_port": natlab.RELAY_HTTPS_PORT,
                "stun_port": natlab.STUN_PORT, "public_ipv4": natlab.RELAY_ADDR, "public_ipv6": "",
                "host": natlab.RELAY_ADDR}
        subnet = {"id": SUBNET_ID, "name": "independent", "cidr": "10.78.0.0/24", "nodes": [NODE_ID],
                  "nodes_bak": [], "rate_limit_up": 0, "rate_limit_down": 0, "max_conn_num": 10,
                  "user_cash": 3.5, "flow_quota": 1 << 30, "link_mode": self.link_mode, "ver": 7}
        cfg = {"control": f"{natlab.RELAY_ADDR}:{natlab.CONTROL_PORT}", "cert": crt, "key": key,
               "relay": f"{natlab.RELAY_ADDR}:{natlab.RELAY_HTTP_PORT}",
               "stun": f"{natlab.RELAY_ADDR}:{natlab.STUN_PORT}", "version": VERSION,
               "accounts": [{"username": USER_A, "password": PASS_A, "devices": [self.devices["A"]]},
                            {"username": "b@independent.test", "password": "unused", "devices": [self.devices["B"]]}],
               "devices": [{"id": self.devices["A"], "name": "agent-a", "ipv4": ADDR["A"] + "/24", "ipv6": "fd78::1/120",
                            "token": "tok-a-" + os.urandom(12).hex()},
                           {"id": self.devices["B"], "name": "agent-b", "ipv4": ADDR["B"] + "/24", "ipv6": "fd78::2/120",
                            "token": TOKEN_B}],
               "subnet": subnet, "node": node,
               "pipe_rule": self.pipe_rule, "pipe_to": [self.devices["A"]] if self.pipe_rule else [],
               "renew_to": list(self.devices.values()) if self.renew else []}
        with open(self.config_path, "w") as f:
            json.dump(cfg, f)
        return {"ca": ca}

    def _start_services(self):
        proc = self._spawn("pub", [PYTHON, SERVICE, self.config_path, self.events_path], "service.log")
        self._wait_for("the independent service", lambda: any(e["kind"] == "ready" for e in self.events()), [proc])

    def _write_env(self, accounts):
        values = {"NATLAB_NAME": self.name, "NATLAB_DIR": self.dir,
                  "NATLAB_CONTROL_URL": f"https://{natlab.RELAY_ADDR}:{natlab.CONTROL_PORT}/api/peer",
                  "NATLAB_CA": accounts["ca"]}
        with open(self.env_path, "w") as f:
            for k, v in values.items():
                f.write(f"{k}={v}\n")
        self._env = values

    def logs(self, lines=20):
        out = {}
        path = os.path.join(self.dir, "service.log")
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                out["service.log"] = f.read().splitlines()[-lines:]
        return out

    def events(self, kind=None):
        out = []
        try:
            with open(self.events_path) as f:
                for line in f:
                    if line.endswith("\n"):
                        e = json.loads(line)
                        if kind is None or e["kind"] == kind:
                            out.append(e)
        except FileNotFoundError:
            pass
        return out


wait_for = natlab.wait_for


class IndependentServiceLab(unittest.TestCase):
    """Two agents against the independent service, shared by the test
    methods of a class (they run in name order)."""
    LINK_MODE = "single"
    DEVICES = {"A": DEVICE_A, "B": DEVICE_B}
    CUT_FIRST = False
    TAG = "gi"
    PIPE_RULE = ""   # a forward rule the node sends to A as "pipe" once A is connected
    RENEW = False    # the node sends "renew" to both agents 3 s after they connected

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zenmar-e2e-independent-")
        cls.lab = IndependentLab(f"{cls.TAG}{os.getpid()}", cls.LINK_MODE, cls.DEVICES, cls.PIPE_RULE, cls.RENEW)
        cls.procs = {}
        cls.outs = []
        try:
            cls.lab.up()
            if cls.CUT_FIRST:
                cls.lab.cut_udp()
            cls.start("A", ["-u", USER_A, "-p", PASS_A, "-d", mac_text(cls.DEVICES["A"])])
            cls.start("B", ["-t", TOKEN_B])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs.values():
            if p.poll() is None:
                p.kill()
                p.wait()
        for f in cls.outs:
            f.close()
        cls.lab.down()
        shutil.rmtree(cls.dir, True)

    @classmethod
    def start(cls, who, argv):
        log_dir = os.path.join(cls.dir, who)
        os.makedirs(log_dir)
        out = open(os.path.join(cls.dir, who + ".out"), "wb")
        cls.outs.append(out)
        cls.procs[who] = cls.lab.popen(who, [BINARY, *argv, "-debug", "7", "-logpath", log_dir],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def output(self, who):
        with open(os.path.join(self.dir, who + ".out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def ping(self, src, dst):
        return self.lab.run(src, ["ping", "-c", "1", "-W", "1", ADDR[dst]], timeout=10).returncode == 0

    def reports(self, device):
        return [e for e in self.lab.events("report") if e["device"] == device]

    def path(self, device, other):
        """("direct", best) / ("relay", node id) / None from the newest report."""
        reps = self.reports(device)
        if not reps:
            return None
        entry = (json.loads(reps[-1]["body"]).get("mesh") or {}).get(str(other)) or {}
        best = (entry.get("mesh_peer_address") or {}).get("best", "0|")
        if not best.startswith("0|"):
            return ("direct", best)
        if entry.get("relay_node_id"):
            return ("relay", entry["relay_node_id"])
        return None

    def relayed(self, src, dst, what):
        """Frames of kind `what` ("wg", "probe", "other") the node relayed
        from src to dst so far (its counters, written every 2 s)."""
        total = 0
        for e in self.lab.events("relay"):
            for s, d, k, n, _ in e.get("counts", []):
                if (s, d, k) == (src, dst, what):
                    total = n
        return total

    def alive(self):
        for who, p in self.procs.items():
            self.assertIsNone(p.poll(), f"agent {who} ended:\n{self.output(who)[-2000:]}")

    def shutdown(self):
        for p in self.procs.values():
            p.send_signal(signal.SIGTERM)
        for who, p in self.procs.items():
            self.assertEqual(p.wait(timeout=15), 0, who)
            self.assertTrue(self.output(who).rstrip().endswith("Bye~"), self.output(who)[-500:])


    # --- checks over the recorded events -------------------------------------------------

    def check_control_requests(self):
        http = self.lab.events("http")
        checks = [e for e in http if e["target"].startswith("/api/peer/check_update?")]
        self.assertGreaterEqual(len(checks), 2, "one version check per agent")
        for e in checks:
            q = e["target"].split("?", 1)[1]
            self.assertRegex(q, r"^arch=[a-z0-9_]+&os=linux&version=" + VERSION.replace(".", r"\.") + "$")
        code = [e for e in http if e["target"] == "/api/peer/code"]
        token = [e for e in http if e["target"] == "/api/peer/token"]
        self.assertEqual((len(code), len(token)), (1, 1), "one login (A's; B came with a token)")
        want_code = "password=%s&username=%s" % (urllib.parse.quote_plus(PASS_A, safe=""),
                                                 urllib.parse.quote_plus(USER_A, safe=""))
        self.assertEqual(code[0]["body"], want_code)
        want_token = "name=%s&peer_id=%d" % (urllib.parse.quote_plus(socket.gethostname(), safe=""),
                                            self.DEVICES["A"] & 0xFFFFFFFF)
        self.assertEqual(token[0]["body"], want_token)
        self.assertEqual([e["code_known"] for e in self.lab.events("token")], [True],
                         "the token request carries the code as Authorization")
        for e in checks + code + token:
            h = {k.lower(): v for k, v in e["headers"]}
            self.assertEqual(h.get("x-version"), VERSION, e["target"])
            if e["method"] == "POST":
                self.assertEqual(h.get("content-type"), "application/x-www-form-urlencoded", e["target"])
            if e["target"] != "/api/peer/token":
                self.assertNotIn("authorization", h, e["target"])
        unknown = [e for e in http if e.get("answer")]
        self.assertEqual(unknown, [], "requests with an unknown token")

    def check_reports(self):
        a, b = self.DEVICES["A"], self.DEVICES["B"]
        for dev in (a, b):
            reps = self.reports(dev)
            problems = [p for r in reps for p in r["problems"]]
            self.assertEqual(problems, [], f"report keys of {dev}")
            # The first profile sets renew (the own record changed), so the
            # first two reports come back to back; from then on one every
            # 10 to 11 s (a report is due once more than 10 s have passed,
            # passes run once a second). 1 s slack for a loaded machine.
            times = [r["t"] for r in reps]
            gaps = [round(b - a, 2) for a, b in zip(times[1:], times[2:])]
            print(f"report gaps of {dev}: {gaps}", file=sys.stderr)
            self.assertGreaterEqual(len(gaps), 3)
            self.assertTrue(all(10.0 <= g <= 12.0 for g in gaps), f"report gaps {gaps}")
            last = json.loads(reps[-1]["body"])
            other = b if dev == a else a
            self.assertEqual(list(last["mesh"]), [str(other)])
            self.assertEqual(last["mesh"][str(other)]["peer"]["id"], other)
            self.assertEqual(list(last["nodes"]), [str(NODE_ID)])

    def check_upgrades(self):
        ups = self.lab.events("upgrade")
        for who, dev in self.DEVICES.items():
            methods = {e["method"] for e in ups if e["device"] == dev}
            want = {"connect", "relay", "pipe"} if self.PIPE_RULE and who == "A" else {"connect", "relay"}
            self.assertEqual(methods, want, f"upgrade methods of {dev}")
        for e in ups:
            if not e["match"]:
                diff = "\n".join(difflib.unified_diff(
                    [repr(x) for x in e["expected"].splitlines(True)], [repr(x) for x in e["raw"].splitlines(True)],
                    "documented", "sent by the agent", lineterm=""))
                self.fail(f"upgrade {e['method']} of {e['device']} differs from the documented bytes:\n{diff}")
            self.assertTrue(e["session_consistent"], e)
            self.assertRegex(e["session"], r"^\d+$")

    def check_node_channels(self):
        self.assertEqual([e["problem"] for e in self.lab.events("bridge")], [])
        greet = {e["device"]: e["reply"] for e in self.lab.events("greeting")}
        a, b = self.DEVICES["A"], self.DEVICES["B"]
        self.assertEqual(greet, {a: "r$hello:", b: "r$hello:"}, "reply to an unlisted command")
        sig = self.lab.events("signaling")
        self.assertEqual([p for e in sig for p in e.get("problems", [])], [])
        answered = {(e["src"], e["dst"]) for e in sig if e.get("result") == "r"}
        self.assertEqual(answered, {(a, b), (b, a)}, "offers answered both ways")
        # The first offer of whichever agent came first may find the other
        # not yet connected; the node answers "peer not found".
        self.assertTrue(all(e["result"] in ("r", "peer not found") for e in sig), sig)
        self.assertTrue(all(e.get("known", True) for e in sig), "offers to ids the node does not know")
        stun = self.lab.events("stun")
        self.assertGreaterEqual(len({e["source"].split(":")[0] for e in stun}), 2, "STUN from both NATs")
        self.assertEqual([p for e in stun for p in e["problems"]], [])



class IdsAbove2p53(IndependentServiceLab):
    """Device ids above 2^53, subnet and node ids above 2^63; the subnet's
    link mode "single". The node also asks A for a file pipe: the pipe
    upgrade echoes the rule (ids above 2^53 in it) byte for byte."""
    PIPE_RULE = json.dumps({"from": DEVICE_B, "to": DEVICE_A, "src": "tcp://10.78.0.2:40000",
                            "dst": "file:///tmp", "options": {"note": "independent"}}, separators=(",", ":"))

    def test_1_direct_path_reports_and_channels(self):
        a, b = self.DEVICES["A"], self.DEVICES["B"]
        t0 = time.monotonic()
        _, t = wait_for("first ping A -> B", lambda: self.alive() or self.ping("A", "B"), 40)
        print(f"first ping answered {t:.1f} s after start", file=sys.stderr)
        wait_for("A's report shows a direct path to B",
                 lambda: self.alive() or (self.path(a, b) or ("",))[0] == "direct", 30)
        wait_for("B's report shows a direct path to A",
                 lambda: self.alive() or (self.path(b, a) or ("",))[0] == "direct", 30)
        self.assertTrue(self.ping("B", "A"))
        print(f"direct in both reports {time.monotonic() - t0:.1f} s after start", file=sys.stderr)
        wait_for("five reports per agent", lambda: self.alive() or all(len(self.reports(d)) >= 5 for d in (a, b)), 45)
        self.check_control_requests()
        self.check_reports()
        pipe = self.lab.events("pipe")
        self.assertEqual(len(pipe), 1, pipe)
        self.assertEqual(pipe[0]["reply"], "r$pipe:", "a pipe the agent serves itself (files)")
        self.check_upgrades()
        self.check_node_channels()

    def test_2_relayed_wireguard(self):
        """A member address carries bits 0..31 of the id only (bits 32..47
        merged into 68:a3): reading the id back from it made a member whose
        id is above 2^32 "peer not found" for the link ("mw: peer not found"
        on sending, "src peer not found" on receiving), so WireGuard never
        went through the relay node. The agent now finds relayed members by
        their whole hardware address."""
        a, b = self.DEVICES["A"], self.DEVICES["B"]
        self.lab.cut_udp()
        before = self.relayed(a, b, "wg")
        wait_for("ping A -> B through the relay node", lambda: self.alive() or self.ping("A", "B"), 30)
        time.sleep(2.5)
        self.assertGreater(self.relayed(a, b, "wg"), before)

    def test_3_relay_probes_and_shutdown(self):
        a, b = self.DEVICES["A"], self.DEVICES["B"]
        self.lab.cut_udp()  # (again, when test 2 did not run)
        # Without a direct path the mesh probes the member through the node.
        wait_for("relay probes both ways", lambda: self.alive() or (
            self.relayed(a, b, "probe") > 0 and self.relayed(b, a, "probe") > 0), 30)
        self.assertEqual([e["problem"] for e in self.lab.events("bridge")], [])
        self.shutdown()


class RelayedMultiLink(IndependentServiceLab):
    """UDP between the LANs cut before the agents start, the subnet's link
    mode empty (the multi link: KCP segments in relay frames). Device ids
    below 2^32, so that their member addresses name them; subnet and node
    ids still above 2^63. The node sends "renew" to both: each answers "ok"
    and reports at once."""
    LINK_MODE = ""
    RENEW = True
    DEVICES = {"A": 0x7A00_0A11, "B": 0x7A00_0B23}
    CUT_FIRST = True
    TAG = "gr"

    def test_relayed_both_ways(self):
        a, b = self.DEVICES["A"], self.DEVICES["B"]
        _, t = wait_for("first ping A -> B through the relay node", lambda: self.alive() or self.ping("A", "B"), 60)
        print(f"first relayed ping answered {t:.1f} s after start", file=sys.stderr)
        self.assertTrue(self.ping("B", "A"))
        time.sleep(2.5)
        for src, dst in ((a, b), (b, a)):
            frames = sum(self.relayed(src, dst, k) for k in ("wg", "other"))
            self.assertGreater(frames, 0, f"frames relayed {src} -> {dst}")
            wait_for(f"report of {src} shows the relay node",
                     lambda: self.alive() or self.path(src, dst) == ("relay", NODE_ID), 30)
        self.check_upgrades()
        self.check_node_channels()
        renew, _ = wait_for("renew answered by both", lambda: (lambda r: r if len(r) == 2 else None)(
            self.lab.events("renew")), 20)
        time.sleep(2.5)
        self.assertEqual({e["device"]: e["reply"] for e in renew}, {a: "r$renew:ok", b: "r$renew:ok"})
        for e in renew:
            after = [r["t"] - e["t"] for r in self.reports(e["device"]) if r["t"] > e["t"] - 0.5]
            self.assertTrue(after and after[0] < 2.5, f"report after renew of {e['device']}: {after[:3]}")
        self.shutdown()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_independent_service.py ZENMAR_BINARY")
    BINARY = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        sys.exit(77)
    natlab.remove_labs_on_signal()
    unittest.main()
