#!/usr/bin/python3
"""A second, independent control service and relay node for zenmar agents,
written from the published interface (control API under /api/peer, the
node's HTTP upgrade, frames, bridge commands, relay frames, signaling
forwarding, STUN) and nothing else. It exists to check the agent against
a counterpart that was not written together with it, so it is strict: it
records every departure from the documented bytes and keys as an event.

    service.py CONFIG EVENTS

CONFIG is a JSON file (written by the test):
  {"control": "IP:PORT", "cert": PEM, "key": PEM,
   "relay": "IP:PORT", "stun": "IP:PORT", "version": "0.1.40",
   "accounts": [{"username", "password", "devices": [id, ...]}],
   "devices": [{"id", "name", "ipv4", "ipv6", "token"}],
   "subnet": {...the subnet record...}, "node": {...the node record...}}
Ids are JSON numbers and may be any unsigned 64-bit value.

EVENTS receives one JSON object per line: {"t": seconds since the epoch,
"kind": ..., ...}. Kinds: "ready", "http" (every control request, headers
in order), "report" (with "problems": the documented-key check),
"upgrade" (raw bytes, the documented bytes, "match"), "bridge" (a reply or
frame that is not as documented), "signaling", "relay" (per pair of
members the first relayed frame and counters every 2 s), "stun".
"""

import hashlib
import http.server
import json
import os
import re
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

# --- events ---------------------------------------------------------------------

_events_lock = threading.Lock()
_events = None


def event(kind, **fields):
    fields = {"t": time.time(), "kind": kind, **fields}
    line = json.dumps(fields, ensure_ascii=True)
    with _events_lock:
        _events.write(line + "\n")
        _events.flush()


# --- identities -------------------------------------------------------------------

def mac_of(peer_id):
    """The 6-byte member address of a peer id: 68:a3 merged with bits 32..47,
    then the low 32 bits big-endian."""
    return bytes([((peer_id >> 40) & 0xFF) | 0x68, ((peer_id >> 32) & 0xFF) | 0xA3]) + \
        struct.pack(">I", peer_id & 0xFFFFFFFF)


# --- documented key lists (declared order) -----------------------------------------

PEER_KEYS = ["id", "name", "subnet_id", "ipv4", "ipv6", "ip_forward", "quick_boot", "use_tls", "online"]
REPORT_KEYS = ["public_key", "nat_type", "version", "address_book", "sys_monitor", "wg_config", "mesh", "nodes"]
SYSMON_KEYS = ["cpu_percent", "mem_percent", "mem_info", "num_fds", "num_gc", "num_goroutine", "num_threads"]
MEMINFO_KEYS = ["rss", "vms", "hwm", "data", "stack", "locked", "swap"]
WG_KEYS = ["public_key", "preshared_key", "protocol_version", "endpoint", "last_handshake_time_sec",
           "last_handshake_time_nsec", "tx_bytes", "rx_bytes", "persistent_keepalive_interval", "allowed_ip"]
MESH_KEYS = ["mesh_peer_address", "peer", "relay_node_id", "nodes"]
MPA_KEYS = ["public_key", "nat_type", "best", "address", "mtime"]
PQ_KEYS = ["rtt", "last_available", "last_check", "fail_count"]
NQ_KEYS = ["rtt", "block_before", "last_check", "fail_count"]
SDP_KEYS = ["public_key", "nat_type", "address_book"]

HEX64 = re.compile(r"^[0-9a-f]{64}$")
ADDRBOOK = re.compile(r"^\d+\|(|\d+\.\d+\.\d+\.\d+:\d+|\[[0-9a-fA-F:.%a-z]+\]:\d+)$")
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


def pairs_hook(pairs):
    """Keeps the key order of every object (json's object_pairs_hook)."""
    return Ordered(pairs)


class Ordered(dict):
    def __init__(self, pairs):
        super().__init__(pairs)
        self.order = [k for k, _ in pairs]


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def check_keys(obj, keys, where, problems):
    if not isinstance(obj, Ordered):
        problems.append(f"{where}: not an object: {obj!r}"[:300])
        return False
    if obj.order != keys:
        problems.append(f"{where}: keys {obj.order} (documented {keys})")
    return True


