"""The control API under /api/peer over HTTPS.

Every answer is the envelope {"code","errno","msg","rid","data"}. Success and
application refusals (wrong password, unknown device) answer HTTP 200 with
errno != 0 for the refusals; missing or bad credentials answer HTTP 401,
malformed requests 400, unknown paths 404, each with the same errno in the
envelope. The agent judges errno first, so the HTTP status only matters to
other clients.

Each request opens its own SQLite connection, so admin commands run against
the same file take effect on the next request.
"""

import itertools
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import passwords, records, store

BASE_PATH = "/api/peer"

# Application error numbers of the envelope.
ERR_BAD_LOGIN = 1001      # unknown account or wrong password
ERR_NO_DEVICE = 1002      # peer_id unknown or of another account
ERR_BAD_CODE = 1003       # login code unknown, used or expired
ERR_SUBNET_FULL = 1004    # no free address left for a new device
ERR_BAD_REQUEST = 400
ERR_BAD_TOKEN = 401
ERR_NOT_FOUND = 404
ERR_METHOD = 405
ERR_TOO_LARGE = 413
ERR_INTERNAL = 500

# The agent's largest request is the report; a few hundred members with
# their address books stay far below this.
MAX_BODY = 4 << 20

# A stalled client holds one thread for at most this long (seconds).
CLIENT_TIMEOUT = 30

_rid = itertools.count(1)


class ApiError(Exception):
    def __init__(self, errno, msg, status=200):
        super().__init__(msg)
        self.errno = errno
        self.msg = msg
        self.status = status


