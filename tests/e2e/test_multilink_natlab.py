#!/usr/bin/python3
"""Two whole agents behind symmetric NATs (tests/lab) whose subnet has the
default link mode (the multi link), with UDP between the LANs cut so that
everything between them is relayed: they ping each other and move a 16 MiB
file (SHA-256 compared) through the relay node; with two relay nodes, one
is killed (or blackholed: no reset, only silence) while the file is on
its way and the copy must still arrive whole, and pings pass afterwards. Both agents must log "use multi link".

Usage: test_multilink_natlab.py ZENMAR_BINARY
Needs root, ip, nft and turnserver, and ZENMAR_LAB_RELAY (the lab's relay
node); exits 77 (skipped) without root. The lab's namespaces carry this
process's pid and are removed on exit, also after a failure or a signal.
"""
import hashlib
import json
import os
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
TCPSTREAM = os.path.join(HERE, "..", "lab", "tcpstream.py")
PYTHON = "/usr/bin/python3"
FILE_SIZE = 16 << 20
PORT = 7301

BINARY = None


def wait_for(what, fn, timeout, interval=0.3):
    return natlab.wait_for(what, fn, timeout, interval)


class MultiLinkInNatLab(unittest.TestCase):
    RELAYS = 1

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zenmar-e2e-multilink-")
        if os.environ.get("ZENMAR_E2E_KEEP"):
            print(f"agent logs kept in {self.dir}", file=sys.stderr)
        else:
            self.addCleanup(shutil.rmtree, self.dir, True)
        self.lab = natlab.NatLab(f"ml{os.getpid()}", symmetric=True, link_mode="", relays=self.RELAYS)
        self.lab.up()
        self.addCleanup(self.lab.down)
        # Symmetric NATs on both sides already defeat hole punching; the cut
        # makes sure nothing between the LANs goes directly.
        self.lab.cut_udp()
        env = self.lab.env
        self.agents = {}
        for who in ("A", "B"):
            log_dir = os.path.join(self.dir, who)
            os.makedirs(log_dir)
            out = open(os.path.join(self.dir, who + ".out"), "wb")
            self.addCleanup(out.close)
            device = int(env[f"NATLAB_{who}_DEVICE"])
            proc = self.lab.popen(who, [BINARY, "-u", env[f"NATLAB_{who}_EMAIL"], "-p", env["NATLAB_PASSWORD"],
                                        "-d", "68:a3:00:00:00:%02x" % device, "-debug", "6",  # info
                                        "-logpath", log_dir],
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            self.addCleanup(self.kill, proc)
            self.agents[who] = (proc, log_dir, device)
        self.file = os.path.join(self.dir, "file")
        with open(self.file, "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        with open(self.file, "rb") as f:
            self.file_sha = hashlib.sha256(f.read()).hexdigest()

    @staticmethod
    def kill(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for stream in (proc.stdout, proc.stderr):
            if stream:
                stream.close()

    def agent_text(self, who):
        """The agent's output and every log file it wrote."""
        _, log_dir, _ = self.agents[who]
        paths = [os.path.join(self.dir, who + ".out")]
        paths += [os.path.join(log_dir, name) for name in sorted(os.listdir(log_dir))]
        parts = []
        for path in paths:
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    parts.append(f.read())
        return b"\n".join(parts).decode("utf-8", "replace")

    def addr(self, who):
        return self.lab.env[f"NATLAB_{who}_SUBNET_ADDR"].split("/")[0]

    def ping(self, src, dst):
        return self.lab.run(src, ["ping", "-n", "-c", "1", "-W", "1", self.addr(dst)], timeout=10).returncode == 0

    def check_alive(self):
        for who, (proc, _, _) in self.agents.items():
            self.assertIsNone(proc.poll(), f"agent {who} exited:\n{self.agent_text(who)[-3000:]}")

    def relay_devices(self, n):
        """Devices with an open relay channel on relay node n."""
        r = subprocess.run([PYTHON, LAB, "relay-status", self.lab.env[f"NATLAB_RELAY{n}_DIR"], "--json"],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            return set()
        return {int(d["id"]) for d in json.loads(r.stdout)["devices"] if d.get("relay")}

    def start_pings(self):
        _, t = wait_for("first ping A -> B through the relay", lambda: self.ping("A", "B"), 45)
        print(f"first relayed ping answered {t:.1f} s after the lab", file=sys.stderr)
        self.assertTrue(self.ping("B", "A"))
        for who in ("A", "B"):
            # The log file may trail the ping by a moment.
            wait_for(f"agent {who} logs \"use multi link\"", lambda: "use multi link" in self.agent_text(who), 15)

    def start_copy(self, rate_mbit=0.0):
        """Receiver in B on its subnet address, sender in A; returns both."""
        recv = self.lab.popen("B", [PYTHON, TCPSTREAM, "recv", "--listen", f"{self.addr('B')}:{PORT}",
                                    "--timeout", "60"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.kill, recv)
        self.assertEqual(recv.stdout.readline().strip(), "ready")
        argv = [PYTHON, TCPSTREAM, "send", "--to", f"{self.addr('B')}:{PORT}", "--file", self.file]
        if rate_mbit:
            argv += ["--rate", str(rate_mbit)]
        send = self.lab.popen("A", argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.kill, send)
        return recv, send

    def complaints(self):
        """The agents' warnings and errors (last 40 lines each), for a failure message."""
        out = []
        for who in ("A", "B"):
            proc = self.agents[who][0]
            state = "running" if proc.poll() is None else f"exited with {proc.returncode}"
            with open(os.path.join(self.dir, who + ".out"), "rb") as f:
                tail = f.read()[-300:].decode("utf-8", "replace")
            lines = [line for line in self.agent_text(who).splitlines()
                     if "[WARNING]" in line or "[ERROR]" in line]
            out.append(f"--- agent {who} {state}; its output ends {tail!r}; "
                       f"{len(lines)} warnings and errors, the last 40:")
            out += lines[-40:]
        return "\n".join(out)

    def finish_copy(self, recv, send, timeout):
        """Reads the receiver to its end; returns its JSON summary."""
        deadline = time.monotonic() + timeout
        for line in recv.stdout:
            if line.startswith("{"):
                got = json.loads(line)
                break
            if time.monotonic() > deadline:
                self.fail("the copy did not finish in time\n" + self.complaints())
        else:
            self.fail(f"receiver ended without a summary: {recv.stderr.read()}\n{self.complaints()}")
        self.assertEqual(send.wait(timeout=30), 0, send.stderr.read())
        self.assertEqual(recv.wait(timeout=10), 0)
        self.assertEqual(got["bytes"], FILE_SIZE)
        self.assertEqual(got["sha256"], self.file_sha)
        return got


class OneRelay(MultiLinkInNatLab):
    RELAYS = 1

    def test_ping_and_a_file_through_the_relay_node(self):
        self.start_pings()
        recv, send = self.start_copy()
        got = self.finish_copy(recv, send, 90)
        print(f"16 MiB through the relay node in {got['seconds']:.2f} s "
              f"({FILE_SIZE * 8 / got['seconds'] / 1e6:.1f} Mbit/s), longest pause {got['max_gap']:.3f} s",
              file=sys.stderr)
        self.check_alive()
        self.assertTrue(self.ping("B", "A"))


class TwoRelays(MultiLinkInNatLab):
    RELAYS = 2

    def copy_while_losing_relay_node_2(self, blackhole, timeout):
        self.start_pings()
        devices = {d for _, _, d in self.agents.values()}
        # Both agents hold relay channels to both nodes, so relayed traffic
        # is spread over the two and the kill below hits data in flight.
        wait_for("both agents on both relay nodes",
                 lambda: devices <= self.relay_devices(1) and devices <= self.relay_devices(2), 30)
        # Paced (16 MiB in about 6.5 s) so that the kill lands mid-copy
        # whatever the relayed throughput.
        recv, send = self.start_copy(rate_mbit=20)
        before = [self.lab.relay_bytes(n)[0] for n in (1, 2)]
        for line in recv.stdout:
            if line.startswith("progress ") and int(line.split()[1]) >= FILE_SIZE // 4:
                break
        else:
            self.fail(f"receiver ended before a quarter arrived: {recv.stderr.read()}")
        carried = [self.lab.relay_bytes(n)[0] - before[n - 1] for n in (1, 2)]
        print(f"first quarter: relay node 1 received {carried[0] / 1e6:.1f} MB, node 2 {carried[1] / 1e6:.1f} MB",
              file=sys.stderr)
        # Each node carried a good part of it (a quarter of the file is
        # 4.2 MB; with the load spread over both, each sees more than 1 MB).
        self.assertGreater(min(carried), 1 << 20, carried)
        self.lab.kill_relay(2, blackhole=blackhole)
        killed = time.monotonic()
        got = self.finish_copy(recv, send, timeout)
        print(f"relay node 2 {'blackholed' if blackhole else 'killed'} after a quarter; copy complete "
              f"{time.monotonic() - killed:.1f} s later, longest pause {got['max_gap']:.3f} s "
              f"at {got['max_gap_at']:.1f} s, {got['gaps_over_1s']} pause(s) over 1 s", file=sys.stderr)
        self.check_alive()
        self.assertEqual(self.lab.relay_state(2), "blackholed" if blackhole else "stopped")
        wait_for("ping A -> B after losing relay node 2", lambda: self.ping("A", "B"), 20)
        self.assertTrue(self.ping("B", "A"))

    def test_a_file_survives_relay_node_2_killed(self):
        self.copy_while_losing_relay_node_2(False, 60)

    def test_a_file_survives_relay_node_2_going_silent(self):
        # No reset: the agents only learn from missing heartbeats.
        self.copy_while_losing_relay_node_2(True, 90)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_multilink_natlab.py ZENMAR_BINARY")
    BINARY = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        sys.exit(77)
    natlab.remove_labs_on_signal()
    unittest.main()