def check_report(body, device, cfg, problems):
    """The documented report record; ids are compared as exact integers."""
    if not check_keys(body, REPORT_KEYS, "report", problems):
        return
    if not (isinstance(body.get("public_key"), str) and HEX64.match(body["public_key"])):
        problems.append(f"report.public_key: {body.get('public_key')!r}")
    if body.get("nat_type") not in (0, 1, 2):
        problems.append(f"report.nat_type: {body.get('nat_type')!r}")
    if body.get("version") != "":
        problems.append(f"report.version: {body.get('version')!r} (documented empty)")
    book = body.get("address_book")
    if book is not None:
        if not isinstance(book, list) or not all(isinstance(e, str) and ADDRBOOK.match(e) for e in book):
            problems.append(f"report.address_book: {book!r}"[:300])
    sm = body.get("sys_monitor")
    if sm is not None and check_keys(sm, SYSMON_KEYS, "report.sys_monitor", problems):
        for k in ("num_fds", "num_gc", "num_goroutine", "num_threads"):
            if not is_int(sm.get(k)):
                problems.append(f"report.sys_monitor.{k}: {sm.get(k)!r}")
        if sm.get("mem_info") is not None:
            check_keys(sm["mem_info"], MEMINFO_KEYS, "report.sys_monitor.mem_info", problems)
    wg = body.get("wg_config")
    ids = {d["id"] for d in cfg["devices"]}
    if wg is not None and isinstance(wg, dict):
        for key, rec in wg.items():
            if not HEX64.match(key):
                problems.append(f"report.wg_config key {key!r}")
            if check_keys(rec, WG_KEYS, f"report.wg_config[{key[:8]}]", problems):
                if rec.get("public_key") != key:
                    problems.append(f"report.wg_config[{key[:8]}].public_key differs from its key")
                if rec.get("endpoint") not in ids:
                    problems.append(f"report.wg_config[{key[:8]}].endpoint {rec.get('endpoint')!r} is no member id")
    mesh = body.get("mesh")
    if mesh is not None:
        if not isinstance(mesh, dict):
            problems.append("report.mesh: not an object")
            mesh = {}
        for key, entry in mesh.items():
            where = f"report.mesh[{key}]"
            if key not in {str(i) for i in ids} or int(key) == device["id"]:
                problems.append(f"{where}: key is not the decimal id of another member")
            if not check_keys(entry, MESH_KEYS, where, problems):
                continue
            peer = entry.get("peer")
            if check_keys(peer, PEER_KEYS, where + ".peer", problems):
                if str(peer.get("id")) != key or not is_int(peer.get("id")):
                    problems.append(f"{where}.peer.id {peer.get('id')!r} differs from the key")
                if peer.get("subnet_id") != cfg["subnet"]["id"]:
                    problems.append(f"{where}.peer.subnet_id {peer.get('subnet_id')!r} "
                                    f"(profile said {cfg['subnet']['id']})")
            rid = entry.get("relay_node_id")
            if rid not in (0, cfg["node"]["id"]):
                problems.append(f"{where}.relay_node_id {rid!r} (node id {cfg['node']['id']} or 0)")
            mpa = entry.get("mesh_peer_address")
            if check_keys(mpa, MPA_KEYS, where + ".mesh_peer_address", problems):
                if not (isinstance(mpa.get("best"), str) and ADDRBOOK.match(mpa["best"])):
                    problems.append(f"{where}.best {mpa.get('best')!r}")
                if not (isinstance(mpa.get("mtime"), str) and RFC3339.match(mpa["mtime"])):
                    problems.append(f"{where}.mtime {mpa.get('mtime')!r}")
                for ak, q in (mpa.get("address") or {}).items():
                    if not ADDRBOOK.match(ak):
                        problems.append(f"{where}.address key {ak!r}")
                    if check_keys(q, PQ_KEYS, f"{where}.address[{ak}]", problems):
                        for tk in ("last_available", "last_check"):
                            if not (isinstance(q.get(tk), str) and RFC3339.match(q[tk])):
                                problems.append(f"{where}.address[{ak}].{tk} {q.get(tk)!r}")
                        if not is_int(q.get("rtt")):
                            problems.append(f"{where}.address[{ak}].rtt {q.get('rtt')!r} (nanoseconds)")
            for nk, q in (entry.get("nodes") or {}).items():
                if nk != str(cfg["node"]["id"]):
                    problems.append(f"{where}.nodes key {nk!r} (node id {cfg['node']['id']})")
                if check_keys(q, NQ_KEYS, f"{where}.nodes[{nk}]", problems):
                    if not is_int(q.get("rtt")):
                        problems.append(f"{where}.nodes[{nk}].rtt {q.get('rtt')!r}")
    nodes = body.get("nodes")
    if nodes is not None:
        for nk, v in nodes.items():
            if nk != str(cfg["node"]["id"]):
                problems.append(f"report.nodes key {nk!r} (node id {cfg['node']['id']})")
            if check_keys(v, ["pps"], f"report.nodes[{nk}]", problems) and not is_int(v.get("pps")):
                problems.append(f"report.nodes[{nk}].pps {v.get('pps')!r}")


