"""Command line of the lab: `lab COMMAND DIR ...`."""

import argparse
import datetime
import json
import os
import sys
import time

from . import control, passwords, pki, records, relay, store


def _db(directory):
    return store.open_existing(os.path.join(directory, "lab.db"))


def _u64(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a decimal number") from None
    if not 1 <= value <= store.U64_MAX:
        raise argparse.ArgumentTypeError(f"{text} is outside 1..2^64-1")
    return value


def _port(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port {text} is outside 0..65535")
    return value


def _rfc3339(unix):
    return datetime.datetime.fromtimestamp(unix, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def cmd_init(args):
    directory = args.dir
    db_path = os.path.join(directory, "lab.db")
    if os.path.exists(db_path):
        raise store.LabError(f"{directory} is already initialised (remove it to start over)")
    os.makedirs(directory, mode=0o700, exist_ok=True)
    pki.subject_alt_names(args.host)  # refuse bad names before creating anything
    pki.create_ca_and_server(directory, args.host)
    store.create(db_path)
    print(f"initialised {directory}: state {db_path}, CA {os.path.join(directory, 'ca.pem')}")
    return 0


def cmd_control(args):
    return control.serve(args.dir, args.listen)


def cmd_add_subnet(args):
    conn = _db(args.dir)
    try:
        subnet_id = store.add_subnet(conn, args.name, args.cidr, args.ipv6 or "", args.link_mode)
    finally:
        conn.close()
    print(f"subnet {args.name} id {subnet_id}")
    return 0


def cmd_add_account(args):
    if not args.password:
        raise store.LabError("password is empty")
    if args.quota < 0:
        raise store.LabError("quota is negative")
    conn = _db(args.dir)
    try:
        account_id = store.add_account(conn, args.email, passwords.hash_password(args.password),
                                       args.subnet or "", args.mobile, args.cash, args.quota)
    finally:
        conn.close()
    print(f"account {args.email} id {account_id}")
    return 0


def cmd_add_device(args):
    conn = _db(args.dir)
    try:
        account = store.account_by_email(conn, args.email)
        device_id = store.add_device(conn, account, args.name, args.id)
        row = store.device(conn, device_id)
    finally:
        conn.close()
    print(f"device {args.name} id {device_id} {row['ipv4']} {row['ipv6']}".rstrip())
    return 0


def cmd_add_members(args):
    conn = _db(args.dir)
    try:
        account = store.account_by_email(conn, args.email)
        added = store.add_members(conn, account, args.count, args.prefix)
    finally:
        conn.close()
    for device_id, ipv4 in added:
        print(f"device {args.prefix}-{device_id} id {device_id} {ipv4}")
    return 0


def cmd_touch(args):
    conn = _db(args.dir)
    try:
        store.touch_reports(conn, args.ids)
    finally:
        conn.close()
    return 0


def cmd_add_node(args):
    conn = _db(args.dir)
    try:
        node_id = store.add_node(conn, args.subnet or "", args.host, args.http_port, args.https_port,
                                 args.stun_port, args.ipv4, args.ipv6, args.backup, args.id)
    finally:
        conn.close()
    print(f"node {args.host} id {node_id}{' (backup)' if args.backup else ''}")
    return 0


def cmd_set_update(args):
    conn = _db(args.dir)
    try:
        with store.write(conn):
            store.set_setting(conn, "update_type", args.type)
            store.set_setting(conn, "update_url", args.url)
    finally:
        conn.close()
    return 0


def show(conn, now):
    """Everything the lab knows except secrets, as one JSON-ready object."""
    times = store.last_report_times(conn)
    subnets = {r["id"]: r for r in conn.execute("SELECT * FROM subnets ORDER BY id")}
    accounts = []
    for r in conn.execute("SELECT * FROM accounts ORDER BY id"):
        accounts.append({"id": r["id"], "email": r["email"], "mobile": r["mobile"],
                         "subnet": subnets[r["subnet_id"]]["name"], "cash": r["cash"], "quota": r["quota"],
                         "notice": r["notice"], "warning": r["warning"]})
    emails = {a["id"]: a["email"] for a in accounts}
    reports = {store.from_db_id(r["device_id"]): r for r in conn.execute("SELECT * FROM reports")}
    devices = []
    for r in sorted(conn.execute("SELECT * FROM devices").fetchall(), key=lambda r: store.from_db_id(r["id"])):
        entry = records.peer(r, times, now)
        entry["account"] = emails.get(r["account_id"], "")
        rep = reports.get(entry["id"])
        entry["last_report"] = None if rep is None else {
            "at": _rfc3339(rep["at"]),
            "x_version": rep["x_version"],
            "report": json.loads(rep["body"]),
        }
        devices.append(entry)
    nodes = [records.node(r) for r in sorted(conn.execute("SELECT * FROM nodes").fetchall(),
                                             key=lambda r: store.from_db_id(r["id"]))]
    subnet_list = []
    for r in subnets.values():
        entry = records.subnet(conn, r)
        entry["ipv6_cidr"] = r["ipv6_cidr"]
        subnet_list.append(entry)
    last_check = store.get_setting(conn, "last_check_update", "")
    if last_check:
        last_check = json.loads(last_check)
        last_check["at"] = _rfc3339(last_check["at"])
    return {
        "update": {"type": store.get_setting(conn, "update_type", "current"),
                   "url": store.get_setting(conn, "update_url", "")},
        "last_x_version": store.get_setting(conn, "last_x_version", ""),
        "last_check_update": last_check or None,
        "subnets": subnet_list,
        "nodes": nodes,
        "accounts": accounts,
        "devices": devices,
    }


def cmd_show(args):
    conn = _db(args.dir)
    try:
        data = show(conn, time.time())
    finally:
        conn.close()
    json.dump(data, sys.stdout, ensure_ascii=False, indent=2)
    sys.stdout.write("\n")
    return 0


def cmd_relay(args):
    relay.run(args.dir, args.listen, args.tls_listen, args.stun, args.node_id, args.ping_interval, args.verbose)
    return 0  # not reached: run() replaces the process


def cmd_relay_status(args):
    data = relay.status(args.dir)
    if args.json:
        json.dump(data, sys.stdout, indent=2)
        sys.stdout.write("\n")
        return 0
    print(f"relay node {data['node_id'] or '(no --node-id)'}: {len(data['devices'])} device(s) connected")
    for d in data["devices"]:
        channels = "+".join(c for c in ("command", "relay") if d[c])
        print(f"  {d['id']} session {d['session']} {channels} from {d['remote']} version {d['version'] or '-'}")
    return 0


def cmd_relay_command(args):
    kind, text = relay.command(args.dir, args.name, args.device)
    if kind == "r":
        print(f"device {args.device} answered {args.name}: {text or '(empty)'}")
    else:
        print(f"device {args.device} answered {args.name} with an error: {text}")
    return 0


def cmd_relay_pipe(args):
    options = {}
    for item in args.option:
        key, eq, value = item.partition("=")
        if not eq or not key:
            raise store.LabError(f"bad option {item!r} (want KEY=VALUE)")
        options[key] = value
    addresses = relay.pipe(args.dir, args.device, args.dst, args.src or "", args.listen, options).split()
    print(addresses[0])
    if len(addresses) > 1:
        print(f"ftp passive data: {addresses[1]}")
    return 0


def build_parser():
    parser = argparse.ArgumentParser(prog="lab", description="zenmar lab: a self-hosted control service")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("init", help="create DIR with its state, CA and server certificate")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--host", action="append", default=[], metavar="NAME",
                   help="extra server certificate name or address (repeatable)")
    p.set_defaults(run=cmd_init)

    p = sub.add_parser("control", help="run the HTTPS control service until SIGTERM/SIGINT")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--listen", default="127.0.0.1:8443", metavar="HOST:PORT",
                   help="listen address, port 0 picks a free port (default 127.0.0.1:8443)")
    p.set_defaults(run=cmd_control)

    p = sub.add_parser("add-subnet", help="create a subnet")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("name", metavar="NAME")
    p.add_argument("cidr", metavar="CIDR", help="IPv4 network, e.g. 10.1.0.0/16")
    p.add_argument("--ipv6", metavar="CIDR", help="IPv6 network of the subnet")
    p.add_argument("--link-mode", default="", metavar="MODE",
                   help='"single", or anything else (default empty) for the multi link')
    p.set_defaults(run=cmd_add_subnet)

    p = sub.add_parser("add-account", help="create an account")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("email", metavar="EMAIL")
    p.add_argument("password", metavar="PASSWORD")
    p.add_argument("--subnet", metavar="NAME", help="subnet of its devices (default: the only one)")
    p.add_argument("--mobile", default="", metavar="M")
    p.add_argument("--cash", type=float, default=0.0, metavar="X")
    p.add_argument("--quota", type=int, default=0, metavar="BYTES")
    p.set_defaults(run=cmd_add_account)

    p = sub.add_parser("add-device", help="pre-create a device of an account")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("email", metavar="EMAIL")
    p.add_argument("name", metavar="NAME")
    p.add_argument("--id", type=_u64, metavar="N", help="device id (1..2^64-1; default: next free)")
    p.set_defaults(run=cmd_add_device)

    p = sub.add_parser("add-members", help="add COUNT synthetic online members (random keys, unreachable "
                       "addresses, no agent) to an account's subnet")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("email", metavar="EMAIL")
    p.add_argument("count", type=int, metavar="COUNT")
    p.add_argument("--prefix", default="member", metavar="NAME", help="device names are NAME-ID (default member)")
    p.set_defaults(run=cmd_add_members)

    p = sub.add_parser("touch", help="mark devices as having reported now (online for another 30 s)")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("ids", type=_u64, nargs="+", metavar="DEVICE_ID")
    p.set_defaults(run=cmd_touch)

    p = sub.add_parser("add-node", help="create a relay node record and attach it to a subnet")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--host", required=True, metavar="H")
    p.add_argument("--http-port", type=_port, default=80, metavar="P")
    p.add_argument("--https-port", type=_port, default=443, metavar="P")
    p.add_argument("--stun-port", type=_port, default=3478, metavar="P")
    p.add_argument("--ipv4", default="", metavar="A", help="public IPv4 address")
    p.add_argument("--ipv6", default="", metavar="A", help="public IPv6 address")
    p.add_argument("--subnet", metavar="NAME", help="subnet to attach to (default: the only one)")
    p.add_argument("--backup", action="store_true", help='attach as a backup node ("nodes_bak")')
    p.add_argument("--id", type=_u64, metavar="N", help="node id (1..2^64-1; default: next free)")
    p.set_defaults(run=cmd_add_node)

    p = sub.add_parser("set-update", help="set the answer of check_update")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("type", metavar="TYPE", help='"current", "stable", or anything else for too old')
    p.add_argument("url", metavar="URL")
    p.set_defaults(run=cmd_set_update)

    p = sub.add_parser("relay", help="run the relay node (zenmar-lab-relay) until SIGTERM/SIGINT")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--listen", metavar="HOST:PORT",
                   help="TCP listener (default: the node record's HTTP port, else 127.0.0.1:0)")
    p.add_argument("--tls-listen", metavar="HOST:PORT",
                   help="TLS listener with DIR/server.pem (default: the node record's HTTPS port, else none)")
    p.add_argument("--stun", metavar="HOST:PORT",
                   help="STUN responder (default: the node record's STUN port, else none)")
    p.add_argument("--node-id", type=_u64, metavar="N", help="the node record (lab add-node) this node serves")
    p.add_argument("--ping-interval", type=float, metavar="SECONDS",
                   help="heartbeat interval on every channel (default 5)")
    p.add_argument("--verbose", action="store_true", help="log every dropped frame and closed connection")
    p.set_defaults(run=cmd_relay)

    p = sub.add_parser("relay-status", help="devices connected to the running relay node")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--json", action="store_true", help="print the node's answer as JSON")
    p.set_defaults(run=cmd_relay_status)

    for name, text in (("close", 'send "close" to a device (the agent shuts down)'),
                       ("renew", 'send "renew" to a device (the agent reports at once)')):
        p = sub.add_parser(f"relay-{name}", help=text)
        p.add_argument("dir", metavar="DIR")
        p.add_argument("device", type=_u64, metavar="DEVICE_ID")
        p.set_defaults(run=cmd_relay_command, name=name)

    p = sub.add_parser("relay-pipe", help="open a local port whose connections reach a device as pipes")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("device", type=_u64, metavar="DEVICE_ID")
    p.add_argument("--dst", required=True, metavar="URL", help="the forward rule's destination, e.g. tcp://127.0.0.1:22")
    p.add_argument("--src", metavar="URL",
                   help="the forward rule's source (FTP: its port + 1 is the passive data port; "
                        "default tcp://LISTEN_ADDRESS)")
    p.add_argument("--option", action="append", default=[], metavar="KEY=VALUE",
                   help="an option of the forward rule, e.g. scheme=webdav or scheme=ftp (repeatable)")
    p.add_argument("--listen", default="127.0.0.1:0", metavar="HOST:PORT",
                   help="local listener (default 127.0.0.1:0); its address is printed")
    p.set_defaults(run=cmd_relay_pipe)

    p = sub.add_parser("show", help="print the state as JSON (no secrets)")
    p.add_argument("dir", metavar="DIR")
    p.set_defaults(run=cmd_show)
    return parser


def main(argv):
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except store.LabError as e:
        print(f"lab: error: {e}", file=sys.stderr)
        return 1
