"""The lab's state: one SQLite file, DIR/lab.db.

The file is shared by the control service, the admin commands (which may run
while the service does) and the relay node, which reads it from C++. Hence:

- WAL journal, short transactions, a busy timeout on every connection;
- device and node ids are unsigned 64-bit on the wire but SQLite integers are
  signed 64-bit, so an id is stored as the signed integer with the same 64
  bits (ids at or above 2^63 are negative in the file; C++ reads them with
  sqlite3_column_int64 and casts to uint64_t);
- login tokens and login codes are stored only as the lower-case hex SHA-256
  of their text, so a relay node checks a token by hashing the
  "Authorization" value it received and looking the hash up in `tokens`;
- a device is online when `reports.at` (Unix seconds) is at most
  ONLINE_WINDOW seconds old.
"""

import hashlib
import ipaddress
import os
import sqlite3
import time

SCHEMA_VERSION = 1

# A device counts as online for this long after its last report; the agent
# reports every 10 s, so 30 s tolerates two lost reports.
ONLINE_WINDOW = 30.0

# Login codes live five minutes: long enough to pick a device in the
# interactive dialogue, short enough that a leaked code is soon useless.
CODE_TTL = 300.0

# Automatically assigned device ids stay below 2^32: the agent's -d option
# and the hardware address 68:a3:xx:xx:xx:xx carry only the low 32 bits.
AUTO_ID_LIMIT = 1 << 32

U64_MAX = (1 << 64) - 1

SCHEMA = """
CREATE TABLE subnets (
  id              INTEGER PRIMARY KEY,
  name            TEXT NOT NULL UNIQUE,
  cidr            TEXT NOT NULL,          -- IPv4 network, e.g. 10.1.0.0/16
  ipv6_cidr       TEXT NOT NULL DEFAULT '', -- optional IPv6 network
  rate_limit_up   INTEGER NOT NULL DEFAULT 0, -- bits per second
  rate_limit_down INTEGER NOT NULL DEFAULT 0, -- bits per second
  max_conn_num    INTEGER NOT NULL DEFAULT 0,
  user_cash       REAL NOT NULL DEFAULT 0,
  flow_quota      INTEGER NOT NULL DEFAULT 0, -- bytes
  link_mode       TEXT NOT NULL DEFAULT '',
  ver             INTEGER NOT NULL DEFAULT 1  -- bumped on every change
);
CREATE TABLE accounts (
  id            INTEGER PRIMARY KEY,
  email         TEXT NOT NULL UNIQUE,
  mobile        TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,            -- see passwords.py
  subnet_id     INTEGER NOT NULL REFERENCES subnets(id),
  cash          REAL NOT NULL DEFAULT 0,
  quota         INTEGER NOT NULL DEFAULT 0, -- bytes
  notice        TEXT NOT NULL DEFAULT '',
  warning       TEXT NOT NULL DEFAULT ''
);
CREATE TABLE devices (
  id         INTEGER PRIMARY KEY,         -- uint64 stored with the same bits
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  subnet_id  INTEGER NOT NULL REFERENCES subnets(id),
  name       TEXT NOT NULL,
  ipv4       TEXT NOT NULL,               -- address/prefix length
  ipv6       TEXT NOT NULL DEFAULT '',
  ip_forward INTEGER NOT NULL DEFAULT 0,
  quick_boot INTEGER NOT NULL DEFAULT 0,
  use_tls    INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL,
  UNIQUE (subnet_id, ipv4)
);
CREATE TABLE nodes (
  id          INTEGER PRIMARY KEY,        -- uint64 stored with the same bits
  host        TEXT NOT NULL,
  http_port   INTEGER NOT NULL,
  https_port  INTEGER NOT NULL,
  stun_port   INTEGER NOT NULL,
  public_ipv4 TEXT NOT NULL DEFAULT '',
  public_ipv6 TEXT NOT NULL DEFAULT ''
);
CREATE TABLE subnet_nodes (
  seq       INTEGER PRIMARY KEY,          -- attachment order
  subnet_id INTEGER NOT NULL REFERENCES subnets(id),
  node_id   INTEGER NOT NULL REFERENCES nodes(id),
  backup    INTEGER NOT NULL DEFAULT 0,
  UNIQUE (subnet_id, node_id)
);
CREATE TABLE tokens (
  hash       TEXT PRIMARY KEY,            -- hex SHA-256 of the token text
  device_id  INTEGER NOT NULL REFERENCES devices(id),
  created_at REAL NOT NULL
);
CREATE TABLE codes (
  hash       TEXT PRIMARY KEY,            -- hex SHA-256 of the code text
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  expires_at REAL NOT NULL
);
CREATE TABLE reports (
  device_id  INTEGER PRIMARY KEY REFERENCES devices(id),
  at         REAL NOT NULL,               -- Unix seconds
  x_version  TEXT NOT NULL DEFAULT '',
  public_key TEXT NOT NULL DEFAULT '',
  body       TEXT NOT NULL                -- the last report, JSON
);
CREATE TABLE settings (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT INTO settings (key, value) VALUES ('update_type', 'current'), ('update_url', '');
"""


