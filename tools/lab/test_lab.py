#!/usr/bin/python3
"""Tests of the lab: runs `lab control` on a free loopback port in a scratch
directory and drives the control API over HTTPS, trusting only the lab's CA."""

import concurrent.futures
import ctypes
import hashlib
import ipaddress
import json
import os
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.realpath(__file__))
LAB = os.path.join(HERE, "lab")
U64_MAX = (1 << 64) - 1
NODE_BIG_ID = (1 << 53) + 1  # not representable as a double


def lab(*args, check=True):
    proc = subprocess.run([LAB, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    if check and proc.returncode != 0:
        raise AssertionError(f"lab {' '.join(args)} failed: {proc.stderr}")
    return proc


def _die_with_parent():
    # Should the test runner itself be killed (a CTest timeout), the control
    # service must not outlive it.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start_control(directory, stderr_path):
    """Starts `lab control` on port 0; returns (process, base URL)."""
    addr_file = os.path.join(directory, "control.addr")
    with open(stderr_path, "w") as err:
        proc = subprocess.Popen([LAB, "control", directory, "--listen", "127.0.0.1:0"],
                                stdout=subprocess.PIPE, stderr=err, text=True, preexec_fn=_die_with_parent)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"lab control exited with {proc.returncode}: {open(stderr_path).read()}")
        try:
            with open(addr_file) as f:
                addr = f.read()
            if addr.endswith("\n"):
                return proc, f"https://{addr.strip()}/api/peer"
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    stop_control(proc)
    raise AssertionError("lab control did not write control.addr")


def stop_control(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.stdout:
        proc.stdout.close()
    return proc.returncode


class Api:
    def __init__(self, base, cafile):
        self.base = base
        self.tls = ssl.create_default_context(cafile=cafile)

    def call(self, method, path, body=None, headers=None):
        """Returns (HTTP status, decoded envelope, raw body text)."""
        req = urllib.request.Request(self.base + path, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, context=self.tls, timeout=10) as resp:
                status, raw = resp.status, resp.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read().decode("utf-8")
        return status, json.loads(raw), raw

    def form(self, path, fields, auth=None):
        headers = {"Content-Type": "application/x-www-form-urlencoded", "X-Version": "0.1.40"}
        if auth is not None:
            headers["Authorization"] = auth
        return self.call("POST", path, urllib.parse.urlencode(sorted(fields.items())).encode(), headers)

    def code(self, username, password):
        return self.form("/code", {"username": username, "password": password})

    def login(self, username, password, peer_id=0, name="host"):
        status, env, _ = self.code(username, password)
        assert env["errno"] == 0, env
        status, env, _ = self.form("/token", {"peer_id": str(peer_id), "name": name}, auth=env["data"]["code"])
        assert env["errno"] == 0, env
        return env["data"]["token"]

    def report(self, token, body=b'{"public_key":"' + b"0" * 64 + b'","nat_type":0}'):
        headers = {"Content-Type": "application/json", "X-Version": "0.1.40"}
        if token is not None:
            headers["Authorization"] = token
        return self.call("POST", "/report", body, headers)


class ControlServiceTest(unittest.TestCase):
    """One lab with subnet "main" (10.9.0.0/24, fd00:9::/120, a main node
    with an id above 2^53 and a backup node; accounts alice and bob), subnet
    "tiny" (a /30: two usable addresses; carol) and subnet "other" (dave)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lab-test-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.dir = os.path.join(cls.tmp, "lab")
        lab("init", cls.dir)
        lab("add-subnet", cls.dir, "main", "10.9.0.0/24", "--ipv6", "fd00:9::/120", "--link-mode", "single")
        lab("add-account", cls.dir, "alice@lab.test", "alice-pw", "--mobile", "13800000001",
            "--cash", "12.5", "--quota", "1073741824")
        lab("add-node", cls.dir, "--host", "node1.lab.test", "--http-port", "8080", "--https-port", "8443",
            "--stun-port", "3479", "--ipv4", "192.0.2.1", "--ipv6", "2001:db8::1", "--id", str(NODE_BIG_ID))
        lab("add-node", cls.dir, "--host", "node2.lab.test", "--backup", "--id", "7")
        lab("add-subnet", cls.dir, "tiny", "10.8.0.0/30")
        lab("add-account", cls.dir, "bob@lab.test", "bob-pw", "--subnet", "main")
        lab("add-account", cls.dir, "carol@lab.test", "carol-pw", "--subnet", "tiny")
        lab("add-subnet", cls.dir, "other", "10.7.0.0/24")
        lab("add-account", cls.dir, "dave@lab.test", "dave-pw", "--subnet", "other")
        cls.log_path = os.path.join(cls.tmp, "control.log")
        cls.proc, base = start_control(cls.dir, cls.log_path)
        cls.addClassCleanup(stop_control, cls.proc)
        cls.api = Api(base, os.path.join(cls.dir, "ca.pem"))

    def show(self):
        return json.loads(lab("show", self.dir).stdout)

    def test_check_update_answers_the_admin_setting_and_records_the_version(self):
        status, env, _ = self.api.call("GET", "/check_update?arch=mips&os=linux&version=0.1.40",
                                       headers={"X-Version": "0.1.40"})
        self.assertEqual((status, env["errno"], env["data"]), (200, 0, {"type": "current", "url": ""}))
        self.assertEqual(set(env), {"code", "errno", "msg", "rid", "data"})
        shown = self.show()
        self.assertEqual(shown["last_x_version"], "0.1.40")
        self.assertEqual(shown["last_check_update"]["arch"], "mips")

        lab("set-update", self.dir, "stable", "https://dl.lab.test/zenmar")
        self.addCleanup(lab, "set-update", self.dir, "current", "")
        _, env, _ = self.api.call("GET", "/check_update?arch=mips&os=linux&version=0.1.40")
        self.assertEqual(env["data"], {"type": "stable", "url": "https://dl.lab.test/zenmar"})

    def test_login_creates_device_and_report_returns_profile(self):
        status, env, _ = self.api.code("alice@lab.test", "alice-pw")
        self.assertEqual((status, env["errno"]), (200, 0))
        code = env["data"]["code"]
        before = {p["id"] for p in env["data"]["peers"] or []}

        status, env, _ = self.api.form("/token", {"peer_id": "0", "name": "alice-laptop"}, auth=code)
        self.assertEqual((status, env["errno"]), (200, 0), env)
        token = env["data"]["token"]

        _, env, _ = self.api.code("13800000001", "alice-pw")  # the mobile number logs in as well
        new = [p for p in env["data"]["peers"] if p["id"] not in before]
        self.assertEqual(len(new), 1)
        device = new[0]
        self.assertEqual(list(device), ["id", "name", "subnet_id", "ipv4", "ipv6", "ip_forward",
                                        "quick_boot", "use_tls", "online"])
        self.assertEqual(device["name"], "alice-laptop")
        self.assertFalse(device["online"])
        v4 = ipaddress.ip_interface(device["ipv4"])
        v6 = ipaddress.ip_interface(device["ipv6"])
        self.assertEqual((v4.network, v6.network),
                         (ipaddress.ip_network("10.9.0.0/24"), ipaddress.ip_network("fd00:9::/120")))
        # Same host offset in both ranges.
        self.assertEqual(int(v4.ip) & 0xFF, int(v6.ip) & 0xFF)

        status, env, raw = self.api.report(token)
        self.assertEqual((status, env["errno"]), (200, 0), env)
        prof = env["data"]
        self.assertEqual({k: prof[k] for k in device}, dict(device, online=True))
        self.assertEqual((prof["email"], prof["mobile"], prof["user_cash"], prof["flow_quota"]),
                         ("alice@lab.test", "13800000001", 12.5, 1073741824))
        self.assertEqual((prof["notice"], prof["warning"]), ("", ""))
        subnet = prof["subnet"]
        self.assertEqual(list(subnet), ["id", "name", "cidr", "nodes", "nodes_bak", "rate_limit_up",
                                        "rate_limit_down", "max_conn_num", "user_cash", "flow_quota",
                                        "link_mode", "ver"])
        self.assertEqual((subnet["name"], subnet["cidr"], subnet["link_mode"]), ("main", "10.9.0.0/24", "single"))
        self.assertEqual((subnet["nodes"], subnet["nodes_bak"]), ([NODE_BIG_ID], [7]))
        self.assertIn(f'"nodes":[{NODE_BIG_ID}]', raw)  # exact integer text, not a rounded double
        self.assertEqual(prof["nodes"][0], {
            "id": NODE_BIG_ID, "http_port": 8080, "https_port": 8443, "stun_port": 3479,
            "public_ipv4": "192.0.2.1", "public_ipv6": "2001:db8::1", "host": "node1.lab.test"})
        self.assertEqual([n["id"] for n in prof["nodes"]], [NODE_BIG_ID, 7])  # main, then backup
        self.assertNotIn(device["id"], [m["id"] for m in prof["mesh"] or []])

        _, env, _ = self.api.code("alice@lab.test", "alice-pw")
        listed = {p["id"]: p for p in env["data"]["peers"]}
        self.assertTrue(listed[device["id"]]["online"])

        # The lab keeps the report, and no secret reaches its log or state.
        shown = [d for d in self.show()["devices"] if d["id"] == device["id"]][0]
        self.assertEqual(shown["last_report"]["report"]["public_key"], "0" * 64)
        self.assertEqual(shown["last_report"]["x_version"], "0.1.40")
        with open(self.log_path) as f:
            log = f.read()
        state = b""
        for name in ("lab.db", "lab.db-wal"):
            if os.path.exists(os.path.join(self.dir, name)):
                with open(os.path.join(self.dir, name), "rb") as f:
                    state += f.read()
        for secret in ("alice-pw", code, token):
            self.assertNotIn(secret, log)
            self.assertNotIn(secret.encode(), state)
        self.assertNotIn("alice-pw", json.dumps(self.show()))
        self.assertNotIn("scrypt", json.dumps(self.show()))

    def test_login_to_existing_device_binds_token_to_it(self):
        device_id = int(lab("add-device", self.dir, "alice@lab.test", "prebuilt").stdout.split()[3])
        token = self.api.login("alice@lab.test", "alice-pw", peer_id=device_id, name="ignored")
        _, env, _ = self.api.report(token)
        self.assertEqual((env["errno"], env["data"]["id"], env["data"]["name"]), (0, device_id, "prebuilt"))

    def test_big_device_id_added_while_running(self):
        lab("add-device", self.dir, "bob@lab.test", "bob-big", "--id", str(U64_MAX))
        _, env, raw = self.api.code("bob@lab.test", "bob-pw")
        self.assertIn(U64_MAX, [p["id"] for p in env["data"]["peers"]])
        self.assertIn(f'"id":{U64_MAX},', raw)
        token = self.api.login("bob@lab.test", "bob-pw", peer_id=U64_MAX)
        _, env, raw = self.api.report(token)
        self.assertEqual(env["data"]["id"], U64_MAX)
        self.assertTrue(raw.startswith('{"code":0') and f'"data":{{"id":{U64_MAX},' in raw)

    def test_mesh_lists_other_members_of_the_subnet_with_online(self):
        alice = self.api.login("alice@lab.test", "alice-pw", name="mesh-a")
        bob = self.api.login("bob@lab.test", "bob-pw", name="mesh-b")
        dave = self.api.login("dave@lab.test", "dave-pw", name="mesh-d")
        _, env, _ = self.api.report(alice)
        alice_id = env["data"]["id"]
        mesh = {m["name"]: m for m in env["data"]["mesh"]}
        self.assertFalse(mesh["mesh-b"]["online"])  # bob has not reported yet
        self.assertNotIn("mesh-d", mesh)            # dave is in another subnet
        self.assertNotIn("mesh-a", mesh)
        self.assertEqual(list(mesh["mesh-b"])[-1], "online")

        _, env, _ = self.api.report(bob)
        mesh = {m["id"]: m for m in env["data"]["mesh"]}
        self.assertTrue(mesh[alice_id]["online"])
        ids = [m["id"] for m in env["data"]["mesh"]]
        self.assertEqual(ids, sorted(ids))  # stable order: the agent compares lists element by element

        # 31 s without a report: alice is offline for bob and in her device list.
        conn = sqlite3.connect(os.path.join(self.dir, "lab.db"), timeout=10)
        with conn:
            conn.execute("UPDATE reports SET at = ? WHERE device_id = ?", (time.time() - 31, alice_id))
        conn.close()
        _, env, _ = self.api.report(bob)
        self.assertFalse({m["id"]: m for m in env["data"]["mesh"]}[alice_id]["online"])
        _, env, _ = self.api.code("alice@lab.test", "alice-pw")
        self.assertFalse({p["id"]: p for p in env["data"]["peers"]}[alice_id]["online"])

        _, env, _ = self.api.report(dave)
        self.assertEqual(env["data"]["mesh"], None)  # alone in "other"
        self.assertEqual((env["data"]["subnet"]["nodes"], env["data"]["nodes"]), (None, None))

    def test_synthetic_members_are_listed_online_until_they_age(self):
        lab("add-subnet", self.dir, "many", "10.6.0.0/28")
        lab("add-account", self.dir, "erin@lab.test", "erin-pw", "--subnet", "many")
        erin = self.api.login("erin@lab.test", "erin-pw", name="erin")
        out = lab("add-members", self.dir, "erin@lab.test", "5", "--prefix", "syn").stdout.split("\n")
        ids = [int(line.split()[3]) for line in out if line]
        self.assertEqual(len(ids), 5)
        _, env, _ = self.api.report(erin)
        mesh = {m["id"]: m for m in env["data"]["mesh"]}
        self.assertEqual(sorted(mesh), sorted(ids))
        self.assertTrue(all(mesh[i]["online"] for i in ids))
        self.assertEqual(mesh[ids[0]]["name"], f"syn-{ids[0]}")
        addrs = [mesh[i]["ipv4"] for i in ids] + [env["data"]["ipv4"]]
        self.assertEqual(len(set(addrs)), 6, addrs)  # distinct, the agent's own included
        # Each carries a random key and an address book nobody can reach.
        conn = sqlite3.connect(os.path.join(self.dir, "lab.db"), timeout=10)
        keys = {r[0] for r in conn.execute("SELECT public_key FROM reports WHERE device_id IN (%s)"
                                           % ",".join("?" * 5), ids)}
        self.assertEqual(len(keys), 5)
        self.assertTrue(all(len(k) == 64 for k in keys))
        # Aged past the online window, then touched: online again.
        with conn:
            conn.execute("UPDATE reports SET at = ? WHERE device_id = ?", (time.time() - 31, ids[0]))
        conn.close()
        _, env, _ = self.api.report(erin)
        self.assertFalse({m["id"]: m for m in env["data"]["mesh"]}[ids[0]]["online"])
        lab("touch", self.dir, str(ids[0]))
        _, env, _ = self.api.report(erin)
        self.assertTrue({m["id"]: m for m in env["data"]["mesh"]}[ids[0]]["online"])
        # A /28 has 14 host addresses: 6 are taken, 9 more do not fit and none is added.
        r = lab("add-members", self.dir, "erin@lab.test", "9", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no room", r.stderr)
        _, env, _ = self.api.report(erin)
        self.assertEqual(len(env["data"]["mesh"]), 5)

    def test_wrong_credentials(self):
        cases = [("alice@lab.test", "wrong"), ("nobody@lab.test", "alice-pw"), ("", ""),
                 ("alice@lab.test", ""), ("13800000001", "bob-pw")]
        for username, password in cases:
            with self.subTest(username=username, password=password):
                status, env, _ = self.api.code(username, password)
                self.assertEqual((status, env["errno"], env["msg"], env["data"]), (200, 1001, "账号或密码错误", None))

    def test_token_refusals(self):
        def fresh_code(who="alice@lab.test", pw="alice-pw"):
            return self.api.code(who, pw)[1]["data"]["code"]

        bob_device = int(lab("add-device", self.dir, "bob@lab.test", "bobs").stdout.split()[3])
        used = fresh_code()
        self.assertEqual(self.api.form("/token", {"peer_id": "0", "name": "x"}, auth=used)[1]["errno"], 0)

        # A code past its lifetime, used before any other code is issued.
        expired = fresh_code()
        conn = sqlite3.connect(os.path.join(self.dir, "lab.db"), timeout=10)
        with conn:
            conn.execute("UPDATE codes SET expires_at = ? WHERE hash = ?",
                         (time.time() - 1, hashlib.sha256(expired.encode()).hexdigest()))
        conn.close()
        status, env, _ = self.api.form("/token", {"peer_id": "0", "name": "x"}, auth=expired)
        self.assertEqual((status, env["errno"]), (401, 1003))

        cases = [  # (what, Authorization, peer_id, HTTP status, errno)
            ("used code", used, "0", 401, 1003),
            ("expired code used again", expired, "0", 401, 1003),
            ("unknown code", "no-such-code", "0", 401, 1003),
            ("no code", None, "0", 401, 1003),
            ("device of another account", fresh_code(), str(bob_device), 200, 1002),
            ("unknown device", fresh_code(), "999999", 200, 1002),
            ("peer_id not a number", fresh_code(), "abc", 400, 400),
            ("peer_id above 2^64", fresh_code(), str(1 << 64), 400, 400),
        ]
        for what, auth, peer_id, want_status, want_errno in cases:
            with self.subTest(what):
                status, env, _ = self.api.form("/token", {"peer_id": peer_id, "name": "x"}, auth=auth)
                self.assertEqual((status, env["errno"]), (want_status, want_errno), env)
                self.assertTrue(env["msg"])
                self.assertIsNone(env["data"])

    def test_report_refusals_and_malformed_bodies(self):
        token = self.api.login("alice@lab.test", "alice-pw", name="reporter")
        cases = [  # (what, token, body, HTTP status, errno)
            ("bad token", "nope", b"{}", 401, 401),
            ("no token", None, b"{}", 401, 401),
            ("not JSON", token, b"{not json", 400, 400),
            ("not UTF-8", token, b"\xff\xfe", 400, 400),
            ("JSON array", token, b"[1,2]", 400, 400),
            ("key of wrong type", token, b'{"public_key":5}', 400, 400),
            ("empty body", token, b"", 400, 400),
        ]
        for what, auth, body, want_status, want_errno in cases:
            with self.subTest(what):
                status, env, _ = self.api.report(auth, body)
                self.assertEqual((status, env["errno"]), (want_status, want_errno), env)
                self.assertTrue(env["msg"])
        # The service is still there and the token still works.
        self.assertEqual(self.api.report(token)[1]["errno"], 0)

    def test_unknown_paths_and_methods(self):
        cases = [("GET", "/nope", 404, 404), ("POST", "/", 404, 404), ("GET", "/code", 405, 405),
                 ("POST", "/check_update", 405, 405)]
        for method, path, want_status, want_errno in cases:
            with self.subTest(method=method, path=path):
                status, env, _ = self.api.call(method, path, b"" if method == "POST" else None)
                self.assertEqual((status, env["errno"]), (want_status, want_errno))
        # A broken request line: still an envelope, and the service stays up.
        host, port = self.api.base.split("/")[2].rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=5) as raw:
            with self.api.tls.wrap_socket(raw, server_hostname=host) as tls:
                tls.sendall(b"GET /api/peer/code extra HTTP/1.1\r\n\r\n")
                answer = b""
                while chunk := tls.recv(4096):
                    answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400"), head)
        self.assertEqual(json.loads(body)["errno"], 400)

        root = self.api.base[: -len("/api/peer")]
        status, env, _ = Api(root, os.path.join(self.dir, "ca.pem")).call("GET", "/index.html")
        self.assertEqual((status, env["errno"]), (404, 404))

    def test_addresses_skip_network_and_broadcast_until_subnet_is_full(self):
        # "tiny" is 10.8.0.0/30: .0 is the network, .3 the broadcast address.
        answers = []
        for name in ("t1", "t2", "t3"):
            _, env, _ = self.api.code("carol@lab.test", "carol-pw")
            status, env, _ = self.api.form("/token", {"peer_id": "0", "name": name}, auth=env["data"]["code"])
            answers.append((status, env["errno"]))
        self.assertEqual(answers, [(200, 0), (200, 0), (200, 1004)])
        self.assertIn("no free address", env["msg"])
        _, env, _ = self.api.code("carol@lab.test", "carol-pw")
        addrs = [(p["name"], p["ipv4"]) for p in env["data"]["peers"]]
        self.assertEqual(addrs, [("t1", "10.8.0.1/30"), ("t2", "10.8.0.2/30")])
        self.assertEqual([p["ipv6"] for p in env["data"]["peers"]], ["", ""])

    def test_parallel_logins_get_distinct_addresses(self):
        def one(i):
            return self.api.login("bob@lab.test", "bob-pw", name=f"par{i}")
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            tokens = list(pool.map(one, range(6)))
        self.assertEqual(len(set(tokens)), 6)
        _, env, _ = self.api.code("bob@lab.test", "bob-pw")
        all_devices = [d for d in self.show()["devices"] if d["subnet_id"] == env["data"]["peers"][0]["subnet_id"]]
        addrs = [d["ipv4"] for d in all_devices]
        self.assertEqual(len(addrs), len(set(addrs)))
        self.assertNotIn("10.9.0.0/24", addrs)
        self.assertNotIn("10.9.0.255/24", addrs)


class SubnetProfileTest(unittest.TestCase):
    """The set-up two agents and one relay node run on: one account with two
    devices in one subnet, the node record added while the service runs."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lab-profile-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.dir = os.path.join(self.tmp, "lab")
        lab("init", self.dir)
        lab("add-subnet", self.dir, "pair", "10.77.0.0/24")
        lab("add-account", self.dir, "pair@lab.test", "pair-pw")
        self.ids = [int(lab("add-device", self.dir, "pair@lab.test", name).stdout.split()[3])
                    for name in ("agent-a", "agent-b")]
        proc, base = start_control(self.dir, os.path.join(self.tmp, "control.log"))
        self.addCleanup(stop_control, proc)
        self.api = Api(base, os.path.join(self.dir, "ca.pem"))

    def age_report(self, device_id, seconds):
        conn = sqlite3.connect(os.path.join(self.dir, "lab.db"), timeout=10)
        with conn:
            conn.execute("UPDATE reports SET at = ? WHERE device_id = ?", (time.time() - seconds, device_id))
        conn.close()

    def test_report_answers_own_record_members_with_online_and_relay_nodes(self):
        a_id, b_id = self.ids
        a = self.api.login("pair@lab.test", "pair-pw", peer_id=a_id)
        b = self.api.login("pair@lab.test", "pair-pw", peer_id=b_id)

        prof = self.api.report(a)[1]["data"]
        self.assertEqual((prof["id"], prof["name"], prof["ipv4"], prof["online"]),
                         (a_id, "agent-a", "10.77.0.1/24", True))
        self.assertEqual([(m["id"], m["ipv4"], m["online"]) for m in prof["mesh"]],
                         [(b_id, "10.77.0.2/24", False)])  # B has never reported
        self.assertEqual((prof["nodes"], prof["subnet"]["nodes"]), (None, None))

        # The relay node record, added while the service runs, is in the next answer.
        node_id = int(lab("add-node", self.dir, "--host", "198.18.0.1", "--http-port", "80", "--https-port", "443",
                          "--stun-port", "3478", "--ipv4", "198.18.0.1").stdout.split()[3])
        prof = self.api.report(b)[1]["data"]
        self.assertEqual((prof["id"], prof["online"]), (b_id, True))
        self.assertEqual([(m["id"], m["online"]) for m in prof["mesh"]], [(a_id, True)])
        self.assertEqual(prof["nodes"], [{"id": node_id, "http_port": 80, "https_port": 443, "stun_port": 3478,
                                          "public_ipv4": "198.18.0.1", "public_ipv6": "", "host": "198.18.0.1"}])
        self.assertEqual(prof["subnet"]["nodes"], [node_id])

        # A member counts as online while its last report is at most 30 s old.
        for age, online in ((25, True), (31, False)):
            with self.subTest(age=age):
                self.age_report(a_id, age)
                prof = self.api.report(b)[1]["data"]
                self.assertEqual([(m["id"], m["online"]) for m in prof["mesh"]], [(a_id, online)])
        # Its own report brings it back, and its own record is never in its mesh.
        prof = self.api.report(a)[1]["data"]
        self.assertEqual([m["id"] for m in prof["mesh"]], [b_id])
        self.assertEqual([(m["id"], m["online"]) for m in self.api.report(b)[1]["data"]["mesh"]], [(a_id, True)])


class AdminTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lab-admin-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.dir = os.path.join(self.tmp, "lab")

    def test_init_certificate_and_second_init(self):
        lab("init", self.dir, "--host", "lab.example", "--host", "192.0.2.7")
        proc = subprocess.run(["openssl", "x509", "-in", os.path.join(self.dir, "server.pem"), "-noout", "-ext",
                               "subjectAltName"], stdout=subprocess.PIPE, text=True, check=True)
        for name in ("DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1",
                     "DNS:lab.example", "IP Address:192.0.2.7"):
            self.assertIn(name, proc.stdout)
        subprocess.run(["openssl", "verify", "-CAfile", os.path.join(self.dir, "ca.pem"),
                        os.path.join(self.dir, "server.pem")], stdout=subprocess.PIPE, check=True)
        self.assertEqual(os.stat(os.path.join(self.dir, "ca.key")).st_mode & 0o077, 0)
        again = lab("init", self.dir, check=False)
        self.assertEqual(again.returncode, 1)
        self.assertIn("already initialised", again.stderr)

    def test_refused_admin_commands(self):
        lab("init", self.dir)
        lab("add-subnet", self.dir, "a", "10.1.0.0/16")
        cases = [
            (("add-subnet", self.dir, "a", "10.2.0.0/16"), "already exists"),
            (("add-subnet", self.dir, "b", "10.2.0.1/16"), "host bits"),
            (("add-subnet", self.dir, "b", "10.2.0.0/31"), "too small"),
            (("add-subnet", self.dir, "b", "fd00::/64"), "not an IPv4"),
            (("add-subnet", self.dir, "b", "10.2.0.0/16", "--ipv6", "fd00::/120"), "smaller"),
            (("add-account", self.dir, "x@y", "pw", "--subnet", "zz"), "no subnet"),
            (("add-device", self.dir, "nobody@y", "d"), "no account"),
            (("add-node", self.dir, "--host", "n", "--ipv4", "::1"), "IPv4"),
        ]
        for args, text in cases:
            with self.subTest(args=args[2:]):
                proc = lab(*args, check=False)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(text, proc.stderr)
        lab("add-subnet", self.dir, "b", "10.2.0.0/16")
        proc = lab("add-account", self.dir, "x@y", "pw", check=False)
        self.assertIn("several subnets", proc.stderr)
        lab("add-account", self.dir, "x@y", "pw", "--subnet", "b")
        lab("add-device", self.dir, "x@y", "d", "--id", "5")
        self.assertIn("already exists", lab("add-device", self.dir, "x@y", "d2", "--id", "5", check=False).stderr)
        self.assertNotEqual(lab("add-device", self.dir, "x@y", "d3", "--id", "0", check=False).returncode, 0)

    def test_sigterm_stops_cleanly_and_removes_address_file(self):
        lab("init", self.dir)
        proc, base = start_control(self.dir, os.path.join(self.tmp, "err"))
        try:
            line = proc.stdout.readline()
            self.assertEqual(line, f"control service listening on {base}\n")
        finally:
            code = stop_control(proc)
        self.assertEqual(code, 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "control.addr")))


if __name__ == "__main__":
    unittest.main(verbosity=2 if "-v" in sys.argv else 1)
