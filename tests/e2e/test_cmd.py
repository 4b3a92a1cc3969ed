#!/usr/bin/python3
"""End-to-end tests of the zenmar binary's start-up: options, exit routine,
version check and login, against the lab's control service.

Usage: test_cmd.py ZENMAR_BINARY [WEBSITE EXAMPLE_EMAIL EXAMPLE_TOKEN]
(the last three are build settings that appear in the help text).

The exit routine pauses 2-3 s per run, so every run starts at once in a
thread pool when the module is set up; the test methods check the results.
Every process started here is killed and every temp dir removed.

A login that succeeds starts the agent, which makes the "zenmar" interface
with its rules and routes: run this inside a network namespace of its own
(CTest does, with unshare). Runs that reach the agent take turns (one
interface name per namespace) and are ended with SIGTERM once the agent has
posted its first report; they end with the shutdown's "Exiting..." line.
"""
import concurrent.futures
import json
import os
import pty
import select
import shutil
import socket
import subprocess
import sys
import signal
import tempfile
import termios
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "..", "..", "tools", "lab", "lab")
PYTHON = "/usr/bin/python3"

BINARY = None
WEBSITE, EMAIL, TOKEN = "https://www.zenmar.net", "user@example.com", "zm_5f2c...9a1e"
HOST = socket.gethostname()

# How a run that reached the agent ends after SIGTERM.
STOPPED = "\n\nExiting...\nBye~\n"
VERSION_TEXT = "\nVersion: v0.1.40\n BuildID: 4d87138\n\nBye~\n"


def help_text():
    return (
        "\nVersion: 0.1.40\nBuildID: 4d87138\n"
        "命令行模式(无参数时可进入交互模式)\n"
        "  -h\t\t\t\t显示此帮助\n"
        "  -v\t\t\t\t显示版本号\n"
        "\n"
        f"  账号密码登录：示例: zenmar -u {EMAIL} -p password -d 68:a3:00:00:00:0b\n"
        f"  账号注册地址:{WEBSITE}\n"
        "  -u\t\t\t\t用户名\n"
        "  -p\t\t\t\t密码\n"
        "  -d\t\t\t\t设备ID\n"
        "\n"
        f"  Token登录：示例: zenmar -t {TOKEN}\n"
        "  -t\t\t\t\tToken\n"
        "\n"
    )


def with_message(message):
    return f"\n{message}\n\n"


def banner():
    return (f"Zenmar官网: {WEBSITE}\n已经入交互模式(Ctrl+C 可退出)\n"
            "如需使用命令行模式，可执行 zenmar -h 查看帮助\n\n")


ACCOUNT_PROMPT = "请输入账号(邮箱/手机号)，并按回车确认\nEmail/Mobile: "
PASSWORD_PROMPT = "请输入密码，并按回车确认\nPassword: "


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def lab(*args):
    return subprocess.run([PYTHON, LAB, *args], check=True, capture_output=True, text=True).stdout


class Lab:
    """A lab directory with its control service running on a free port."""

    def __init__(self, root, name):
        self.dir = os.path.join(root, name)
        lab("init", self.dir)
        lab("add-subnet", self.dir, "home", "10.77.0.0/16")
        self.err_path = os.path.join(self.dir, "control.err")
        self.proc = None

    def start(self):
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(
                [PYTHON, LAB, "control", self.dir, "--listen", "127.0.0.1:0"],
                stdout=subprocess.DEVNULL, stderr=err)
        addr_file = os.path.join(self.dir, "control.addr")
        deadline = time.monotonic() + 20
        while not read_text(addr_file).strip():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("lab control did not start: " + read_text(self.err_path))
            time.sleep(0.05)
        self.url = "https://%s/api/peer" % read_text(addr_file).strip()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def requests(self):
        """The request lines the control service logged ("POST /api/peer/code -> 200 ...")."""
        with open(self.err_path) as f:
            return [line.split(" ", 2)[2].strip() for line in f if "/api/peer" in line]

    def show(self):
        return json.loads(lab("show", self.dir))

    def env(self, tmpdir):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZENMAR_")}
        env.update(ZENMAR_API_URL=self.url, SSL_CERT_FILE=os.path.join(self.dir, "ca.pem"),
                   TMPDIR=tmpdir, LANG="C.UTF-8")
        return env


