"""A scripted NAT-PMP gateway on loopback for the port mapper's tests.

Usage: portmap_scripted_gateway.py MODE
Binds 127.0.0.1 on an ephemeral UDP port and prints "port N". Every datagram
received is printed as "got HEX" (flushed); a datagram "quit" ends it
(also 20 s without traffic). MODE says how mapping requests are answered:
  grant     public address 203.0.113.5, mapping internal -> same port, 7200 s
  code2     public address answered, mapping refused with result 2
  short129  a 12-byte opcode-129 answer, then nothing
  silent    nothing at all
  pcp       a PCP-only gateway: NAT-PMP mapping requests get a bare PCP
            header with result 1 (UNSUPP_VERSION), PCP MAP requests a MAP
            answer echoing their nonce: 198.51.100.7:50000 for 600 s
"""
import socket
import struct
import sys

mode = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(20)
print("port", s.getsockname()[1], flush=True)
EPOCH = 1234

while True:
    try:
        data, peer = s.recvfrom(1500)
    except socket.timeout:
        break
    if data == b"quit":
        break
    print("got", data.hex(), flush=True)
    if mode == "silent":
        continue
    if data == b"\x00\x00":
        s.sendto(struct.pack(">BBHI4s", 0, 128, 0, EPOCH, bytes([203, 0, 113, 5])), peer)
        continue
    if mode == "pcp" and len(data) == 60 and data[:2] == b"\x02\x01":
        _, _, _, life, _, nonce, proto, _, iport = struct.unpack(">BBHI16s12sB3sH", data[:42])
        if life == 0:
            continue
        ext = b"\0" * 10 + b"\xff\xff" + bytes([198, 51, 100, 7])
        answer = struct.pack(">BBBBII12s12sB3sHH16s", 2, 0x81, 0, 0, 600, EPOCH, b"\0" * 12,
                             nonce, proto, b"\0" * 3, iport, 50000, ext)
        s.sendto(answer, peer)
        continue
    if len(data) != 12 or data[:2] != b"\x00\x01":
        continue
    _, _, _, iport, _, life = struct.unpack(">BBHHHI", data)
    if life == 0:
        continue
    if mode == "grant":
        s.sendto(struct.pack(">BBHIHHI", 0, 129, 0, EPOCH, iport, iport, 7200), peer)
    elif mode == "code2":
        s.sendto(struct.pack(">BBHIHHI", 0, 129, 2, EPOCH, iport, 0, 0), peer)
    elif mode == "short129":
        s.sendto(struct.pack(">BBHI4s", 0, 129, 0, EPOCH, b"\0\0\0\0"), peer)
    elif mode == "pcp":
        s.sendto(struct.pack(">BBBBII12s", 2, 0x80, 0, 1, 0, EPOCH, b"\0" * 12), peer)
print("end", flush=True)