# --- the control service -------------------------------------------------------------

class Control:
    def __init__(self, cfg):
        self.cfg = cfg
        self.devices = {d["id"]: d for d in cfg["devices"]}
        self.by_token = {d["token"]: d for d in cfg["devices"]}
        self.codes = {}
        self.lock = threading.Lock()

    def record(self, dev):
        """The device record as the profile and the device list carry it."""
        cfg = self.cfg
        return {"id": dev["id"], "name": dev["name"], "subnet_id": cfg["subnet"]["id"], "ipv4": dev["ipv4"],
                "ipv6": dev["ipv6"], "ip_forward": 0, "quick_boot": 0, "use_tls": 0, "online": True}

    def profile(self, dev):
        prof = self.record(dev)
        prof.update({"email": dev.get("email", ""), "mobile": "", "user_cash": 12.5, "flow_quota": 1 << 40,
                     "notice": "", "warning": "", "subnet": self.cfg["subnet"], "nodes": [self.cfg["node"]],
                     "mesh": [self.record(d) for i, d in sorted(self.devices.items()) if i != dev["id"]]})
        return prof


def envelope(data=None, errno=0, msg=""):
    return json.dumps({"code": 0 if errno == 0 else 1, "errno": errno, "msg": msg, "rid": 18446744073709551615,
                       "data": data}).encode()


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "independent"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _request(self, method):
        ctl = self.server.control
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = list(self.headers.items())
        url = urllib.parse.urlsplit(self.path)
        base = "/api/peer/"
        op = url.path[len(base):] if url.path.startswith(base) else None
        auth = self.headers.get("Authorization")
        rec = {"method": method, "target": self.path, "headers": headers, "body": body.decode("latin-1")}
        if op == "report" and method == "POST":
            dev = ctl.by_token.get(auth or "")
            if dev is None:
                event("http", **rec, answer="unknown token")
                return self._answer(200, envelope(errno=401, msg="token invalid"))
            problems = []
            try:
                report = json.loads(body, object_pairs_hook=pairs_hook)
            except ValueError as e:
                report = None
                problems.append(f"report is not JSON: {e}")
            if report is not None:
                check_report(report, dev, ctl.cfg, problems)
            if self.headers.get("Content-Type") != "application/json":
                problems.append(f"Content-Type {self.headers.get('Content-Type')!r}")
            if self.headers.get("X-Version") != ctl.cfg["version"]:
                problems.append(f"X-Version {self.headers.get('X-Version')!r}")
            event("report", device=dev["id"], headers=headers, body=body.decode("utf-8", "replace"),
                  problems=problems)
            return self._answer(200, envelope(ctl.profile(dev)))
        event("http", **rec)
        if op == "check_update" and method == "GET":
            return self._answer(200, envelope({"type": "current", "url": "https://example.invalid/zenmar"}))
        if op == "code" and method == "POST":
            form = urllib.parse.parse_qs(body.decode("ascii", "replace"), keep_blank_values=True)
            user, pw = form.get("username", [""])[0], form.get("password", [""])[0]
            for acct in ctl.cfg["accounts"]:
                if acct["username"] == user and acct["password"] == pw:
                    code = hashlib.sha256(os.urandom(16)).hexdigest()[:32]
                    with ctl.lock:
                        ctl.codes[code] = acct
                    peers = [ctl.record(ctl.devices[i]) for i in acct["devices"]]
                    return self._answer(200, envelope({"code": code, "peers": peers}))
            return self._answer(200, envelope(errno=1001, msg="wrong account or password"))
        if op == "token" and method == "POST":
            form = urllib.parse.parse_qs(body.decode("ascii", "replace"), keep_blank_values=True)
            with ctl.lock:
                acct = ctl.codes.get(auth or "")
            event("token", code_known=acct is not None)
            if acct is None:
                return self._answer(200, envelope(errno=1002, msg="code invalid"))
            try:
                wanted = int(form.get("peer_id", [""])[0])
            except ValueError:
                return self._answer(200, envelope(errno=1003, msg="bad peer_id"))
            # The command line's device id carries a record id's low 32 bits
            # (bytes 2..5 of the member address), so a device of the account
            # is matched on those.
            for i in acct["devices"]:
                if i == wanted or (wanted >> 32 == 0 and i & 0xFFFFFFFF == wanted):
                    return self._answer(200, envelope({"token": ctl.devices[i]["token"]}))
            return self._answer(200, envelope(errno=1004, msg="device not found"))
        return self._answer(404, envelope(errno=404, msg="no such operation"))

    def do_GET(self):
        self._request("GET")

    def do_POST(self):
        self._request("POST")


class TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, context, control):
        super().__init__(addr, ControlHandler)
        self.context = context
        self.control = control

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.settimeout(30)
        try:
            return self.context.wrap_socket(sock, server_side=True), addr
        except (ssl.SSLError, OSError):
            sock.close()
            raise


# --- frames and the bridge ---------------------------------------------------------------

REQ, REP = 0x00400000, 0x00800000


class Bridge:
    """One upgraded stream to an agent: frames in, frames out, requests of
    our own with matching replies."""

    def __init__(self, sock, rest, device, method):
        self.sock = sock
        self.buf = bytearray(rest)
        self.device = device
        self.method = method
        self.wlock = threading.Lock()
        self.msgid = 0
        self.pending = {}
        self.plock = threading.Lock()
        self.closed = False

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_frame(self):
        ident, length, check = struct.unpack(">IHH", self.read_exact(8))
        if (length + check) & 0xFFFF != 0xFFFF:
            raise ValueError(f"bad frame header {ident:08x} {length} {check}")
        return ident, self.read_exact(length)

    def write_frame(self, ident, payload):
        header = struct.pack(">IHH", ident, len(payload), len(payload) ^ 0xFFFF)
        with self.wlock:
            self.sock.sendall(header + payload)

    def next_id(self):
        with self.plock:
            self.msgid = self.msgid + 1 if self.msgid + 1 < 0xFFFFF else 1
            return self.msgid

    def send_plain(self, payload):
        self.write_frame(0x11000000 | self.next_id(), payload)

    def request(self, payload, timeout):
        ident = 0x11000000 | REQ | self.next_id()
        slot = {"event": threading.Event(), "reply": None}
        with self.plock:
            self.pending[ident] = slot
        try:
            self.write_frame(ident, payload)
            if not slot["event"].wait(timeout):
                return None
            return slot["reply"]
        finally:
            with self.plock:
                self.pending.pop(ident, None)

    def deliver_reply(self, ident, payload):
        with self.plock:
            slot = self.pending.get(ident & ~REP)
        if slot is None:
            event("bridge", device=self.device["id"], method=self.method,
                  problem=f"reply {ident:08x} to no request of ours")
            return
        slot["reply"] = payload
        slot["event"].set()

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def split_reply(payload, name):
    """(kind, data) of a documented reply "k$name:data", or (None, why)."""
    head, sep, data = payload.partition(b":")
    if not sep or len(head) < 2 or head[1:2] != b"$" or head[2:] != name.encode() or head[:1] not in (b"r", b"e"):
        return None, payload
    return head[:1].decode(), data