class Result:
    def __init__(self, rc, out, seconds, tmpdir, cwd, error=None):
        self.rc, self.out, self.seconds, self.tmpdir, self.cwd, self.error = rc, out, seconds, tmpdir, cwd, error


# Held by every run that reaches the agent, from its start to its exit.
AGENT_TURN = threading.Lock()


def reports(lab_):
    return sum(1 for r in lab_.requests() if r.startswith("POST /api/peer/report"))


def stop_agent(proc, lab_, seen):
    """Waits until the lab has answered more reports than `seen` (the agent
    is running and handles signals), then sends SIGTERM."""
    deadline = time.monotonic() + 30
    while reports(lab_) <= seen:
        if proc.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("the agent never reported")
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)


def run_plain(name, args, env_of, stdin_text="", agent_lab=None):
    """Runs the binary with pipes (no terminal); returns a Result. With
    `agent_lab` the run reaches the agent, which is stopped (stop_agent)."""
    if agent_lab is not None:
        with AGENT_TURN:
            return run_plain_now(name, args, env_of, stdin_text, agent_lab)
    return run_plain_now(name, args, env_of, stdin_text, None)


def run_plain_now(name, args, env_of, stdin_text, agent_lab):
    tmpdir = tempfile.mkdtemp(prefix=f"tmp-{name}-", dir=ROOT)
    cwd = tempfile.mkdtemp(prefix=f"cwd-{name}-", dir=ROOT)
    seen = reports(agent_lab) if agent_lab is not None else 0
    start = time.monotonic()
    proc = subprocess.Popen([BINARY, *args], cwd=cwd, env=env_of(tmpdir), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if agent_lab is not None:
            proc.stdin.write(stdin_text.encode())
            proc.stdin.close()
            proc.stdin = None
            stdin_text = ""
            stop_agent(proc, agent_lab, seen)
        out, err = proc.communicate(stdin_text.encode(), timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return Result(None, out.decode(errors="replace"), 60, tmpdir, cwd, "timeout; stderr: " + err.decode())
    except AssertionError as e:
        proc.kill()
        out, err = proc.communicate()
        return Result(None, out.decode(errors="replace"), 0, tmpdir, cwd, f"{e}; stderr: " + err.decode())
    return Result(proc.returncode, out.decode(errors="replace"), time.monotonic() - start, tmpdir, cwd)


class Terminal:
    """The binary on a pseudo-terminal, driven like a user would."""

    def __init__(self, name, args, env_of):
        self.master, self.slave = pty.openpty()
        self.tmpdir = tempfile.mkdtemp(prefix=f"tmp-{name}-", dir=ROOT)
        self.cwd = tempfile.mkdtemp(prefix=f"cwd-{name}-", dir=ROOT)
        # The dialogue is compared byte for byte: without TERM the agent that
        # follows it runs without the status view (test_status_view.py
        # covers the view).
        env = {k: v for k, v in env_of(self.tmpdir).items() if k != "TERM"}
        self.proc = subprocess.Popen([BINARY, *args], cwd=self.cwd, env=env, stdin=self.slave,
                                     stdout=self.slave, stderr=subprocess.DEVNULL, start_new_session=True)
        self.shown = b""
        # Where the next expect() starts looking: a prompt shown earlier must
        # not satisfy a wait for the same prompt shown again.
        self.seen = 0

    def text(self):
        # The terminal turns "\n" into "\r\n"; compare in program terms.
        return self.shown.decode(errors="replace").replace("\r\n", "\n")

    def expect(self, wanted, timeout=15):
        """Waits until `wanted` is shown after everything matched before."""
        deadline = time.monotonic() + timeout
        while (found := self.text().find(wanted, self.seen)) < 0:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"terminal never showed {wanted!r}; shown: {self.text()!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"terminal closed before {wanted!r}; shown: {self.text()!r}")
                self.shown += chunk
        self.seen = found + len(wanted)

    def wait_raw(self):
        """Waits until the program switched the terminal off echo (the password reader)."""
        deadline = time.monotonic() + 10
        while termios.tcgetattr(self.slave)[3] & termios.ECHO:
            if time.monotonic() > deadline:
                raise AssertionError("password reader never switched the terminal to raw mode")
            time.sleep(0.01)

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=30):
        """Waits for the exit and collects the rest of the output."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = None
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.shown += chunk
        return rc

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


def run_terminal(name, args, env_of, script, agent_lab=None):
    """Runs a scripted terminal session; returns (rc, transcript, error).
    With `agent_lab` the script ends in the agent, which it stops."""
    if agent_lab is not None:
        with AGENT_TURN:
            seen = reports(agent_lab)
            return run_terminal_now(name, args, env_of,
                                    lambda term: script(term, lambda: stop_agent(term.proc, agent_lab, seen)))
    return run_terminal_now(name, args, env_of, script)


def run_terminal_now(name, args, env_of, script):
    term = Terminal(name, args, env_of)
    try:
        script(term)
        rc = term.finish()
        return Result(rc, term.text(), 0, term.tmpdir, term.cwd)
    except AssertionError as e:
        return Result(None, term.text(), 0, term.tmpdir, term.cwd, str(e))
    finally:
        term.close()


ROOT = None
LABS = {}
RESULTS = {}
DEVICES = {}  # name -> (id, ipv4 address)


def device_line(index, name, colour=False):
    """One line of the device list, as the binary prints it."""
    dev_id, ipv4 = DEVICES[name]
    hw = "68:a3:%02x:%02x:%02x:%02x" % tuple((dev_id >> s) & 0xFF for s in (24, 16, 8, 0))
    idx = f"[{index}]".ljust(5)
    if not colour:
        extra = " default" if name == HOST else ""
        return f"{idx} {hw} {ipv4:<15} ● offline {name}{extra}\n"
    shown_name = f"\x1b[34m{name}\x1b[0m"
    if name == HOST:
        idx = f"\x1b[36m{idx}\x1b[0m"
        shown_name += "\x1b[36m default\x1b[0m"
    return f"{idx} {hw} {ipv4:<15} \x1b[31m●\x1b[0m offline {shown_name}\n"


def device_list(colour=False):
    default = f"默认：[2]{HOST}"
    if colour:
        default = f"\x1b[36m{default}\x1b[0m"
    return ("\n设备列表：\n[0]   创建一个新设备\n" + device_line(1, "box-a", colour) + device_line(2, HOST, colour)
            + device_line(3, "box-c", colour) + "\n"
            + f"请输入设备数字序号[0-3]选择设备，并按回车确认 {default}\nDevice Number: "), default


def interactive_choice(term, stop):
    term.expect(ACCOUNT_PROMPT)
    term.type("dev@x.net\r")
    term.expect(PASSWORD_PROMPT)
    term.wait_raw()
    term.type("pw")
    term.type("\r")
    term.expect("Device Number: ")
    term.type("abcdefghijklmn\r")
    term.expect("有误")
    term.expect("Device Number: ")
    term.type("7\r")
    term.expect("不存在")
    term.expect("Device Number: ")
    term.type("\r")  # the default: the device named like this host
    stop()
    term.expect("Bye~")


def interactive_ctrl_c(term):
    term.expect(ACCOUNT_PROMPT)
    term.type("dev@x.net\r")
    term.expect(PASSWORD_PROMPT)
    term.wait_raw()
    term.type("p")
    term.type("\x03")


def interactive_new_device(term, stop):
    term.expect(ACCOUNT_PROMPT)
    term.type("bad@x.net\r")
    term.expect(PASSWORD_PROMPT)
    term.wait_raw()
    term.type("wrong\r")
    term.expect("登录失败: ")
    term.expect(ACCOUNT_PROMPT)
    term.type("new@x.net\r")
    term.expect(PASSWORD_PROMPT)
    term.wait_raw()
    term.type("pw2\r")
    stop()
    term.expect("Bye~")


def setUpModule():
    global ROOT
    ROOT = tempfile.mkdtemp(prefix="zenmar-e2e-cmd-")
    try:
        # Lab "main": the logins. Lab "stable": a newer version exists.
        # Lab "old": this version is too old. Separate labs keep their
        # request logs apart.
        # Labs "piped" and "tty": the same accounts as "main" for the two
        # dialogues, whose device lists must show no device online.
        for name in ("main", "stable", "old", "piped", "tty"):
            LABS[name] = Lab(ROOT, name)
        main = LABS["main"]
        for lab_ in (main, LABS["piped"], LABS["tty"]):
            lab("add-account", lab_.dir, "dev@x.net", "pw")
            lab("add-account", lab_.dir, "new@x.net", "pw2")
            for name, dev_id in (("box-a", 11), (HOST, 12), ("box-c", 300)):
                words = lab("add-device", lab_.dir, "dev@x.net", name, "--id", str(dev_id)).split()
                DEVICES[name] = (dev_id, words[-1].split("/")[0])
        lab("set-update", LABS["stable"].dir, "stable", "https://dl.example.net/new")
        lab("set-update", LABS["old"].dir, "force", "https://dl.example.net/latest")
        for lab_ in LABS.values():
            lab_.start()
        # A port with nothing listening: the control service is down.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            down_port = s.getsockname()[1]

        env_main = main.env
        env_piped = LABS["piped"].env
        env_tty = LABS["tty"].env
        env_stable = LABS["stable"].env
        env_old = LABS["old"].env

        def env_down(tmpdir):
            env = main.env(tmpdir)
            env["ZENMAR_API_URL"] = f"https://127.0.0.1:{down_port}/api/peer"
            return env

        login = ["-u", "dev@x.net", "-p", "pw"]
        jobs = {
            "version": (run_plain, ["-v"], env_main),
            "help": (run_plain, ["-h"], env_main),
            "undefined_option": (run_plain, ["-x"], env_main),
            "missing_value": (run_plain, ["-u"], env_main),
            "login": (run_plain, login + ["-d", "68:a3:00:00:00:0b"], env_main, "", main),
            "login_zero_prefix": (run_plain, login + ["-d", "00:00:00:00:01:2c", "-debug", "6"], env_main, "",
                                  main),
            "login_unknown_device": (run_plain, login + ["-d", "68:a3:00:00:00:63"], env_main),
            "wrong_password": (run_plain, ["-u", "dev@x.net", "-p", "nope", "-d", "68:a3:00:00:00:0b"], env_main),
            "missing_device": (run_plain, login, env_main),
            "bad_device": (run_plain, login + ["-d", "68:a3:00"], env_main),
            "token_stable": (run_plain, ["-t", "some-token", "-u", "dev@x.net", "-logpath", "LOGPATH"], env_stable),
            "outdated": (run_plain, ["-token", "some-token"], env_old),
            "service_down": (run_plain, ["-t", "x"], env_down),
            "piped_dialogue": (run_plain, [], env_piped, "dev@x.net\npw\n3\n", LABS["piped"]),
            "tty_choice": (run_terminal, [], env_tty, interactive_choice, LABS["tty"]),
            "tty_ctrl_c": (run_terminal, [], env_main, interactive_ctrl_c),
            "tty_new_device": (run_terminal, [], env_main, interactive_new_device, main),
        }
        logpath = os.path.join(ROOT, "explicit-logs")
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            futures = {}
            for name, (fn, args, env_of, *extra) in jobs.items():
                args = [logpath if a == "LOGPATH" else a for a in args]
                futures[name] = pool.submit(fn, name, args, env_of, *extra)
            for name, future in futures.items():
                RESULTS[name] = future.result()
        RESULTS["_logpath"] = logpath
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    for lab_ in LABS.values():
        lab_.stop()
    if ROOT:
        shutil.rmtree(ROOT, ignore_errors=True)


class CmdTest(unittest.TestCase):
    def result(self, name):
        r = RESULTS[name]
        self.assertIsNone(r.error, f"{name}: {r.error}")
        self.assertEqual(r.rc, 0, f"{name}: exit status; output {r.out!r}")
        return r

    def assertOutput(self, name, want):
        self.assertEqual(self.result(name).out, want, name)

    def test_version(self):
        self.assertOutput("version", VERSION_TEXT)
        # 200 ms before the message, 2 s before "Bye~".
        self.assertGreaterEqual(RESULTS["version"].seconds, 2.2)

    def test_help_and_parse_errors_show_only_the_help(self):
        for name in ("help", "undefined_option", "missing_value"):
            self.assertOutput(name, help_text())
            self.assertGreaterEqual(RESULTS[name].seconds, 3.0, name)

    def test_login_with_options(self):
        # Id 11 and id 300 (the prefix bytes of -d do not matter).
        self.assertOutput("login", STOPPED)
        self.assertOutput("login_zero_prefix", STOPPED)
        show = LABS["main"].show()
        dev_devices = sorted(d["id"] for d in show["devices"] if d["account"] == "dev@x.net")
        self.assertEqual(dev_devices, [11, 12, 300], "a login with -d must not create a device")

    def test_login_failures(self):
        self.assertOutput("wrong_password", with_message("登录失败: request api fail: 账号或密码错误") + "Bye~\n")
        out = self.result("login_unknown_device").out
        self.assertTrue(out.startswith("\n登录失败: request api fail: "), out)
        self.assertTrue(out.endswith("\n\nBye~\n"), out)

    def test_missing_or_bad_options_show_message_and_help(self):
        self.assertOutput("missing_device", with_message("需要使用 -d 参数指定设备ID") + help_text())
        self.assertOutput("bad_device", with_message("设备ID格式有误，请登录控制台查看设备ID") + help_text())

    def test_token_makes_no_login_request(self):
        # The token is not one the lab gave out: the agent's first report is
        # refused, which ends it before anything was set up.
        self.assertOutput("token_stable", "有新版本可用，访问 https://dl.example.net/new 下载\n"
                          + with_message("request api fail: invalid token") + "Bye~\n")
        requests = LABS["stable"].requests()
        self.assertTrue(requests[0].startswith("GET /api/peer/check_update"), requests)
        self.assertFalse([r for r in requests if "/code" in r or "/token" in r], requests)

    def test_outdated_version(self):
        # Not a terminal: the text comes without colour codes.
        self.assertOutput("outdated", with_message("版本过低，请访问 https://dl.example.net/latest 下载最新版本")
                          + "Bye~\n")
        requests = LABS["old"].requests()
        self.assertEqual(len(requests), 1, requests)

    def test_service_down(self):
        self.assertOutput("service_down", with_message("Check update fail, Please check network") + "Bye~\n")

    def test_log_paths(self):
        # Default: $TMPDIR/zenmar/error.log, holding the log's last lines.
        r = self.result("login")
        log = os.path.join(r.tmpdir, "zenmar", "error.log")
        self.assertTrue(os.path.isfile(log), log)
        with open(log) as f:
            self.assertIn("[NOTICE]", f.read())
        self.assertFalse(os.path.exists(os.path.join(r.cwd, "zenmar.log")))
        # "-debug" anywhere on the command line: ./zenmar.log; level 6 writes debug.log.
        r = self.result("login_zero_prefix")
        self.assertTrue(os.path.isfile(os.path.join(r.cwd, "zenmar.log", "debug.log")))
        self.assertFalse(os.path.exists(os.path.join(r.tmpdir, "zenmar")))
        # -logpath names the directory.
        self.assertTrue(os.path.isfile(os.path.join(RESULTS["_logpath"], "error.log")))

    def test_dialogue_without_terminal(self):
        listing, default = device_list(colour=False)
        self.assertOutput("piped_dialogue", banner() + ACCOUNT_PROMPT + PASSWORD_PROMPT + "\n" + listing + STOPPED)

    def test_dialogue_on_terminal(self):
        r = self.result("tty_choice")
        listing, default = device_list(colour=True)
        # The terminal echoes the account (line mode); the password shows as
        # one "*" per character and is never echoed itself.
        want = (banner() + ACCOUNT_PROMPT + "dev@x.net\n" + PASSWORD_PROMPT + "**\n" + listing
                + "abcdefghijklmn\n"
                + "输入内容 \x1b[31mabcdefghij\x1b[0m 有误，请重新输入设备数字序号[0-3] " + default + "\nDevice Number: "
                + "7\n"
                + "设备数字序号 \x1b[31m[7]\x1b[0m 不存在，请重新输入[0-3] " + default + "\nDevice Number: "
                + "\n" + STOPPED)
        self.assertEqual(r.out, want)
        self.assertNotIn("pw", r.out.split(PASSWORD_PROMPT, 1)[1])

    def test_ctrl_c_at_password_ends_quietly(self):
        r = self.result("tty_ctrl_c")
        self.assertEqual(r.out, banner() + ACCOUNT_PROMPT + "dev@x.net\n" + PASSWORD_PROMPT + "*\n")

    def test_dialogue_creates_a_device(self):
        r = self.result("tty_new_device")
        self.assertIn("登录失败: request api fail: 账号或密码错误\n" + ACCOUNT_PROMPT, r.out)
        self.assertNotIn("设备列表", r.out)  # an account without devices gets no list
        self.assertTrue(r.out.endswith("Password: ***\n" + STOPPED), r.out)
        show = LABS["main"].show()
        created = [d for d in show["devices"] if d["account"] == "new@x.net"]
        self.assertEqual([d["name"] for d in created], [HOST])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv[1])
    if len(sys.argv) >= 5:
        WEBSITE, EMAIL, TOKEN = sys.argv[2:5]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