def log(text):
    sys.stderr.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S')} {text}\n")
    sys.stderr.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zenmar-lab"
    timeout = CLIENT_TIMEOUT

    # --- plumbing -------------------------------------------------------------

    def log_message(self, format, *args):  # noqa: A002 (signature of the base class)
        # The base class logs the request line with its query; ours has no
        # secrets in it but the format is ours below, so stay quiet here.
        pass

    def log_error(self, format, *args):  # noqa: A002
        log(f"{self.client_address[0]} error: {format % args}")

    def send_error(self, code, message=None, explain=None):
        # Protocol-level failures (bad request line, oversized headers) get
        # the same envelope as everything else.
        self._send(code, code, message or self.responses.get(code, ("error",))[0])

    def _send(self, status, errno, msg, data=None):
        body = json.dumps({"code": errno, "errno": errno, "msg": msg, "rid": next(_rid), "data": data},
                          ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        command = getattr(self, "command", None)
        if command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True
        path = urllib.parse.urlsplit(getattr(self, "path", None) or "").path
        log(f"{self.client_address[0]} {command or '-'} {path or '-'} -> {status} errno={errno}")

    def _body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            if self.headers.get("Transfer-Encoding"):
                raise ApiError(ERR_BAD_REQUEST, "chunked bodies are not supported", 411)
            return b""
        try:
            n = int(length)
        except ValueError:
            raise ApiError(ERR_BAD_REQUEST, "bad Content-Length", 400) from None
        if n < 0:
            raise ApiError(ERR_BAD_REQUEST, "bad Content-Length", 400)
        if n > MAX_BODY:
            raise ApiError(ERR_TOO_LARGE, "request body too large", 413)
        data = self.rfile.read(n)
        if len(data) != n:
            raise ApiError(ERR_BAD_REQUEST, "request body cut short", 400)
        return data

    def _form(self):
        try:
            text = self.raw_body.decode("utf-8")
            return dict(urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=False,
                                               errors="strict"))
        except UnicodeDecodeError:
            raise ApiError(ERR_BAD_REQUEST, "form body is not UTF-8", 400) from None

    def _dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        routes = {
            "/check_update": ("GET", self.check_update),
            "/code": ("POST", self.code),
            "/token": ("POST", self.token),
            "/report": ("POST", self.report),
        }
        name = url.path[len(BASE_PATH):] if url.path.startswith(BASE_PATH + "/") else None
        route = routes.get(name) if name else None
        try:
            # The body is read before any refusal: closing a socket with
            # unread input makes the kernel reset the connection, and the
            # client would lose the answer.
            self.raw_body = self._body()
            if route is None:
                raise ApiError(ERR_NOT_FOUND, f"no such API: {url.path}", 404)
            if route[0] != method:
                raise ApiError(ERR_METHOD, f"{url.path} wants {route[0]}", 405)
            conn = store.open_existing(self.server.db_path)
            try:
                data = route[1](conn, url)
            finally:
                conn.close()
            self._send(200, 0, "success", data)
        except ApiError as e:
            self._send(e.status, e.errno, e.msg)
        except Exception:
            log(f"internal error on {url.path}:\n{traceback.format_exc()}")
            self._send(500, ERR_INTERNAL, "internal error")

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    # --- the API --------------------------------------------------------------

    def check_update(self, conn, url):
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        seen = {
            "at": time.time(),
            "x_version": self.headers.get("X-Version", ""),
            "arch": query.get("arch", ""),
            "os": query.get("os", ""),
            "version": query.get("version", ""),
        }
        with store.write(conn):
            store.set_setting(conn, "last_check_update", json.dumps(seen))
            if seen["x_version"]:
                store.set_setting(conn, "last_x_version", seen["x_version"])
            return {"type": store.get_setting(conn, "update_type", "current"),
                    "url": store.get_setting(conn, "update_url", "")}

    def code(self, conn, url):
        form = self._form()
        account = store.find_account(conn, form.get("username", ""))
        ok = passwords.verify_password(form.get("password", ""), account["password_hash"] if account else None)
        if not ok:
            raise ApiError(ERR_BAD_LOGIN, "账号或密码错误")
        code = secrets.token_urlsafe(24)
        now = time.time()
        store.store_code(conn, code, account["id"], now)
        times = store.last_report_times(conn)
        peers = [records.peer(r, times, now) for r in store.account_devices(conn, account["id"])]
        return {"code": code, "peers": peers or None}

    def token(self, conn, url):
        code = self.headers.get("Authorization", "")
        form = self._form()
        now = time.time()
        with store.write(conn):
            account_id = store.take_code(conn, code, now)
            if account_id is None:
                raise ApiError(ERR_BAD_CODE, "login code is invalid, used or expired", 401)
            text = form.get("peer_id", "")
            try:
                peer_id = int(text, 10)
                if not 0 <= peer_id <= store.U64_MAX:
                    raise ValueError
            except ValueError:
                raise ApiError(ERR_BAD_REQUEST, f"bad peer_id {text[:24]!r}", 400) from None
            account = conn.execute("SELECT * FROM accounts WHERE id = ?", (account_id,)).fetchone()
            if peer_id == 0:
                name = form.get("name", "").strip() or "device"
                try:
                    peer_id = store.add_device(conn, account, name)
                except store.LabError as e:
                    raise ApiError(ERR_SUBNET_FULL, str(e)) from None
                log(f"new device {peer_id} for account {account['id']}")
            else:
                row = store.device(conn, peer_id)
                if row is None or row["account_id"] != account_id:
                    raise ApiError(ERR_NO_DEVICE, f"device {peer_id} not found in this account")
            token = secrets.token_urlsafe(32)
            store.store_token(conn, token, peer_id, now)
        return {"token": token}

    def report(self, conn, url):
        row = store.token_device(conn, self.headers.get("Authorization", ""))
        if row is None:
            raise ApiError(ERR_BAD_TOKEN, "invalid token", 401)
        try:
            report = json.loads(self.raw_body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise ApiError(ERR_BAD_REQUEST, f"report is not JSON: {e}", 400) from None
        if not isinstance(report, dict):
            raise ApiError(ERR_BAD_REQUEST, "report is not a JSON object", 400)
        public_key = report.get("public_key", "")
        if not isinstance(public_key, str):
            raise ApiError(ERR_BAD_REQUEST, "report public_key is not a text", 400)
        now = time.time()
        device_id = store.from_db_id(row["id"])
        with store.write(conn):
            store.store_report(conn, device_id, now, self.headers.get("X-Version", ""), public_key,
                               json.dumps(report, separators=(",", ":")))
            account = conn.execute("SELECT * FROM accounts WHERE id = ?", (row["account_id"],)).fetchone()
            times = store.last_report_times(conn)
            return records.profile(conn, row, account, times, now)


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, tls, db_path):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.tls = tls
        self.db_path = db_path
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs on the request's own thread (first read), so a
        # slow or broken client never blocks the accept loop.
        return self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        log(f"{client_address[0]} connection error: {exc!r}")


def parse_listen(text):
    """"HOST:PORT" or "[V6]:PORT" -> (host, port)."""
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise store.LabError(f"bad listen address {text!r} (want HOST:PORT)")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    try:
        port_num = int(port, 10)
    except ValueError:
        raise store.LabError(f"bad listen port {port!r}") from None
    if not 0 <= port_num <= 65535:
        raise store.LabError(f"bad listen port {port!r}")
    return host, port_num


def format_addr(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def serve(directory, listen):
    db_path = os.path.join(directory, "lab.db")
    store.open_existing(db_path).close()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    host, port = parse_listen(listen)
    try:
        server = ControlServer((host, port), tls, db_path)
    except OSError as e:
        raise store.LabError(f"cannot listen on {listen}: {e}") from None

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    actual = format_addr(host, server.server_address[1])
    addr_file = os.path.join(directory, "control.addr")
    # Written whole and renamed into place: a reader polling for the file
    # never sees half an address.
    tmp = addr_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(actual + "\n")
    os.replace(tmp, addr_file)

    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    print(f"control service listening on https://{actual}{BASE_PATH}", flush=True)
    try:
        while not stop.wait(1.0):
            pass
    finally:
        server.shutdown()
        server.server_close()
        try:
            os.remove(addr_file)
        except FileNotFoundError:
            pass
        log("control service stopped")
    return 0
