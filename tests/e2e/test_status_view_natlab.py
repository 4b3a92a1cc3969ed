#!/usr/bin/python3
"""The status view of an agent in the NAT lab (tests/lab), under tmux.

Usage: test_status_view_natlab.py ZENMAR_BINARY

Agent B runs in the background (-debug 7); agent A runs in tmux (a private
-L socket under a temporary TMUX_TMPDIR, removed afterwards, LANG=C.UTF-8,
100x30) started inside A's namespace. The screen shows the "Starting" line
before the first pass, then B's member row with path "P2P" and an RTT;
Ctrl+R repaints a screen scribbled over from outside; a resize to 120x40
lays it out again; the node's "close" command ends A: the terminal comes
back (normal screen, cursor shown, no leftover attributes) with the exit
texts, and A's status is 0.

Needs root, ip, nft, turnserver and tmux, and ZENMAR_LAB_RELAY (the lab's
relay node); exits 77 (skipped) without root. The lab's namespaces carry
this process's pid and are removed on exit, also after a failure or a
signal.
"""
import os
import re
import shlex
import shutil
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
STARTING = "Zenmar is Starting, Plase Wait "
DEVICE_BLOCK = "通讯公钥:"
TITLE_RE = r"^\S+ +v\d+\.\d+\.\d+ +\(Ctrl\+C to quit\)$"
# What the node's "close" leaves on the normal screen: the agent's
# announcement, the node's cause, the farewell, then the shell's status line.
CLOSED = "Exiting...\n\nClosed by Server\n\nBye~\n[rc=0]"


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


def field(screen, label):
    """The rest of a device-block line after its label, runs of spaces as one."""
    m = re.search("^" + re.escape(label) + "(.*)$", screen, re.M)
    return " ".join(m.group(1).split()) if m else None


