#!/usr/bin/python3
"""The status view and status.json of a whole agent, against the lab's
control service on loopback.

Usage: test_status_view.py ZENMAR_BINARY

The agent runs in tmux (a private -L socket, removed afterwards): the screen
shows the account and, after the first pass, the device block and the
member block; status.json in the log directory has mode 0600 and the same
figures; Ctrl+C gives the terminal back (normal screen, cursor shown, no
leftover attributes) and the process ends with status 0 and the exit texts;
SIGTERM does the same.
Without a terminal the agent runs without a view and still writes
status.json; in background mode (-debug 7) no view is shown and Ctrl+C
(SIGINT from the terminal) ends it the same way.

A login starts the agent, which makes the "zenmar" interface with its rules
and routes: run this inside a network namespace of its own with loopback up
(CTest does, with unshare). The runs take turns: one interface per
namespace.
"""
import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "..", "..", "tools", "lab", "lab")
PYTHON = "/usr/bin/python3"

BINARY = None
EMAIL, PASSWORD = "view@x.net", "pw"
SELF_ID, MEMBER_ID = 11, 12
SELF_MAC, MEMBER_MAC = "68:a3:00:00:00:0b", "68:a3:00:00:00:0c"
STOPPED = "\n\nExiting...\nBye~\n"


