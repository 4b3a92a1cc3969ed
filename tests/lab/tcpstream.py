#!/usr/bin/python3
"""One TCP byte stream between two namespaces of the NAT lab, with its
SHA-256 and the receiver's timing (`natlab exec B .../tcpstream.py recv ...`).

  tcpstream.py recv --listen ADDR:PORT [--progress BYTES] [--timeout S]
      accepts one connection and reads it to its end. Prints "ready" once
      listening, "progress N" each time another BYTES (default 1 MiB) have
      arrived, and last one JSON line: {"bytes", "sha256", "seconds" (first
      byte to end), "max_gap" (longest time without data between the first
      byte and the end, seconds), "max_gap_at" (its start, seconds after the
      first byte), "gaps_over_1s" (how many such pauses)}. The
      connection must start within S seconds (default 60) and no read may
      wait longer than S.
  tcpstream.py send --to ADDR:PORT (--file PATH | --seconds S | --bytes N) [--rate MBIT]
      sends the file, or random data for S seconds, or N random bytes;
      --rate paces the sender (Mbit/s, 10^6). Half-closes, waits for the
      receiver to close, prints one JSON line: {"bytes", "sha256", "seconds"}.

Exit status 1: the peer did not come or a read timed out; 2: bad usage.
"""

import argparse
import hashlib
import json
import os
import socket
import sys
import time

CHUNK = 64 * 1024


def hostport(text):
    host, sep, port = text.rpartition(":")
    if not sep:
        raise argparse.ArgumentTypeError(f"{text!r} is not ADDR:PORT")
    return host.strip("[]"), int(port, 10)


def cmd_recv(args):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(args.listen)
    srv.listen(1)
    srv.settimeout(args.timeout)
    print("ready", flush=True)
    conn, _ = srv.accept()
    conn.settimeout(args.timeout)
    digest = hashlib.sha256()
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    total, first, last = 0, None, None
    max_gap, max_gap_at, long_gaps = 0.0, 0.0, 0
    next_progress = args.progress
    while True:
        n = conn.recv_into(buf)
        now = time.monotonic()
        if n == 0:
            break
        if first is None:
            first = now
        else:
            gap = now - last
            if gap > max_gap:
                max_gap, max_gap_at = gap, last - first
            if gap > 1.0:
                long_gaps += 1
        last = now
        digest.update(view[:n])
        total += n
        while args.progress and total >= next_progress:
            print(f"progress {total}", flush=True)
            next_progress += args.progress
    end = time.monotonic()
    conn.close()
    print(json.dumps({"bytes": total, "sha256": digest.hexdigest(),
                      "seconds": round(end - first, 4) if first else 0.0,
                      "max_gap": round(max_gap, 4), "max_gap_at": round(max_gap_at, 3),
                      "gaps_over_1s": long_gaps}), flush=True)
    return 0


def chunks(args):
    if args.file:
        with open(args.file, "rb") as f:
            while True:
                data = f.read(CHUNK)
                if not data:
                    return
                yield data
    data = os.urandom(CHUNK)
    if args.bytes is not None:
        left = args.bytes
        while left > 0:
            yield data[:left]
            left -= len(data)
        return
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        yield data


def cmd_send(args):
    conn = socket.create_connection(args.to, timeout=30)
    conn.settimeout(None)
    digest = hashlib.sha256()
    total = 0
    start = time.monotonic()
    piece = CHUNK
    if args.rate:
        # Small writes at the paced rate keep the stream smooth (one write
        # about every 10 ms), so a pause seen by the receiver is the path's.
        piece = max(1024, min(CHUNK, int(args.rate * 1e6 / 8 / 100)))
    for data in chunks(args):
        for off in range(0, len(data), piece):
            part = data[off:off + piece]
            if args.rate:
                due = start + (total * 8) / (args.rate * 1e6)
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            conn.sendall(part)
            digest.update(part)
            total += len(part)
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)
    print(json.dumps({"bytes": total, "sha256": digest.hexdigest(),
                      "seconds": round(time.monotonic() - start, 4)}), flush=True)
    return 0


def main(argv):
    ap = argparse.ArgumentParser(prog="tcpstream.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("recv")
    p.add_argument("--listen", type=hostport, required=True)
    p.add_argument("--progress", type=int, default=1 << 20)
    p.add_argument("--timeout", type=float, default=60.0)
    p.set_defaults(run=cmd_recv)
    p = sub.add_parser("send")
    p.add_argument("--to", type=hostport, required=True)
    what = p.add_mutually_exclusive_group(required=True)
    what.add_argument("--file")
    what.add_argument("--seconds", type=float)
    what.add_argument("--bytes", type=int)
    p.add_argument("--rate", type=float, default=0.0)
    p.set_defaults(run=cmd_send)
    args = ap.parse_args(argv)
    try:
        return args.run(args)
    except (socket.timeout, ConnectionError) as e:
        print(f"tcpstream: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
