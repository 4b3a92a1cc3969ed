#!/usr/bin/python3
"""Pipes through the lab's relay node to services beside an agent, driven by
real clients.

Agent A logs in from behind its NAT; its services run in its namespace on
loopback. For every scheme the relay node opens a pipe listener on its
public address (`lab relay-pipe`), and the clients run in B's namespace,
behind the other NAT, so every byte goes client -> relay node -> agent ->
service and back:

  tcp       an echo service: bytes in, the same bytes out
  udp       a UDP echo service behind the agent's UDP-over-TCP adapter:
            the client speaks the frames on the pipe
  file      curl: a whole file and byte ranges, checked against the file
  webdav    litmus (basic, copymove, props, locks), and curl PUT (24 MiB, streamed) / GET / PROPFIND
  ftp       lftp in PASV mode (the announced address is the node's public
            IPv4, the data connection a second pipe): list, upload,
            download, compare; curl with EPSV
  cgi       a shell script: its output and environment
  fastcgi   php-cgi: a script's output with its query and path info

Usage: test_pipes_natlab.py ZENMAR_BINARY
Needs root, ip, nft, turnserver, curl, lftp, litmus and php-cgi, and
ZENMAR_LAB_RELAY (the lab's relay node); exits 77 (skipped) without root.
The lab's namespaces carry this process's pid and are removed on exit, also
after a failure or a signal.
"""
import hashlib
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
PYTHON = "/usr/bin/python3"
BINARY = None

TCP_ECHO_PORT = 7007
UDP_ECHO_PORT = 7008
FASTCGI_PORT = 9009

# Services in A's namespace.
TCP_ECHO = r"""
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
def one(c):
    with c:
        while True:
            b = c.recv(65536)
            if not b: break
            c.sendall(b)
while True:
    c, _ = s.accept()
    threading.Thread(target=one, args=(c,), daemon=True).start()
"""

UDP_ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    b, a = s.recvfrom(65536)
    s.sendto(b"echo:" + b, a)
"""

# Clients in B's namespace; print what came back (hex) or fail.
TCP_CLIENT = r"""
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
data = bytes(range(256)) * 4096  # 1 MiB
c = socket.create_connection((host, int(port)), timeout=20)
import threading
def send():
    c.sendall(data); c.shutdown(socket.SHUT_WR)
t = threading.Thread(target=send); t.start()
got = bytearray()
while True:
    b = c.recv(65536)
    if not b: break
    got += b
t.join()
print(len(got), got == data)
"""

UDP_CLIENT = r"""
import socket, struct, sys
host, port = sys.argv[1].rsplit(":", 1)
c = socket.create_connection((host, int(port)), timeout=20)
def frame(p): return struct.pack(">IHH", 0, len(p), len(p) ^ 0xFFFF) + p
def read_exact(n):
    b = b""
    while len(b) < n:
        chunk = c.recv(n - len(b))
        if not chunk: raise EOFError
        b += chunk
    return b
out = []
for p in (b"one", b"x" * 1200, b""):
    c.sendall(frame(p))
    ident, length, check = struct.unpack(">IHH", read_exact(8))
    assert ident == 0 and length ^ check == 0xFFFF, (ident, length, check)
    out.append(read_exact(length).decode())
