#!/usr/bin/python3
"""Small UDP probes run inside the NAT lab's namespaces (`natlab exec A ...`).

  nettool.py stun  [--bind PORT] [--timeout S] SERVER:PORT...
      one STUN binding request (RFC 5389) per server, all from the same local
      socket; prints one JSON line: {"local": "ip:port", "mapped": {server: "ip:port" | null}}
  nettool.py punch --bind PORT --peer IP:PORT [--timeout S]
      sends a datagram to the peer every 100 ms and waits for one from it;
      prints the source of the first datagram that arrives (exit 0), or exits 1
      after the timeout. Run on both sides at once, this is a UDP hole punch.
  nettool.py recv  --bind PORT [--timeout S]
      prints the source of the first datagram received (exit 0), exit 1 on timeout.
  nettool.py send  [--bind PORT] DEST:PORT [--count N]
      sends N datagrams (10 ms apart) to DEST.

Exit status 1 means "nothing arrived in time"; anything else unexpected is 2.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

MAGIC_COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
ATTR_MAPPED_ADDRESS = 0x0001
ATTR_XOR_MAPPED_ADDRESS = 0x0020


def parse_hostport(text):
    host, sep, port = text.rpartition(":")
    if not sep:
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST:PORT")
    return host.strip("[]"), int(port, 10)


def binding_request(txid):
    # type, length (no attributes), magic cookie, 96-bit transaction id
    return struct.pack("!HHI", BINDING_REQUEST, 0, MAGIC_COOKIE) + txid


def parse_binding_success(data, txid):
    """The mapped IPv4 "ip:port" of a success answer to `txid`, or None."""
    if len(data) < 20:
        return None
    msg_type, length, cookie = struct.unpack_from("!HHI", data, 0)
    if msg_type != BINDING_SUCCESS or cookie != MAGIC_COOKIE or data[8:20] != txid:
        return None
    end = min(len(data), 20 + length)
    pos = 20
    plain = None
    while pos + 4 <= end:
        attr, alen = struct.unpack_from("!HH", data, pos)
        value = data[pos + 4:pos + 4 + alen]
        pos += 4 + ((alen + 3) & ~3)  # attributes are padded to 4 bytes
        if len(value) < 8 or value[1] != 0x01:  # IPv4 family only
            continue
        port = struct.unpack_from("!H", value, 2)[0]
        addr = struct.unpack_from("!I", value, 4)[0]
        if attr == ATTR_XOR_MAPPED_ADDRESS:
            port ^= MAGIC_COOKIE >> 16
            addr ^= MAGIC_COOKIE
            return f"{socket.inet_ntoa(struct.pack('!I', addr))}:{port}"
        if attr == ATTR_MAPPED_ADDRESS:
            plain = f"{socket.inet_ntoa(struct.pack('!I', addr))}:{port}"
    return plain


def udp_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    return s


def cmd_stun(args):
    sock = udp_socket(args.bind)
    pending = {}
    for server in args.servers:
        txid = os.urandom(12)
        pending[txid] = server
        sock.sendto(binding_request(txid), parse_hostport(server))
    mapped = {server: None for server in args.servers}
    deadline = time.monotonic() + args.timeout
    while pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            break
        data, _ = sock.recvfrom(2048)
        for txid, server in list(pending.items()):
            addr = parse_binding_success(data, txid)
            if addr:
                mapped[server] = addr
                del pending[txid]
    local = "%s:%d" % sock.getsockname()
    print(json.dumps({"local": local, "mapped": mapped}), flush=True)
    return 0 if not pending else 1


def cmd_punch(args):
    sock = udp_socket(args.bind)
    peer = parse_hostport(args.peer)
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        sock.sendto(b"natlab punch", peer)
        if select.select([sock], [], [], 0.1)[0]:
            _, src = sock.recvfrom(2048)
            # Tell the other side too, in case our earlier datagrams were
            # dropped before its mapping existed.
            for _ in range(5):
                sock.sendto(b"natlab punch", peer)
            print("%s:%d" % src, flush=True)
            return 0
    return 1


def cmd_recv(args):
    sock = udp_socket(args.bind)
    if not select.select([sock], [], [], args.timeout)[0]:
        return 1
    _, src = sock.recvfrom(2048)
    print("%s:%d" % src, flush=True)
    return 0


def cmd_send(args):
    sock = udp_socket(args.bind)
    dest = parse_hostport(args.dest)
    for _ in range(args.count):
        sock.sendto(b"natlab probe", dest)
        time.sleep(0.01)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="nettool.py")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("stun")
    p.add_argument("--bind", type=int, default=0)
    p.add_argument("--timeout", type=float, default=2.0)
    p.add_argument("servers", nargs="+")
    p.set_defaults(run=cmd_stun)
    p = sub.add_parser("punch")
    p.add_argument("--bind", type=int, required=True)
    p.add_argument("--peer", required=True)
    p.add_argument("--timeout", type=float, default=3.0)
    p.set_defaults(run=cmd_punch)
    p = sub.add_parser("recv")
    p.add_argument("--bind", type=int, required=True)
    p.add_argument("--timeout", type=float, default=2.0)
    p.set_defaults(run=cmd_recv)
    p = sub.add_parser("send")
    p.add_argument("--bind", type=int, default=0)
    p.add_argument("--count", type=int, default=5)
    p.add_argument("dest")
    p.set_defaults(run=cmd_send)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except OSError as e:
        print(f"nettool: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
