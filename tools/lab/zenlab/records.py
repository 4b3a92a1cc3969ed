"""The agent's control-plane records built from rows of the state.

Key names and order follow the records the agent decodes (Peer, Node,
Subnet, PeerProfile). Ids are Python ints, so the JSON encoder writes them
exactly even above 2^53. Lists that are empty are written as null, the form
the agent also receives from the managed service for absent lists.
"""

from .store import ONLINE_WINDOW, from_db_id, subnet_devices, subnet_node_ids, subnet_nodes


def _list_or_null(items):
    return items if items else None


def peer(row, report_times, now):
    """A device row as the Peer record; online when it reported within ONLINE_WINDOW."""
    device_id = from_db_id(row["id"])
    last = report_times.get(device_id)
    return {
        "id": device_id,
        "name": row["name"],
        "subnet_id": row["subnet_id"],
        "ipv4": row["ipv4"],
        "ipv6": row["ipv6"],
        "ip_forward": row["ip_forward"],
        "quick_boot": row["quick_boot"],
        "use_tls": row["use_tls"],
        "online": last is not None and now - last <= ONLINE_WINDOW,
    }


def node(row):
    return {
        "id": from_db_id(row["id"]),
        "http_port": row["http_port"],
        "https_port": row["https_port"],
        "stun_port": row["stun_port"],
        "public_ipv4": row["public_ipv4"],
        "public_ipv6": row["public_ipv6"],
        "host": row["host"],
    }


def subnet(conn, row):
    return {
        "id": row["id"],
        "name": row["name"],
        "cidr": row["cidr"],
        "nodes": _list_or_null(subnet_node_ids(conn, row["id"], backup=False)),
        "nodes_bak": _list_or_null(subnet_node_ids(conn, row["id"], backup=True)),
        "rate_limit_up": row["rate_limit_up"],
        "rate_limit_down": row["rate_limit_down"],
        "max_conn_num": row["max_conn_num"],
        "user_cash": row["user_cash"],
        "flow_quota": row["flow_quota"],
        "link_mode": row["link_mode"],
        "ver": row["ver"],
    }


def profile(conn, device_row, account_row, report_times, now):
    """The PeerProfile answered to a report of `device_row`."""
    own = peer(device_row, report_times, now)
    subnet_row = conn.execute("SELECT * FROM subnets WHERE id = ?", (device_row["subnet_id"],)).fetchone()
    result = dict(own)
    result.update({
        "email": account_row["email"],
        "mobile": account_row["mobile"],
        "user_cash": account_row["cash"],
        "flow_quota": account_row["quota"],
        "notice": account_row["notice"],
        "warning": account_row["warning"],
        "subnet": None,
        "nodes": None,
        "mesh": None,
    })
    if subnet_row is None:
        return result
    result["subnet"] = subnet(conn, subnet_row)
    result["nodes"] = _list_or_null([node(r) for r in subnet_nodes(conn, subnet_row["id"])])
    members = [peer(r, report_times, now) for r in subnet_devices(conn, subnet_row["id"])
               if r["id"] != device_row["id"]]
    result["mesh"] = _list_or_null(members)
    return result