print(" ".join(str(len(x)) for x in out), out[0])
"""


def wait_for(what, fn, timeout):
    return natlab.wait_for(what, fn, timeout, 0.3)[0]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class PipesThroughTheLabRelay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zenmar-e2e-pipes-")
        os.chmod(cls.dir, 0o755)
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.lab = natlab.NatLab(f"svc{os.getpid()}")
        cls.addClassCleanup(cls.lab.down)
        cls.lab.up()
        env = cls.lab.env
        cls.lab_dir = env["NATLAB_LAB_DIR"]
        cls.relay_addr = env["NATLAB_RELAY_ADDR"]
        cls.device = int(env["NATLAB_A_DEVICE"])
        cls.procs = []

        # Served content.
        cls.share = os.path.join(cls.dir, "share")
        os.makedirs(os.path.join(cls.share, "sub"))
        cls.blob = os.urandom(3 * 1024 * 1024 + 17)
        with open(os.path.join(cls.share, "blob.bin"), "wb") as f:
            f.write(cls.blob)
        with open(os.path.join(cls.share, "sub", "hello.txt"), "w") as f:
            f.write("hello through the relay\n")
        cls.dav = os.path.join(cls.dir, "dav")
        os.makedirs(cls.dav)
        cls.ftp = os.path.join(cls.dir, "ftp")
        os.makedirs(cls.ftp)
        with open(os.path.join(cls.ftp, "readme.txt"), "w") as f:
            f.write("ftp readme\n")
        cls.cgi = os.path.join(cls.dir, "hello.cgi")
        with open(cls.cgi, "w") as f:
            f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                    "echo \"cgi method=$REQUEST_METHOD query=$QUERY_STRING\"\n")
        os.chmod(cls.cgi, 0o755)
        cls.php = os.path.join(cls.dir, "php")
        os.makedirs(cls.php)
        with open(os.path.join(cls.php, "info.php"), "w") as f:
            f.write("<?php echo 'php q=', $_GET['q'] ?? '', ' path_info=', $_SERVER['PATH_INFO'] ?? '', \"\\n\";\n")

        cls.spawn("A", [PYTHON, "-c", TCP_ECHO, str(TCP_ECHO_PORT)])
        cls.spawn("A", [PYTHON, "-c", UDP_ECHO, str(UDP_ECHO_PORT)])
        cls.spawn("A", ["env", "PHP_FCGI_CHILDREN=1", "php-cgi", "-b", f"127.0.0.1:{FASTCGI_PORT}"])

        log_dir = os.path.join(cls.dir, "agent")
        os.makedirs(log_dir)
        out = open(os.path.join(cls.dir, "agent.out"), "wb")
        cls.addClassCleanup(out.close)
        cls.agent = cls.spawn("A", [BINARY, "-u", env["NATLAB_A_EMAIL"], "-p", env["NATLAB_PASSWORD"],
                                    "-d", "68:a3:00:00:00:%02x" % cls.device, "-debug", "7", "-logpath", log_dir],
                              stdout=out)
        wait_for("agent A's command channel at the relay node", cls.connected, 40)

    @classmethod
    def spawn(cls, who, argv, stdout=subprocess.DEVNULL):
        proc = cls.lab.popen(who, argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.STDOUT,
                             start_new_session=True)
        cls.procs.append(proc)

        def stop():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        cls.addClassCleanup(stop)
        return proc

    @classmethod
    def lab_cmd(cls, *args):
        r = subprocess.run([PYTHON, LAB, *map(str, args)], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError(f"lab {args[0]}: {r.stderr.strip()}")
        return r.stdout

    @classmethod
    def connected(cls):
        status = json.loads(cls.lab_cmd("relay-status", cls.lab_dir, "--json"))
        return any(d["id"] == cls.device and d["command"] for d in status["devices"])

    def pipe(self, dst, *options, src=None):
        args = ["relay-pipe", self.lab_dir, self.device, "--dst", dst, "--listen", f"{self.relay_addr}:0"]
        for o in options:
            args += ["--option", o]
        if src:
            args += ["--src", src]
        return self.lab_cmd(*args).splitlines()[0]

    def in_b(self, argv, timeout=60, cwd=None):
        r = self.lab.run("B", argv, timeout=timeout, cwd=cwd)
        return r

    def curl(self, *args, timeout=60):
        r = self.in_b(["curl", "-sS", "--max-time", "30", *args], timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_tcp_echo(self):
        addr = self.pipe(f"tcp://127.0.0.1:{TCP_ECHO_PORT}")
        r = self.in_b([PYTHON, "-c", TCP_CLIENT, addr])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), [str(1024 * 1024), "True"])

    def test_udp_echo_over_frames(self):
        addr = self.pipe(f"udp://127.0.0.1:{UDP_ECHO_PORT}")
        r = self.in_b([PYTHON, "-c", UDP_CLIENT, addr])
        self.assertEqual(r.returncode, 0, r.stderr)
        # "echo:" + datagram, an empty datagram included.
        self.assertEqual(r.stdout.split(), ["8", "1205", "5", "echo:one"])

    def test_file_get_and_ranges(self):
        addr = self.pipe(f"file://{self.share}")
        base = f"http://{addr}{self.share}"
        got = os.path.join(self.dir, "got.bin")
        self.curl("-o", got, f"{base}/blob.bin")
        self.assertEqual(sha256(got), hashlib.sha256(self.blob).hexdigest())
        cases = [("0-9", self.blob[0:10]), ("1048576-1049599", self.blob[1048576:1049600]),
                 ("-17", self.blob[-17:])]
        for rng, want in cases:
            with self.subTest(range=rng):
                out = os.path.join(self.dir, "range.bin")
                code = self.curl("-o", out, "-w", "%{http_code}", "-r", rng, f"{base}/blob.bin")
                self.assertEqual(code, "206")
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), want)
        self.assertEqual(self.curl(f"{base}/sub/hello.txt"), "hello through the relay\n")
        # Outside the rule's path: not served.
        self.assertEqual(self.curl("-o", "/dev/null", "-w", "%{http_code}", f"http://{addr}/etc/passwd"), "404")

    def test_webdav_litmus_and_round_trip(self):
        addr = self.pipe(f"file://{self.dav}", "scheme=webdav")
        base = f"http://{addr}{self.dav}"
        work = tempfile.mkdtemp(dir=self.dir)
        r = self.in_b(["env", "TESTS=basic copymove props locks", "litmus", "-k", base + "/"], timeout=90, cwd=work)
        summary = [line for line in r.stdout.splitlines() if "summary for" in line]
        self.assertEqual([re.search(r"summary for `(\w+)'", line).group(1) for line in summary], ["basic", "copymove", "props", "locks"],
                         r.stdout + r.stderr)
        for line in summary:
            self.assertRegex(line, r"of \d+ tests run: \d+ passed, 0 failed")

        body = os.path.join(self.dir, "put.bin")
        with open(body, "wb") as f:
            f.write(os.urandom(24 * 1024 * 1024))  # more than a body kept in memory
        self.assertIn(self.curl("-o", "/dev/null", "-w", "%{http_code}", "-T", body, f"{base}/put.bin"), ("201", "204"))
        back = os.path.join(self.dir, "put.back")
        self.curl("-o", back, f"{base}/put.bin")
        self.assertEqual(sha256(back), sha256(body))
        self.assertEqual(sha256(os.path.join(self.dav, "put.bin")), sha256(body))
        listing = self.curl("-X", "PROPFIND", "-H", "Depth: 1", f"{base}/")
        self.assertIn("put.bin", listing)
        self.assertIn("<D:getcontentlength>25165824</D:getcontentlength>".lower(), listing.lower())

    def test_ftp_lftp_pasv_and_curl_epsv(self):
        # The login is the destination's user name and password.
        out = self.lab_cmd("relay-pipe", self.lab_dir, self.device, "--dst", f"file://u:pw@localhost{self.ftp}",
                           "--listen", f"{self.relay_addr}:0", "--option", "scheme=ftp")
        lines = out.splitlines()
        host, port = lines[0].rsplit(":", 1)
        self.assertEqual(lines[1], f"ftp passive data: {host}:{int(port) + 1}")
        up = os.path.join(self.dir, "ftp-up.bin")
        with open(up, "wb") as f:
            f.write(os.urandom(2 * 1024 * 1024 + 5))
        down = os.path.join(self.dir, "ftp-down.bin")
        # PASV: the data connection goes to the address the agent announces,
        # the relay node's public IPv4.
        script = (f"set ftp:ssl-allow no; set ftp:passive-mode on; set ftp:prefer-epsv no; "
                  f"set net:max-retries 1; set net:timeout 15; "
                  f"ls; put {up} -o up.bin; get up.bin -o {down}; bye")
        r = self.in_b(["lftp", "-u", "u,pw", "-p", port, host, "-e", script], timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("readme.txt", r.stdout)
        self.assertEqual(sha256(os.path.join(self.ftp, "up.bin")), sha256(up))
        self.assertEqual(sha256(down), sha256(up))
        # EPSV (curl's default): same port, the control connection's address.
        self.assertEqual(self.curl("--user", "u:pw", f"ftp://{host}:{port}/readme.txt"), "ftp readme\n")
        # A wrong password is refused.
        r = self.in_b(["curl", "-sS", "--max-time", "20", "--user", "u:nope", f"ftp://{host}:{port}/readme.txt"])
        self.assertEqual(r.returncode, 67, r.stderr)  # login denied

    def test_cgi(self):
        addr = self.pipe(f"cgi://{self.cgi}")
        self.assertEqual(self.curl(f"http://{addr}/run?a=1&b=2"), "cgi method=GET query=a=1&b=2\n")

    def test_fastcgi_php(self):
        addr = self.pipe(f"fastcgi://127.0.0.1:{FASTCGI_PORT}{self.php}")
        self.assertEqual(self.curl(f"http://{addr}/info.php/more/path?q=7"), "php q=7 path_info=/more/path\n")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_pipes_natlab.py ZENMAR_BINARY")
    BINARY = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        sys.exit(77)
    for tool in ("curl", "lftp", "litmus", "php-cgi"):
        if not shutil.which(tool):
            print(f"needs {tool}", file=sys.stderr)
            sys.exit(77)
    natlab.remove_labs_on_signal()
    unittest.main()