class LabError(Exception):
    """A refused admin operation or unusable state; its text is for the user."""


def to_db_id(value):
    """uint64 id -> the signed 64-bit integer with the same bits."""
    return value - (1 << 64) if value >= (1 << 63) else value


def from_db_id(value):
    """Inverse of to_db_id."""
    return value + (1 << 64) if value < 0 else value


def secret_hash(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def connect(path):
    """A connection in autocommit mode; callers open transactions with
    `write(conn)` when they change several rows."""
    conn = sqlite3.connect(path, timeout=10.0, isolation_level=None,
                           check_same_thread=False)
    conn.row_factory = sqlite3.Row
    conn.execute("PRAGMA busy_timeout = 10000")
    conn.execute("PRAGMA foreign_keys = ON")
    return conn


def create(path):
    conn = connect(path)
    try:
        conn.execute("PRAGMA journal_mode = WAL")
        conn.executescript("BEGIN;" + SCHEMA + f"PRAGMA user_version = {SCHEMA_VERSION}; COMMIT;")
    finally:
        conn.close()


def open_existing(path):
    if not os.path.exists(path):
        raise LabError(f"{path} does not exist (run `lab init` first)")
    conn = connect(path)
    version = conn.execute("PRAGMA user_version").fetchone()[0]
    if version != SCHEMA_VERSION:
        conn.close()
        raise LabError(f"{path}: unknown state version {version}")
    return conn


class write:
    """`with write(conn):` runs the block in one IMMEDIATE transaction, which
    takes the write lock up front so two writers never deadlock on upgrade."""

    def __init__(self, conn):
        self.conn = conn

    def __enter__(self):
        self.conn.execute("BEGIN IMMEDIATE")
        return self.conn

    def __exit__(self, exc_type, exc, tb):
        self.conn.execute("COMMIT" if exc_type is None else "ROLLBACK")
        return False


# --- settings ---------------------------------------------------------------

def get_setting(conn, key, default=""):
    row = conn.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
    return row["value"] if row else default


def set_setting(conn, key, value):
    conn.execute("INSERT INTO settings (key, value) VALUES (?, ?) "
                 "ON CONFLICT (key) DO UPDATE SET value = excluded.value", (key, value))


# --- subnets ----------------------------------------------------------------

def parse_network(text, version, what):
    try:
        net = ipaddress.ip_network(text, strict=True)
    except ValueError as e:
        raise LabError(f"bad {what} {text!r}: {e}") from None
    if net.version != version:
        raise LabError(f"bad {what} {text!r}: not an IPv{version} network")
    return net


def add_subnet(conn, name, cidr, ipv6_cidr="", link_mode=""):
    if not name:
        raise LabError("subnet name is empty")
    net4 = parse_network(cidr, 4, "subnet range")
    # The network and broadcast addresses are never handed out, so a /31 or
    # /32 would leave no address for a device.
    if net4.prefixlen > 30:
        raise LabError(f"subnet range {cidr} is too small (at most /30)")
    if ipv6_cidr:
        net6 = parse_network(ipv6_cidr, 6, "IPv6 range")
        # A device's IPv6 address has the same host offset as its IPv4 one.
        if net6.num_addresses < net4.num_addresses:
            raise LabError(f"IPv6 range {ipv6_cidr} is smaller than {cidr}")
    with write(conn):
        if conn.execute("SELECT 1 FROM subnets WHERE name = ?", (name,)).fetchone():
            raise LabError(f"subnet {name!r} already exists")
        cur = conn.execute("INSERT INTO subnets (name, cidr, ipv6_cidr, link_mode) VALUES (?, ?, ?, ?)",
                           (name, str(net4), ipv6_cidr and str(ipaddress.ip_network(ipv6_cidr)), link_mode))
        return cur.lastrowid


def find_subnet(conn, name):
    """The subnet called `name`, or the only subnet when `name` is empty."""
    if name:
        row = conn.execute("SELECT * FROM subnets WHERE name = ?", (name,)).fetchone()
        if row is None:
            raise LabError(f"no subnet named {name!r}")
        return row
    rows = conn.execute("SELECT * FROM subnets ORDER BY id").fetchall()
    if not rows:
        raise LabError("there is no subnet yet (lab add-subnet)")
    if len(rows) > 1:
        raise LabError("there are several subnets: choose one with --subnet")
    return rows[0]


def subnet_node_ids(conn, subnet_id, backup):
    rows = conn.execute("SELECT node_id FROM subnet_nodes WHERE subnet_id = ? AND backup = ? ORDER BY seq",
                        (subnet_id, 1 if backup else 0)).fetchall()
    return [from_db_id(r["node_id"]) for r in rows]


def subnet_nodes(conn, subnet_id):
    """Node rows of the subnet: main nodes, then backup nodes, each in order of attachment."""
    return conn.execute("SELECT n.* FROM subnet_nodes s JOIN nodes n ON n.id = s.node_id "
                        "WHERE s.subnet_id = ? ORDER BY s.backup, s.seq", (subnet_id,)).fetchall()


# --- accounts ---------------------------------------------------------------

def add_account(conn, email, password_hash, subnet_name="", mobile="", cash=0.0, quota=0):
    if not email:
        raise LabError("account e-mail is empty")
    with write(conn):
        subnet = find_subnet(conn, subnet_name)
        for key, value in (("email", email), ("mobile", mobile)):
            if not value:
                continue
            # Login accepts either text, so neither may name two accounts.
            if conn.execute("SELECT 1 FROM accounts WHERE email = ? OR (mobile != '' AND mobile = ?)",
                            (value, value)).fetchone():
                raise LabError(f"an account with {key} {value!r} already exists")
        cur = conn.execute("INSERT INTO accounts (email, mobile, password_hash, subnet_id, cash, quota) "
                           "VALUES (?, ?, ?, ?, ?, ?)",
                           (email, mobile, password_hash, subnet["id"], float(cash), int(quota)))
        return cur.lastrowid


def find_account(conn, username):
    """The account whose e-mail or mobile number is `username`, or None."""
    if not username:
        return None
    row = conn.execute("SELECT * FROM accounts WHERE email = ?", (username,)).fetchone()
    if row is None:
        row = conn.execute("SELECT * FROM accounts WHERE mobile != '' AND mobile = ?", (username,)).fetchone()
    return row


def account_by_email(conn, email):
    row = conn.execute("SELECT * FROM accounts WHERE email = ?", (email,)).fetchone()
    if row is None:
        raise LabError(f"no account {email!r}")
    return row


# --- devices ----------------------------------------------------------------

def _next_device_id(conn):
    row = conn.execute("SELECT MAX(id) FROM devices WHERE id BETWEEN 1 AND ?", (AUTO_ID_LIMIT - 1,)).fetchone()
    next_id = (row[0] or 0) + 1
    if next_id >= AUTO_ID_LIMIT:
        raise LabError("no free device id below 2^32")
    return next_id


def _next_addresses(conn, subnet):
    """The lowest free host address of the subnet (network and broadcast
    excluded) as "a.b.c.d/len", and the IPv6 address with the same host
    offset in the subnet's IPv6 range ("" without one)."""
    net4 = ipaddress.ip_network(subnet["cidr"])
    used = set()
    for r in conn.execute("SELECT ipv4 FROM devices WHERE subnet_id = ?", (subnet["id"],)):
        used.add(int(ipaddress.ip_interface(r["ipv4"]).ip) - int(net4.network_address))
    offset = 1
    while offset in used:
        offset += 1
    if offset >= net4.num_addresses - 1:
        raise LabError(f"subnet {subnet['name']} has no free address")
    ipv4 = f"{net4.network_address + offset}/{net4.prefixlen}"
    ipv6 = ""
    if subnet["ipv6_cidr"]:
        net6 = ipaddress.ip_network(subnet["ipv6_cidr"])
        ipv6 = f"{net6.network_address + offset}/{net6.prefixlen}"
    return ipv4, ipv6


def add_device(conn, account, name, device_id=None):
    """Creates a device of `account` in its subnet; returns its id. Runs in
    its own transaction unless the caller already holds one."""
    if device_id is not None and not 1 <= device_id <= U64_MAX:
        raise LabError(f"device id {device_id} is outside 1..2^64-1")

    def insert():
        new_id = _next_device_id(conn) if device_id is None else device_id
        if conn.execute("SELECT 1 FROM devices WHERE id = ?", (to_db_id(new_id),)).fetchone():
            raise LabError(f"device {new_id} already exists")
        subnet = conn.execute("SELECT * FROM subnets WHERE id = ?", (account["subnet_id"],)).fetchone()
        ipv4, ipv6 = _next_addresses(conn, subnet)
        conn.execute("INSERT INTO devices (id, account_id, subnet_id, name, ipv4, ipv6, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)",
                     (to_db_id(new_id), account["id"], subnet["id"], name, ipv4, ipv6, time.time()))
        return new_id

    if conn.in_transaction:
        return insert()
    with write(conn):
        return insert()


def add_members(conn, account, count, prefix="member", at=None):
    """Adds `count` synthetic devices to `account`'s subnet in one
    transaction, each with a report row at `at` (default now), so that they
    are listed online to every member until ONLINE_WINDOW after it
    (touch_reports keeps them online). No agent runs for them: the report
    carries a random public key and an address book of documentation
    addresses (198.51.100.0/24, TEST-NET-2) that no lab routes, so every
    path to them fails. Returns [(device id, ipv4)]."""
    import json
    import secrets
    if count < 1:
        raise LabError("count must be at least 1")
    at = time.time() if at is None else at
    with write(conn):
        subnet = conn.execute("SELECT * FROM subnets WHERE id = ?", (account["subnet_id"],)).fetchone()
        if subnet is None:
            raise LabError(f"account {account['email']} has no subnet")
        net4 = ipaddress.ip_network(subnet["cidr"])
        net6 = ipaddress.ip_network(subnet["ipv6_cidr"]) if subnet["ipv6_cidr"] else None
        used = {int(ipaddress.ip_interface(r["ipv4"]).ip) - int(net4.network_address)
                for r in conn.execute("SELECT ipv4 FROM devices WHERE subnet_id = ?", (subnet["id"],))}
        next_id = _next_device_id(conn)
        offset = 1
        out = []
        for i in range(count):
            while offset in used:
                offset += 1
            if offset >= net4.num_addresses - 1:
                raise LabError(f"subnet {subnet['name']} ({subnet['cidr']}) has no room for {count} more devices")
            used.add(offset)
            ipv4 = f"{net4.network_address + offset}/{net4.prefixlen}"
            ipv6 = f"{net6.network_address + offset}/{net6.prefixlen}" if net6 else ""
            device_id = next_id + i
            if device_id >= AUTO_ID_LIMIT:
                raise LabError("no free device id below 2^32")
            conn.execute("INSERT INTO devices (id, account_id, subnet_id, name, ipv4, ipv6, created_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)",
                         (to_db_id(device_id), account["id"], subnet["id"], f"{prefix}-{device_id}", ipv4, ipv6, at))
            key = secrets.token_hex(32)
            book = [f"2|198.51.100.{1 + i % 254}:{20000 + i % 40000}", f"1|192.0.2.{1 + i % 254}:{20000 + i % 40000}"]
            body = json.dumps({"public_key": key, "nat_type": 1, "address_book": book}, separators=(",", ":"))
            store_report(conn, device_id, at, "", key, body)
            out.append((device_id, ipv4))
        return out


def touch_reports(conn, device_ids, at=None):
    """Sets the report time of the devices to `at` (default now): online
    for another ONLINE_WINDOW."""
    at = time.time() if at is None else at
    with write(conn):
        conn.executemany("UPDATE reports SET at = ? WHERE device_id = ?", [(at, to_db_id(d)) for d in device_ids])


def account_devices(conn, account_id):
    rows = conn.execute("SELECT * FROM devices WHERE account_id = ?", (account_id,)).fetchall()
    return sorted(rows, key=lambda r: from_db_id(r["id"]))


def subnet_devices(conn, subnet_id):
    rows = conn.execute("SELECT * FROM devices WHERE subnet_id = ?", (subnet_id,)).fetchall()
    return sorted(rows, key=lambda r: from_db_id(r["id"]))


def device(conn, device_id):
    return conn.execute("SELECT * FROM devices WHERE id = ?", (to_db_id(device_id),)).fetchone()


def last_report_times(conn):
    """device id (uint64) -> Unix time of its last report."""
    return {from_db_id(r["device_id"]): r["at"] for r in conn.execute("SELECT device_id, at FROM reports")}


# --- nodes ------------------------------------------------------------------

def add_node(conn, subnet_name, host, http_port, https_port, stun_port,
             ipv4="", ipv6="", backup=False, node_id=None):
    if not host:
        raise LabError("node host is empty")
    for what, port in (("HTTP", http_port), ("HTTPS", https_port), ("STUN", stun_port)):
        if not 0 <= port <= 65535:
            raise LabError(f"{what} port {port} is outside 0..65535")
    for version, text in ((4, ipv4), (6, ipv6)):
        if not text:
            continue
        try:
            addr = ipaddress.ip_address(text)
        except ValueError:
            raise LabError(f"bad public IPv{version} address {text!r}") from None
        if addr.version != version:
            raise LabError(f"bad public IPv{version} address {text!r}")
    if node_id is not None and not 1 <= node_id <= U64_MAX:
        raise LabError(f"node id {node_id} is outside 1..2^64-1")
    with write(conn):
        subnet = find_subnet(conn, subnet_name)
        if node_id is None:
            row = conn.execute("SELECT MAX(id) FROM nodes WHERE id BETWEEN 1 AND ?", (AUTO_ID_LIMIT - 1,)).fetchone()
            node_id = (row[0] or 0) + 1
        elif conn.execute("SELECT 1 FROM nodes WHERE id = ?", (to_db_id(node_id),)).fetchone():
            raise LabError(f"node {node_id} already exists")
        conn.execute("INSERT INTO nodes (id, host, http_port, https_port, stun_port, public_ipv4, public_ipv6) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)",
                     (to_db_id(node_id), host, http_port, https_port, stun_port,
                      ipv4 and str(ipaddress.ip_address(ipv4)), ipv6 and str(ipaddress.ip_address(ipv6))))
        conn.execute("INSERT INTO subnet_nodes (subnet_id, node_id, backup) VALUES (?, ?, ?)",
                     (subnet["id"], to_db_id(node_id), 1 if backup else 0))
        conn.execute("UPDATE subnets SET ver = ver + 1 WHERE id = ?", (subnet["id"],))
        return node_id


# --- login codes and tokens ---------------------------------------------------

def store_code(conn, code, account_id, now):
    with write(conn):
        # Expired codes are useless; drop them while holding the lock anyway.
        conn.execute("DELETE FROM codes WHERE expires_at < ?", (now,))
        conn.execute("INSERT INTO codes (hash, account_id, expires_at) VALUES (?, ?, ?)",
                     (secret_hash(code), account_id, now + CODE_TTL))


def take_code(conn, code, now):
    """Spends a login code inside the caller's transaction: returns the
    account id it was issued for, or None when it is unknown, used or expired."""
    if not code:
        return None
    h = secret_hash(code)
    row = conn.execute("SELECT account_id, expires_at FROM codes WHERE hash = ?", (h,)).fetchone()
    if row is None:
        return None
    conn.execute("DELETE FROM codes WHERE hash = ?", (h,))
    if row["expires_at"] < now:
        return None
    return row["account_id"]


def store_token(conn, token, device_id, now):
    conn.execute("INSERT INTO tokens (hash, device_id, created_at) VALUES (?, ?, ?)",
                 (secret_hash(token), to_db_id(device_id), now))


def token_device(conn, token):
    """The device row the token is bound to, or None."""
    if not token:
        return None
    return conn.execute("SELECT d.* FROM tokens t JOIN devices d ON d.id = t.device_id WHERE t.hash = ?",
                        (secret_hash(token),)).fetchone()


def store_report(conn, device_id, at, x_version, public_key, body):
    conn.execute("INSERT INTO reports (device_id, at, x_version, public_key, body) VALUES (?, ?, ?, ?, ?) "
                 "ON CONFLICT (device_id) DO UPDATE SET at = excluded.at, x_version = excluded.x_version, "
                 "public_key = excluded.public_key, body = excluded.body",
                 (to_db_id(device_id), at, x_version, public_key, body))