class StatusViewInNatLab(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zenmar-e2e-view-natlab-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.lab = natlab.NatLab(f"sv{os.getpid()}")
        self.lab.up()
        self.addCleanup(self.lab.down)
        env = self.lab.env
        self.a_device = int(env["NATLAB_A_DEVICE"])
        self.b_device = int(env["NATLAB_B_DEVICE"])
        self.b_mac = "68:a3:00:00:00:%02x" % self.b_device
        self.b_addr = env["NATLAB_B_SUBNET_ADDR"].split("/")[0]

        # B: background mode, its output and logs in the test's directory.
        b_log = os.path.join(self.dir, "B")
        os.makedirs(b_log)
        out = open(os.path.join(self.dir, "B.out"), "wb")
        self.addCleanup(out.close)
        self.b = self.lab.popen("B", [BINARY, "-u", env["NATLAB_B_EMAIL"], "-p", env["NATLAB_PASSWORD"],
                                      "-d", self.b_mac, "-debug", "7", "-logpath", b_log],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(self.kill, self.b)

        # tmux's own directory: the -L socket lives there and goes with it.
        self.tmux_dir = os.path.join(self.dir, "tmux")
        os.makedirs(self.tmux_dir, mode=0o700)
        self.sock_name = f"zenmar-view-{os.getpid()}"
        a_tmp = os.path.join(self.dir, "A-tmp")
        a_cwd = os.path.join(self.dir, "A-cwd")
        os.makedirs(a_tmp)
        os.makedirs(a_cwd)
        self.tmux_env = {k: v for k, v in self.lab.process_env().items() if k != "TMUX"}
        self.tmux_env.update(TMUX_TMPDIR=self.tmux_dir, LANG="C.UTF-8", TZ="UTC", TMPDIR=a_tmp)
        self.assertEqual(self.tmux_env["ZENMAR_API_URL"], env["NATLAB_CONTROL_URL"])
        self.assertEqual(self.tmux_env["SSL_CERT_FILE"], env["NATLAB_CA"])
        args = [BINARY, "-u", env["NATLAB_A_EMAIL"], "-p", env["NATLAB_PASSWORD"],
                "-d", "68:a3:00:00:00:%02x" % self.a_device]
        # The shell ignores SIGINT itself (the agent gets the default back on
        # exec) and prints the agent's exit status.
        self.pane_command = "trap : INT; cd %s && %s; echo \"[rc=$?]\"; sleep 600" % (
            shlex.quote(a_cwd), shlex.join(args))
        self.addCleanup(self.close_tmux)

    @staticmethod
    def kill(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock_name, *args], check=True, capture_output=True,
                              text=True, env=self.tmux_env, timeout=10).stdout

    def start_a(self):
        """The tmux server (and so the agent in its pane) is started inside
        A's namespace; later clients reach it through the socket file."""
        r = subprocess.run(self.lab.command("A", ["tmux", "-L", self.sock_name, "new-session", "-d", "-s", "S",
                                                  "-x", "100", "-y", "30", self.pane_command]),
                           capture_output=True, text=True, env=self.tmux_env, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)

    def close_tmux(self):
        subprocess.run(["tmux", "-L", self.sock_name, "kill-server"], capture_output=True, env=self.tmux_env,
                       timeout=10)
        shutil.rmtree(self.tmux_dir, ignore_errors=True)

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "S")

    def flag(self, name):
        return self.tmux("display-message", "-p", "-t", "S", "#{%s}" % name).strip()

    def b_row(self, screen):
        rows = [line for line in screen.split("\n") if line.startswith(self.b_mac)]
        return rows[0] if len(rows) == 1 else None

    def assert_full_view(self, screen, width, height):
        """The title, the device block and B's row on P2P with an RTT, laid
        out for width x height."""
        lines = screen.split("\n")
        self.assertEqual(len(lines), height + 1, screen)  # capture-pane ends every line with \n
        self.assertRegex(lines[0], TITLE_RE)
        self.assertEqual(lines[0].index("(Ctrl+C to quit)"), width - 16, screen)
        self.assertNotIn(STARTING, screen)
        self.assertEqual(field(screen, "账号:"), self.lab.env["NATLAB_A_EMAIL"])
        self.assertEqual(field(screen, "设备名:"), "agent-a")
        self.assertEqual(field(screen, "IPv4:"), self.lab.env["NATLAB_A_SUBNET_ADDR"].split("/")[0])
        self.assertEqual(field(screen, "专有网络:"), "[natlab]10.77.0.0/24")
        self.assertRegex(field(screen, DEVICE_BLOCK) or "", r"^[0-9a-f]{64}$")
        row = self.b_row(screen)
        self.assertIsNotNone(row, screen)
        self.assertEqual(row[18:34].strip(), self.b_addr)
        self.assertEqual(row[34:41], "    P2P", row)
        self.assertRegex(row[42:48], r"^ *\d+ ms$", row)
        self.assertEqual((row[49:52], row[62:65]), ("Rx:", "Tx:"), row)
        self.assertEqual(row[75:].strip(), "agent-b")
        return lines

    def test_view_through_node_close(self):
        self.start_a()

        # Until the first pass: the title and the animated "Starting" line.
        captures = []
        deadline = time.monotonic() + 60
        while True:
            screen = self.screen()
            captures.append(screen)
            if DEVICE_BLOCK in screen:
                break
            self.assertLess(time.monotonic(), deadline, "no device block within 60 s:\n" + screen)
        before = captures[:-1]
        starting = [s for s in before if STARTING in s]
        print(f"\n{len(starting)} of {len(before)} captures before the first pass showed the Starting line",
              file=sys.stderr)
        self.assertTrue(starting, "no capture before the first pass showed the Starting line")
        for s in starting:
            lines = s.split("\n")
            self.assertRegex(lines[0], TITLE_RE)
            self.assertRegex(lines[1], "^" + re.escape(STARTING) + r"\.{1,3}$")
        self.assertNotIn(STARTING, captures[-1])
        self.assertEqual(self.flag("alternate_on"), "1")

        # B's row: P2P, with a measured RTT.
        start = time.monotonic()

        def p2p():
            screen = self.screen()
            row = self.b_row(screen)
            if row and row[34:41] == "    P2P" and re.match(r"^ *\d+ ms$", row[42:48]):
                return screen
            return None
        screen = wait_for("B's row on P2P with an RTT", p2p, 60, 0.5)
        print(f"P2P with an RTT {time.monotonic() - start:.1f} s after the device block", file=sys.stderr)
        self.assert_full_view(screen, 100, 30)

        # Ctrl+R: text written to the terminal behind the view's back goes;
        # the view is whole again.
        tty = self.flag("pane_tty")
        with open(tty, "w") as t:
            t.write("\x1b[26;5HSCRIBBLE-SCRIBBLE")
        wait_for("the scribble on the screen", lambda: "SCRIBBLE-SCRIBBLE" in self.screen(), 5)
        self.tmux("send-keys", "-t", "S", "C-r")
        wait_for("Ctrl+R to clear the scribble", lambda: "SCRIBBLE" not in self.screen(), 5)
        self.assert_full_view(self.screen(), 100, 30)

        # Resize: the title's right part moves to the new right edge.
        self.tmux("resize-window", "-t", "S", "-x", "120", "-y", "40")

        def relaid():
            lines = self.screen().split("\n")
            return lines[0].endswith("(Ctrl+C to quit)") and lines[0].index("(Ctrl+C to quit)") == 104
        wait_for("the title laid out for 120 columns", relaid, 10)
        lines = self.assert_full_view(self.screen(), 120, 40)
        self.assertNotEqual(lines[0][84:100], "(Ctrl+C to quit)")
        self.assertEqual(self.flag("alternate_on"), "1")

        # The node's "close": A ends, the terminal comes back first.
        r = subprocess.run([sys.executable, LAB, "relay-close", self.lab.env["NATLAB_LAB_DIR"],
                            str(self.a_device)], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        screen = wait_for("A to end", lambda: (lambda s: s if "[rc=" in s else None)(self.screen()), 20)
        self.assertEqual(self.flag("alternate_on"), "0")
        self.assertEqual(self.flag("cursor_flag"), "1")
        self.assertEqual(screen.strip("\n"), CLOSED, screen)
        self.assertNotIn("\x1b[", self.screen(escapes=True))
        # B is not affected.
        self.assertIsNone(self.b.poll())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        sys.exit(77)
    natlab.remove_labs_on_signal()
    unittest.main(verbosity=2)