class Relay:
    def __init__(self, cfg):
        self.cfg = cfg
        self.by_token = {d["token"]: d for d in cfg["devices"]}
        self.by_id = {d["id"]: d for d in cfg["devices"]}
        self.commands = {}   # device id -> Bridge (method connect)
        self.relays = {}     # member address -> Bridge (method relay)
        self.sessions = {}   # device id -> session text
        self.lock = threading.Lock()
        self.counts = {}     # (src id, dst id, "wg"|"probe"|"other") -> [frames, bytes]
        self.first = set()
        # A forward rule the node sends as "pipe" to the devices listed in
        # "pipe_to"; the agent echoes it in its pipe upgrade.
        self.pipe_rule = cfg.get("pipe_rule", "")

    # The documented upgrade request, for this agent's token and session.
    def expected_upgrade(self, method, token, session, echo=""):
        host = self.cfg["node"]["host"]
        return (f"GET /connection?method={method} HTTP/1.1\r\n"
                f"Host: {host}\r\n"
                f"Authorization: {token}\r\n"
                f"Session: {session}\r\n"
                f"X-Echo: {echo}\r\n"
                f"X-Version: {self.cfg['version']}\r\n"
                f"Upgrade: zenmar\r\n"
                f"Connection: Upgrade\r\n\r\n").encode()

    def serve(self, sock, peer):
        sock.settimeout(None)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk or len(data) > 16384:
                sock.close()
                return
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        raw = head + b"\r\n\r\n"
        text = raw.decode("latin-1")
        m = re.match(r"GET /connection\?method=(\w+) ", text)
        method = m.group(1) if m else None
        auth = re.search(r"\r\nAuthorization: ([^\r]*)\r\n", text)
        sess = re.search(r"\r\nSession: ([^\r]*)\r\n", text)
        token, session = (auth.group(1) if auth else ""), (sess.group(1) if sess else "")
        dev = self.by_token.get(token)
        echo = self.pipe_rule if method == "pipe" else ""
        expected = self.expected_upgrade(method or "?", token, session, echo)
        with self.lock:
            known = self.sessions.get(dev["id"]) if dev else None
            if dev and known is None:
                self.sessions[dev["id"]] = session
        event("upgrade", device=dev["id"] if dev else None, method=method, raw=text,
              expected=expected.decode("latin-1"), match=raw == expected, session=session,
              session_consistent=known is None or known == session, source=f"{peer[0]}:{peer[1]}")
        if method == "pipe" and dev is not None:
            # Nothing is forwarded; the upgrade itself is what is checked.
            sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: zenmar\r\nConnection: Upgrade\r\n\r\n")
            sock.close()
            return
        if dev is None or method not in ("connect", "relay"):
            body = b"token invalid" if dev is None else b"method not served"
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                         % (len(body), body))
            sock.close()
            return
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: zenmar\r\nConnection: Upgrade\r\n\r\n")
        br = Bridge(sock, rest, dev, method)
        if method == "connect":
            with self.lock:
                old = self.commands.get(dev["id"])
                self.commands[dev["id"]] = br
            if old:
                old.close()
            threading.Thread(target=self.greet, args=(br,), daemon=True).start()
        else:
            with self.lock:
                old = self.relays.get(mac_of(dev["id"]))
                self.relays[mac_of(dev["id"])] = br
            if old:
                old.close()
        try:
            self.read_loop(br)
        except (EOFError, OSError, ValueError) as e:
            if not br.closed and not isinstance(e, EOFError):
                event("bridge", device=dev["id"], method=method, problem=f"stream ended: {e}")
        finally:
            with self.lock:
                if method == "connect" and self.commands.get(dev["id"]) is br:
                    del self.commands[dev["id"]]
                if method == "relay" and self.relays.get(mac_of(dev["id"])) is br:
                    del self.relays[mac_of(dev["id"])]
            br.close()

    def greet(self, br):
        """An unlisted command must be answered with kind "r" and no data."""
        reply = br.request(b"hello:independent", 5)
        event("greeting", device=br.device["id"], reply=None if reply is None else reply.decode("latin-1"),
              ok=reply == b"r$hello:")
        if br.device["id"] in self.cfg.get("pipe_to", []):
            reply = br.request(b"pipe:" + self.pipe_rule.encode(), 15)
            event("pipe", device=br.device["id"], reply=None if reply is None else reply.decode("latin-1"))
        if br.device["id"] in self.cfg.get("renew_to", []):
            # After the first reports: "renew" makes the agent report at once.
            time.sleep(3)
            reply = br.request(b"renew:", 5)
            event("renew", device=br.device["id"], reply=None if reply is None else reply.decode("latin-1"))

    def read_loop(self, br):
        while True:
            ident, payload = br.read_frame()
            if ident >> 24 != 0x11:
                event("bridge", device=br.device["id"], method=br.method,
                      problem=f"frame identifier {ident:08x}: first byte is not 0x11")
            if ident & REQ and ident & REP:
                br.deliver_reply(ident, payload)
            elif ident & REQ:
                threading.Thread(target=self.command, args=(br, ident, payload), daemon=True).start()
            elif br.method == "relay":
                self.forward(br, payload)
            else:
                event("bridge", device=br.device["id"], method=br.method,
                      problem=f"plain message on the command channel: {payload[:64].hex()}")

    def command(self, br, ident, payload):
        name, sep, data = payload.partition(b":")
        if not sep:
            event("bridge", device=br.device["id"], method=br.method, problem=f"request without ':' {payload[:64]!r}")
            return
        cmd = name.decode("latin-1")
        if cmd == "signaling" and br.method == "connect":
            answer = self.signaling(br, data)
        else:
            answer = b"r$" + name + b":"
        br.write_frame(ident | REP, answer)

    def signaling(self, br, data):
        src = br.device["id"]
        if len(data) < 9 or data[0] != 0:
            event("signaling", src=src, problem=f"bad head {data[:9].hex()}")
            return b"e$signaling:bad signaling"
        dst = struct.unpack(">Q", data[1:9])[0]
        sdp_text = data[9:]
        problems = []
        try:
            sdp = json.loads(sdp_text, object_pairs_hook=pairs_hook)
            if check_keys(sdp, SDP_KEYS, "sdp", problems):
                if not (isinstance(sdp.get("public_key"), str) and HEX64.match(sdp["public_key"])):
                    problems.append(f"sdp.public_key {sdp.get('public_key')!r}")
                book = sdp.get("address_book")
                if book is not None and not all(isinstance(e, str) and ADDRBOOK.match(e) for e in book):
                    problems.append(f"sdp.address_book {book!r}")
        except ValueError as e:
            sdp = None
            problems.append(f"sdp is not JSON: {e}")
        with self.lock:
            target = self.commands.get(dst)
        if target is None:
            event("signaling", src=src, dst=dst, known=dst in self.by_id, result="peer not found",
                  problems=problems, sdp=sdp_text.decode("utf-8", "replace"))
            return b"r$signaling:peer not found"
        reply = target.request(b"signaling:" + b"\x00" + struct.pack(">Q", src) + sdp_text, 4.5)
        if reply is None:
            event("signaling", src=src, dst=dst, result="no answer", problems=problems)
            return b"e$signaling:no answer"
        kind, answer = split_reply(reply, "signaling")
        if kind is None:
            problems.append(f"answer not documented: {reply[:80]!r}")
            event("signaling", src=src, dst=dst, result="bad answer", problems=problems)
            return b"e$signaling:bad answer"
        if kind == "r":
            try:
                check_keys(json.loads(answer, object_pairs_hook=pairs_hook), SDP_KEYS, "answer sdp", problems)
            except ValueError as e:
                problems.append(f"answer sdp is not JSON: {e}")
        event("signaling", src=src, dst=dst, result=kind, problems=problems,
              sdp=sdp_text.decode("utf-8", "replace"), answer=answer.decode("utf-8", "replace"))
        return (b"r$signaling:" if kind == "r" else b"e$signaling:") + answer

    def forward(self, br, payload):
        src = br.device["id"]
        problems = []
        if len(payload) < 14 or payload[12:14] != b"\x89\xf5":
            problems.append(f"not a relay frame: {payload[:14].hex()}")
        elif payload[6:12] != mac_of(src):
            problems.append(f"source address {payload[6:12].hex()} is not the sender's {mac_of(src).hex()}")
        if problems:
            event("bridge", device=src, method="relay", problem="; ".join(problems))
            return
        packet = payload[14:]
        dst_dev = next((d for d in self.cfg["devices"] if mac_of(d["id"]) == payload[0:6]), None)
        dst = dst_dev["id"] if dst_dev else int.from_bytes(payload[2:6], "big")
        kind = "other"
        if len(packet) >= 28 and packet[0] < 64 and packet[2:6] == b"\xf0\x9f\x91\x8b":
            kind = "probe"
            sender = struct.unpack("<Q", packet[20:28])[0]
            if sender != src:
                event("bridge", device=src, method="relay",
                      problem=f"probe sender id {sender} is not the sending member {src}")
        elif len(packet) >= 4 and packet[0] in (1, 2, 3, 4) and packet[1:4] == b"\0\0\0":
            kind = "wg"
        key = (src, dst, kind)
        with self.lock:
            c = self.counts.setdefault(key, [0, 0])
            c[0] += 1
            c[1] += len(packet)
            target = self.relays.get(payload[0:6])
            first = key not in self.first
            self.first.add(key)
        if first:
            event("relay", src=src, dst=dst, what=kind, first=True, delivered=target is not None)
        if target is not None:
            try:
                target.send_plain(payload)
            except OSError:
                pass

    def counters(self):
        while True:
            time.sleep(2)
            with self.lock:
                snap = [[s, d, k, n, b] for (s, d, k), (n, b) in sorted(self.counts.items())]
            event("relay", counts=snap)


