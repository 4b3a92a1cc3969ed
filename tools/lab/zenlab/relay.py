"""The lab's relay node: `lab relay` starts the C++ program zenmar-lab-relay,
the other `relay-*` commands talk to the running node over DIR/relay.sock
(one request line, one answer line: "ok ..." or "error ...")."""

import json
import os
import shutil
import socket

from .store import LabError

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))
BINARY = "zenmar-lab-relay"


def find_binary():
    """$ZENMAR_LAB_RELAY, else the binary in a build directory of this
    checkout (build/ first), else zenmar-lab-relay on PATH."""
    env = os.environ.get("ZENMAR_LAB_RELAY")
    if env:
        return env
    candidates = [os.path.join(REPO, "build", "tools", "lab", "relay", BINARY)]
    try:
        for name in sorted(os.listdir(REPO)):
            if name.startswith("build") and name != "build":
                candidates.append(os.path.join(REPO, name, "tools", "lab", "relay", BINARY))
    except OSError:
        pass
    for path in candidates:
        if os.access(path, os.X_OK):
            return path
    found = shutil.which(BINARY)
    if found:
        return found
    raise LabError(f"{BINARY} not found: build it (ninja -C build {BINARY}) or set ZENMAR_LAB_RELAY")


def run(directory, listen=None, tls_listen=None, stun=None, node_id=None, ping_interval=None, verbose=False):
    """Replaces this process with the relay node."""
    if not os.path.exists(os.path.join(directory, "lab.db")):
        raise LabError(f"{directory} is not a lab (run `lab init` first)")
    argv = [BINARY, directory]
    for flag, value in (("--listen", listen), ("--tls-listen", tls_listen), ("--stun", stun),
                        ("--node-id", node_id), ("--ping-interval", ping_interval)):
        if value is not None:
            argv += [flag, str(value)]
    if verbose:
        argv.append("--verbose")
    os.execv(find_binary(), argv)


def request(directory, line, timeout=60.0):
    """Sends one request line to the running node; returns the text after
    "ok " or raises LabError with the node's error."""
    path = os.path.join(directory, "relay.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(path)
        except OSError as e:
            raise LabError(f"no relay node running for {directory} ({path}: {e.strerror})") from None
        s.sendall(line.encode("utf-8") + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    answer = answer.decode("utf-8").rstrip("\n")
    if answer.startswith("ok"):
        return answer[3:]
    if answer.startswith("error "):
        raise LabError(answer[6:])
    raise LabError(f"unexpected answer from the relay node: {answer!r}")


def status(directory):
    return json.loads(request(directory, "status"))


def command(directory, name, device_id):
    """"close" or "renew" to a device; returns (kind, text) of its answer."""
    answer = request(directory, f"{name} {device_id}")
    kind, _, text = answer.partition(" ")
    return kind, text


def pipe(directory, device_id, dst, src="", listen="127.0.0.1:0", options=None):
    """Opens a pipe listener on the node; returns its address, and for an
    FTP rule (option scheme=ftp) the passive data listener's address after
    a space."""
    for what, url in (("destination", dst), ("source", src)):
        if any(c.isspace() for c in url):
            raise LabError(f"{what} URL {url!r} contains white space")
    words = [f"{key}={value}" for key, value in (options or {}).items()]
    for key, value in (options or {}).items():
        if not key or "=" in key or any(c.isspace() for c in key + value):
            raise LabError(f"bad option {key!r}={value!r}: no white space, no '=' in the key")
        if key == "pipe_id":
            raise LabError("option pipe_id is the node's own")
    line = f"pipe {device_id} {listen} {dst}"
    if src or words:
        line += f" {src or '-'}"
    if words:
        line += " " + " ".join(words)
    return request(directory, line)