def lab(*args):
    return subprocess.run([PYTHON, LAB, *args], check=True, capture_output=True, text=True).stdout


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(what, probe, timeout=30, interval=0.1):
    """Calls probe until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def read_status(log_dir):
    try:
        with open(os.path.join(log_dir, "status.json")) as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        # A half-written file would show up here as a decode error; the
        # writer renames a complete file into place, so only "not yet".
        return None


class Tmux:
    """One tmux server on a private socket with one 100x30 session."""

    def __init__(self, root, command, env):
        self.sock = os.path.join(root, "tmux.sock")
        self.env = env
        self.run("new-session", "-d", "-s", "S", "-x", "100", "-y", "30", command)

    def run(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, *args], check=True, capture_output=True,
                              text=True, env=self.env).stdout

    def screen(self, escapes=False):
        return self.run("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "S")

    def flag(self, name):
        return self.run("display-message", "-p", "-t", "S", "#{%s}" % name).strip()

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True, env=self.env)
        if os.path.exists(self.sock):
            os.unlink(self.sock)


def screen_showing(term, text, timeout=30):
    """Waits until the screen shows `text`; returns the screen."""
    def probe():
        screen = term.screen()
        return screen if text in screen else None
    return wait_for(f"the screen to show {text!r}", probe, timeout)


def field(screen, label):
    """The rest of the line after a label of the device block, runs of
    spaces (value at column 10, hint at 20) shown as one."""
    m = re.search("^" + re.escape(label) + "(.*)$", screen, re.M)
    return " ".join(m.group(1).split()) if m else None


class StatusViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zenmar-e2e-view-")
        cls.lab_dir = os.path.join(cls.root, "lab")
        lab("init", cls.lab_dir)
        lab("add-subnet", cls.lab_dir, "home", "10.77.0.0/16")
        # 10.5 and 10241 B: both figures carry their "low" hints.
        lab("add-account", cls.lab_dir, EMAIL, PASSWORD, "--cash", "10.5", "--quota", "10241")
        cls.self_ipv4 = lab("add-device", cls.lab_dir, EMAIL, "box-self", "--id", str(SELF_ID)).split()[-1]
        cls.member_ipv4 = lab("add-device", cls.lab_dir, EMAIL, "box-peer", "--id", str(MEMBER_ID)).split()[-1]
        cls.err_path = os.path.join(cls.lab_dir, "control.err")
        with open(cls.err_path, "w") as err:
            cls.control = subprocess.Popen([PYTHON, LAB, "control", cls.lab_dir, "--listen", "127.0.0.1:0"],
                                           stdout=subprocess.DEVNULL, stderr=err)
        addr = wait_for("the lab's control service",
                        lambda: read_text(os.path.join(cls.lab_dir, "control.addr")).strip(), 20)
        cls.url = f"https://{addr}/api/peer"

    @classmethod
    def tearDownClass(cls):
        cls.control.terminate()
        try:
            cls.control.wait(5)
        except subprocess.TimeoutExpired:
            cls.control.kill()
            cls.control.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    def env(self, tmpdir):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZENMAR_") and k != "TMUX"}
        env.update(ZENMAR_API_URL=self.url, SSL_CERT_FILE=os.path.join(self.lab_dir, "ca.pem"),
                   TMPDIR=tmpdir, LANG="C.UTF-8", TZ="UTC")
        return env

    def dirs(self, name):
        d = os.path.join(self.root, name)
        os.makedirs(os.path.join(d, "tmp"))
        os.makedirs(os.path.join(d, "cwd"))
        return os.path.join(d, "tmp"), os.path.join(d, "cwd")

    def agent_in_tmux(self, name, extra_args):
        """Starts the agent in tmux; the pane stays after it ends and shows
        its exit status as "[rc=N]"."""
        tmpdir, cwd = self.dirs(name)
        args = [BINARY, "-u", EMAIL, "-p", PASSWORD, "-d", SELF_MAC, *extra_args]
        # The shell ignores the terminal's SIGINT itself (the agent gets the
        # default back on exec) so that it lives to print the status.
        command = "trap : INT; cd %s && %s; echo \"[rc=$?]\"; sleep 600" % (shlex.quote(cwd), shlex.join(args))
        term = Tmux(os.path.join(self.root, name), command, self.env(tmpdir))
        self.addCleanup(term.close)
        return term, tmpdir, cwd

    def check_status_file(self, log_dir):
        path = os.path.join(log_dir, "status.json")
        status = wait_for("status.json", lambda: read_status(log_dir))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(list(status), ["version", "time", "started", "account", "balance", "quota", "device",
                                        "subnet", "members"])
        self.assertEqual(status["version"], "0.1.40")
        self.assertTrue(status["started"])
        self.assertEqual(status["account"], EMAIL)
        self.assertEqual(status["balance"], 10.5)
        self.assertEqual(status["quota"], 10241)
        device = status["device"]
        self.assertEqual((device["id"], device["name"], device["mac"]), (SELF_ID, "box-self", SELF_MAC))
        self.assertEqual(device["ipv4"], self.self_ipv4.split("/")[0])
        self.assertRegex(device["public_key"], r"^[0-9a-f]{64}$")
        self.assertEqual(status["subnet"], {"name": "home", "cidr": "10.77.0.0/16"})
        self.assertEqual(len(status["members"]), 1, status["members"])
        member = status["members"][0]
        self.assertEqual((member["id"], member["name"], member["mac"], member["address"]),
                         (MEMBER_ID, "box-peer", MEMBER_MAC, self.member_ipv4.split("/")[0]))
        self.assertEqual((member["path"], member["rtt_ms"], member["rx"], member["tx"]), ("Offline", None, 0, 0))
        return status

    def assertNoTemporaryLeft(self, log_dir):
        """Once the agent has ended, nothing but status.json is left of the
        writes (a temporary file exists only while one is written)."""
        self.assertEqual(sorted(n for n in os.listdir(log_dir) if "status" in n), ["status.json"])

    def test_view_status_file_and_ctrl_c(self):
        term, tmpdir, _ = self.agent_in_tmux("tty", [])
        log_dir = os.path.join(tmpdir, "zenmar")
        # The title line and the account: the first pass has completed once
        # the device block is on the screen.
        screen = screen_showing(term, "通讯公钥:")
        lines = screen.split("\n")
        self.assertRegex(lines[0], r"^\S+ +v0\.1\.40 +\(Ctrl\+C to quit\)$")
        self.assertEqual(lines[0].index("(Ctrl+C to quit)"), 100 - 16)
        self.assertEqual(field(screen, "账号:"), EMAIL)
        self.assertEqual(field(screen, "设备名:"), "box-self")
        self.assertEqual(field(screen, "账户余额:"), "10.50 账户余额不足100元，请关注帐户余额使用情况")
        self.assertEqual(field(screen, "流量包:"), "10.00KB 流量包流量较低，耗尽后将自动使用账户余额结算")
        self.assertEqual(field(screen, "MAC地址:"), SELF_MAC)
        self.assertEqual(field(screen, "专有网络:"), "[home]10.77.0.0/16")

        # The screen against status.json of the same run: the stable figures
        # are equal; the shown time is that of a pass written at most a few
        # seconds before (the screen repaints at most every 2 s).
        status = self.check_status_file(log_dir)
        screen = term.screen()
        after = read_status(log_dir) or status
        self.assertEqual(field(screen, "IPv4:"), status["device"]["ipv4"])
        self.assertEqual(field(screen, "通讯公钥:"), status["device"]["public_key"])
        shown = time.strptime(field(screen, "同步时间:"), "%Y-%m-%d %H:%M:%S")
        written = time.strptime(after["time"][:19], "%Y-%m-%dT%H:%M:%S")
        lag = time.mktime(written) - time.mktime(shown)
        self.assertTrue(0 <= lag <= 5, f"screen time {shown}, file time {after['time']}")
        member_rows = [l for l in screen.split("\n") if l.startswith("68:a3:")]
        self.assertEqual(len(member_rows), 1, screen)
        row = member_rows[0]
        m = status["members"][0]
        self.assertEqual(row[0:18].strip(), m["mac"])
        self.assertEqual(row[18:34].strip(), m["address"])
        self.assertEqual(row[34:41], "%7s" % m["path"])
        self.assertEqual(row[42:48], " -- ms")
        self.assertEqual((row[49:52], row[53:62].strip(), row[62:65], row[66:75].strip()), ("Rx:", "0B", "Tx:", "0B"))
        self.assertEqual(row[75:].strip(), m["name"])
        self.assertEqual(term.flag("alternate_on"), "1")

        # Ctrl+C: the terminal comes back first, then the exit texts.
        term.run("send-keys", "-t", "S", "C-c")
        screen = screen_showing(term, "[rc=", 20)
        self.assertIn("[rc=0]", screen)
        self.assertEqual(term.flag("alternate_on"), "0")
        self.assertEqual(term.flag("cursor_flag"), "1")
        # The normal screen holds only the exit texts (the view was on the
        # alternate screen), in order and without attributes.
        self.assertEqual(screen.strip("\n"), (STOPPED + "[rc=0]").strip("\n"))
        self.assertNotIn("\x1b[", term.screen(escapes=True))
        self.assertNoTemporaryLeft(log_dir)

    def test_sigterm_restores_the_terminal(self):
        term, _, _ = self.agent_in_tmux("sigterm", [])
        screen_showing(term, "通讯公钥:")
        shell = int(term.flag("pane_pid"))
        with open(f"/proc/{shell}/task/{shell}/children") as f:
            agent = int(f.read().split()[0])
        os.kill(agent, signal.SIGTERM)
        screen = screen_showing(term, "[rc=", 20)
        self.assertEqual(term.flag("alternate_on"), "0")
        self.assertEqual(term.flag("cursor_flag"), "1")
        self.assertEqual(screen.strip("\n"), (STOPPED + "[rc=0]").strip("\n"))

    def test_without_terminal(self):
        tmpdir, cwd = self.dirs("piped")
        out_path = os.path.join(self.root, "piped", "out")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([BINARY, "-u", EMAIL, "-p", PASSWORD, "-d", SELF_MAC], cwd=cwd,
                                    env=self.env(tmpdir), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.PIPE)
            try:
                self.check_status_file(os.path.join(tmpdir, "zenmar"))
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(err.decode(), "status view: standard output is not a terminal\n")
        self.assertEqual(read_text(out_path), STOPPED)
        self.assertNoTemporaryLeft(os.path.join(tmpdir, "zenmar"))

    def test_background_mode_shows_no_view(self):
        term, _, cwd = self.agent_in_tmux("background", ["-debug", "7"])
        # -debug: the logs (and status.json) go to ./zenmar.log.
        self.check_status_file(os.path.join(cwd, "zenmar.log"))
        screen = term.screen()
        self.assertEqual(term.flag("alternate_on"), "0")
        self.assertNotIn("账号:", screen)
        self.assertNotIn("Ctrl+C to quit", screen)
        # The terminal is in its normal mode: Ctrl+C is SIGINT.
        term.run("send-keys", "-t", "S", "C-c")
        screen = screen_showing(term, "[rc=", 20)
        self.assertIn("[rc=0]", screen)
        self.assertIn(STOPPED.strip("\n"), screen)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
