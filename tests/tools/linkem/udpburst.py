#!/usr/bin/python3
"""Counted UDP burst for checking linkem's loss and ordering.

  udpburst.py recv PORT COUNT      print "received=N reordered=R span=S" once
                                   COUNT datagrams arrived or 2 s passed
                                   silently (S: seconds from first to last)
  udpburst.py send HOST PORT COUNT send COUNT numbered datagrams, paced
"""
import socket
import struct
import sys
import time


def recv(port, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("0.0.0.0", port))
    print("ready", flush=True)
    s.settimeout(30.0)  # until the first datagram
    seen = set()
    last = -1
    reordered = 0
    first_at = last_at = 0.0
    while len(seen) < count:
        try:
            data = s.recv(2048)
        except socket.timeout:
            break
        last_at = time.monotonic()
        if not seen:
            first_at = last_at
        s.settimeout(2.0)
        (seq,) = struct.unpack_from("<I", data)
        if seq < last:
            reordered += 1
        last = max(last, seq)
        seen.add(seq)
    span = last_at - first_at
    print(f"received={len(seen)} reordered={reordered} span={span:.3f}", flush=True)


def send(host, port, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    pad = bytes(200)
    for i in range(count):
        s.sendto(struct.pack("<I", i) + pad, (host, port))
        if i % 50 == 49:
            time.sleep(0.002)  # ~25000 datagrams/s: no local overflow


if __name__ == "__main__":
    if sys.argv[1] == "recv":
        recv(int(sys.argv[2]), int(sys.argv[3]))
    else:
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
