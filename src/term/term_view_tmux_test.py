#!/usr/bin/python3
"""The status view in a real terminal (tmux): the screen matches the layout,
a resize lays out again, Ctrl+C restores the terminal before the closing
lines, and the program exits.

Usage: term_view_tmux_test.py PATH/TO/term_view_probe
"""
import os
import subprocess
import sys
import time
import unicodedata

PROBE = os.path.abspath(sys.argv[1])
SOCK = "zenmar-term-test-%d" % os.getpid()
ENV = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TZ="UTC")
# The limiter repaints at most every 2 s; allow several rounds.
WAIT_S = 10


def tmux(*args):
    return subprocess.run(["tmux", "-L", SOCK] + list(args), env=ENV, check=True,
                          capture_output=True, text=True).stdout


def capture():
    return tmux("capture-pane", "-p", "-t", "S").split("\n")


def expected(w, h):
    out = subprocess.run([PROBE, "layout", str(w), str(h)], env=ENV, check=True,
                         capture_output=True, text=True).stdout
    rows = out.split("\n")[:h]
    # What a terminal narrower than the layout shows: the first w columns.
    return [cut(r, w).rstrip() for r in rows]


def cut(row, w):
    out, col = "", 0
    for c in row:
        width = 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1
        if col + width > w:
            break
        out += c
        col += width
    return out


def wait_for(pred, what):
    end = time.time() + WAIT_S
    while time.time() < end:
        screen = capture()
        if pred(screen):
            return screen
        time.sleep(0.1)
    raise AssertionError("%s; screen:\n%s" % (what, "\n".join(screen)))


def same(want):
    return lambda screen: [r.rstrip() for r in screen[:len(want)]] == want


def main():
    failures = 0
    try:
        tmux("new-session", "-d", "-s", "S", "-x", "80", "-y", "24",
             "env LANG=C.UTF-8 TZ=UTC %s run 2500; echo EXIT=$?; sleep 60" % PROBE)
        tmux("set-option", "-t", "S", "remain-on-exit", "on")

        wait_for(lambda s: s[1].startswith("Zenmar is Starting, Plase Wait ."), "Starting line")
        print("ok: Starting line shown")

        wait_for(same(expected(80, 24)), "80x24 screen matches the layout")
        print("ok: 80x24 screen matches the layout")

        tmux("resize-window", "-t", "S", "-x", "100", "-y", "30")
        wait_for(same(expected(100, 30)), "100x30 screen after resize")
        print("ok: resize to 100x30 lays out again")

        tmux("resize-window", "-t", "S", "-x", "60", "-y", "20")
        wait_for(same(expected(60, 20)), "60x20 screen after resize")
        print("ok: 60 columns show the 80-column layout cut at 60")

        tmux("send-keys", "-t", "S", "C-r")
        wait_for(same(expected(60, 20)), "screen after Ctrl+R")
        print("ok: Ctrl+R repaints")

        tmux("send-keys", "-t", "S", "C-c")
        screen = wait_for(lambda s: any(r.startswith("EXIT=") for r in s), "program exit")
        text = "\n".join(screen)
        assert "EXIT=0" in text, text
        assert "MAC地址" not in text and "(Ctrl+C to quit)" not in text, "view left on screen:\n" + text
        lines = [r for r in screen if r]
        assert lines[-3:] == ["Exiting...", "Bye~", "EXIT=0"], lines
        alt = tmux("display-message", "-p", "-t", "S", "#{alternate_on} #{cursor_flag} #{keypad_flag}").split()
        assert alt == ["0", "1", "0"], "terminal not restored (alternate, cursor, keypad): %s" % alt
        print("ok: Ctrl+C restores the terminal, then Exiting... and Bye~, exit status 0")

        # Without a terminal the view refuses to start.
        r = subprocess.run([PROBE, "run", "0"], env=ENV, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=10)
        assert r.returncode == 1 and "not a terminal" in r.stderr and r.stdout == "", r
        print("ok: no terminal: %s" % r.stderr.strip())
    except AssertionError as e:
        print("FAIL:", e)
        failures += 1
    finally:
        subprocess.run(["tmux", "-L", SOCK, "kill-server"], env=ENV, capture_output=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