# --- STUN ---------------------------------------------------------------------------

COOKIE = b"\x21\x12\xa4\x42"


def stun_loop(sock):
    seen = {}
    while True:
        data, (ip, port) = sock.recvfrom(2048)
        problems = []
        if len(data) != 40:
            problems.append(f"length {len(data)} (documented 40)")
        else:
            if data[0:4] != b"\x00\x01\x00\x14" or data[4:8] != COOKIE:
                problems.append(f"header {data[:8].hex()}")
            if data[20:32] != b"\x80\x22\x00\x08zenmarsv" or data[32:36] != b"\x80\x28\x00\x04":
                problems.append(f"attributes {data[20:36].hex()}")
            if struct.unpack(">I", data[36:40])[0] != zlib.crc32(data[:32]) ^ 0x5354554E:
                problems.append("bad fingerprint")
        if len(data) < 20 or data[4:8] != COOKIE:
            event("stun", source=f"{ip}:{port}", problems=problems or ["not STUN"])
            continue
        n = seen.get(ip, 0)
        seen[ip] = n + 1
        if problems or n == 0:
            event("stun", source=f"{ip}:{port}", problems=problems)
        xaddr = bytes(a ^ b for a, b in zip(socket.inet_aton(ip), COOKIE))
        attr = struct.pack(">HHBBH", 0x0020, 8, 0, 1, port ^ 0x2112) + xaddr
        sock.sendto(struct.pack(">HH", 0x0101, len(attr)) + COOKIE + data[8:20] + attr, (ip, port))


# --- start-up -------------------------------------------------------------------------

def hostport(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    global _events
    cfg_path, events_path = sys.argv[1], sys.argv[2]
    with open(cfg_path) as f:
        cfg = json.load(f)
    _events = open(events_path, "a")
    for d in cfg["devices"]:
        for acct in cfg["accounts"]:
            if d["id"] in acct["devices"]:
                d["email"] = acct["username"]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cfg["cert"], cfg["key"])
    control = TLSServer(hostport(cfg["control"]), ctx, Control(cfg))
    threading.Thread(target=control.serve_forever, daemon=True).start()

    relay = Relay(cfg)
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(hostport(cfg["relay"]))
    lsock.listen(64)

    def accept():
        while True:
            s, peer = lsock.accept()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=relay.serve, args=(s, peer), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    threading.Thread(target=relay.counters, daemon=True).start()

    usock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    usock.bind(hostport(cfg["stun"]))
    threading.Thread(target=stun_loop, args=(usock,), daemon=True).start()
    event("ready")
    threading.Event().wait()


if __name__ == "__main__":
    main()
