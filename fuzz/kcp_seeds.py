#!/usr/bin/env python3
"""Writes seed inputs for the KCP fuzzers (fuzz_kcp_input, fuzz_kcp_fec).

    fuzz/kcp_seeds.py fuzz/corpus/kcp_input fuzz/corpus/kcp_fec

Record formats are those documented at the top of each fuzzer.
"""
import os
import struct
import sys


def seg(cmd, sn, data=b"", frg=0, wnd=32, ts=0, una=0, conv=0):
    # conv u32, cmd u8, frg u8, wnd u16, ts u32, sn u32, una u32, len u32 (little-endian)
    return struct.pack("<IBBHIIII", conv, cmd, frg, wnd, ts, sn, una, len(data)) + data


def rec(op, body):
    return bytes([op]) + struct.pack("<H", len(body)) + body


def fec(seqid, flag, body):
    return struct.pack("<IH", seqid, flag) + body


def main():
    out_input, out_fec = sys.argv[1], sys.argv[2]
    os.makedirs(out_input, exist_ok=True)
    os.makedirs(out_fec, exist_ok=True)

    seeds = {
        "message": bytes([0])
        + rec(0, seg(81, 0, b"hello", frg=1) + seg(81, 1, b"world"))
        + rec(3, b"")
        + rec(4, b"x" * 3000)
        + rec(2, b"")
        + rec(0, seg(82, 0) + seg(84, 0, una=2, wnd=0))
        + rec(5, b"\x90")
        + rec(2, b""),
        "probe_reorder_wrap": bytes([0x13])
        + rec(0, seg(83, 0))
        + rec(2, b"")
        + rec(0, seg(81, 5, b"a") + seg(81, 3, b"b")),
    }
    for name, data in seeds.items():
        with open(os.path.join(out_input, name), "wb") as f:
            f.write(data)

    packets = b""
    for g in range(3):
        for i in range(13):
            if i < 10:
                kcp = seg(81, g * 10 + i, b"d" * (10 + i))
                body = struct.pack("<H", len(kcp) + 2) + kcp
                pkt = fec(g * 13 + i, 0xF1, body)
            else:
                pkt = fec(g * 13 + i, 0xF2, b"\x00" * 40)
            packets += struct.pack("<H", len(pkt)) + pkt
    with open(os.path.join(out_fec, "ten_three"), "wb") as f:
        f.write(bytes([1]) + packets)  # decoder starts as (10, 3)
    with open(os.path.join(out_fec, "autotune"), "wb") as f:
        f.write(bytes([0]) + packets)  # decoder starts as (1, 1)


if __name__ == "__main__":
    main()
