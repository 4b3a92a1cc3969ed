#!/usr/bin/python3
"""tcpsend.py HOST PORT CC < file: send stdin over one TCP connection whose
congestion control is CC (setsockopt TCP_CONGESTION; root may pick any
algorithm the kernel has, whatever the namespace's default), then half-close
and wait for the receiver to close."""
import os
import socket
import sys

host, port, cc = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, cc.encode())
s.connect((host, port))
fd = sys.stdin.fileno()
size = os.fstat(fd).st_size
off = 0
while off < size:
    off += os.sendfile(s.fileno(), fd, off, size - off)
s.shutdown(socket.SHUT_WR)
while s.recv(4096):
    pass
s.close()
