#!/usr/bin/python3
"""A FastCGI application for tests: answers every request with a JSON
document of what it received (role, parameters, stdin, data).

Prints its port on the first line of standard output. With "silent" as
the first argument it reads the request and never answers."""
import json
import socket
import struct
import sys


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_record(conn):
    version, rtype, rid, length, padding, _ = struct.unpack(">BBHHBB", read_exact(conn, 8))
    content = read_exact(conn, length)
    read_exact(conn, padding)
    return rtype, rid, content


def decode_params(data):
    params, i = {}, 0
    while i < len(data):
        lengths = []
        for _ in range(2):
            if data[i] & 0x80:
                lengths.append(struct.unpack(">I", data[i:i + 4])[0] & 0x7FFFFFFF)
                i += 4
            else:
                lengths.append(data[i])
                i += 1
        name = data[i:i + lengths[0]].decode("latin-1")
        i += lengths[0]
        params[name] = data[i:i + lengths[1]].decode("latin-1")
        i += lengths[1]
    return params


def record(rtype, rid, content):
    return struct.pack(">BBHHBB", 1, rtype, rid, len(content), 0, 0) + content


def serve(conn, silent):
    role, params_raw, stdin, data = None, b"", b"", b""
    done = set()
    rid = 0
    while done != {4, 5, 8}:
        rtype, rid, content = read_record(conn)
        if rtype == 1:
            role = struct.unpack(">H", content[:2])[0]
        elif rtype in (4, 5, 8):
            if not content:
                done.add(rtype)
            elif rtype == 4:
                params_raw += content
            elif rtype == 5:
                stdin += content
            else:
                data += content
    if silent:
        conn.recv(1)  # until the client gives up
        return
    body = json.dumps({"role": role, "params": decode_params(params_raw),
                       "stdin": stdin.decode("latin-1"), "data": data.decode("latin-1")}).encode()
    out = b"Content-Type: application/json\r\nX-Echo: 1\r\n\r\n" + body
    for i in range(0, len(out), 8192):
        conn.sendall(record(6, rid, out[i:i + 8192]))
    conn.sendall(record(6, rid, b""))
    conn.sendall(record(7, rid, b"echo says hello on stderr\n"))
    conn.sendall(record(3, rid, struct.pack(">IB3x", 0, 0)))


def main():
    silent = len(sys.argv) > 1 and sys.argv[1] == "silent"
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        try:
            serve(conn, silent)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
