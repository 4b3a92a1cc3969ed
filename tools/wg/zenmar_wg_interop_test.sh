#!/bin/bash
# zenmar-wg against Debian's wireguard-go: each in a network namespace of
# its own, joined by a veth pair, both configured with the stock wg tool.
# Checks: the daemon start (parent returns once the socket exists), wg set
# and wg setconf, pings both ways over IPv4 and IPv6 inside the tunnel, the
# dump after traffic, and that zenmar-wg exits when its interface is
# deleted. Exit 77 (skipped) without root or without the counterparts.
set -u
BIN=${1:?usage: $0 path/to/zenmar-wg}
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
for t in wg wireguard-go ip ping; do
  command -v $t >/dev/null || { echo "SKIP: $t missing"; exit 77; }
done

ID=$$
NS1=zwd$ID-a NS2=zwd$ID-b
IF1=zwa$ID IF2=zwb$ID          # names are machine-wide (the socket directory is shared)
DIR=$(mktemp -d)
GOPID=
cleanup() {
  [ -n "$GOPID" ] && kill $GOPID 2>/dev/null
  for ns in $NS1 $NS2; do
    for p in $(ip netns pids $ns 2>/dev/null); do kill $p 2>/dev/null; done
    ip netns del $ns 2>/dev/null
  done
  rm -f /var/run/wireguard/$IF1.sock /var/run/wireguard/$IF2.sock
  rm -rf "$DIR"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

ip netns add $NS1 && ip netns add $NS2 || fail "netns"
ip link add v$ID-a netns $NS1 type veth peer name v$ID-b netns $NS2 || fail "veth"
ip -n $NS1 addr add 192.168.203.1/24 dev v$ID-a
ip -n $NS2 addr add 192.168.203.2/24 dev v$ID-b
for ns in $NS1 $NS2; do ip -n $ns link set lo up; done
ip -n $NS1 link set v$ID-a up
ip -n $NS2 link set v$ID-b up

umask 077
wg genkey >"$DIR/k1"; wg genkey >"$DIR/k2"
P1=$(wg pubkey <"$DIR/k1"); P2=$(wg pubkey <"$DIR/k2")

# Without -f the command returns once the interface and socket exist.
ip netns exec $NS1 "$BIN" $IF1 || fail "zenmar-wg did not start"
[ -S /var/run/wireguard/$IF1.sock ] || fail "no socket after the parent returned"
ip netns exec $NS2 wireguard-go -f $IF2 >"$DIR/go.log" 2>&1 &
GOPID=$!
for i in $(seq 50); do [ -S /var/run/wireguard/$IF2.sock ] && break; sleep 0.1; done

ip netns exec $NS1 wg set $IF1 listen-port 51820 private-key "$DIR/k1" \
  peer "$P2" allowed-ips 10.77.0.2/32,fd77::2/128 endpoint 192.168.203.2:51821 || fail "wg set (zenmar-wg)"
ip netns exec $NS2 wg set $IF2 listen-port 51821 private-key "$DIR/k2" \
  peer "$P1" allowed-ips 10.77.0.1/32,fd77::1/128 endpoint 192.168.203.1:51820 || fail "wg set (wireguard-go)"
ip -n $NS1 addr add 10.77.0.1/24 dev $IF1; ip -n $NS1 addr add fd77::1/64 dev $IF1 nodad
ip -n $NS2 addr add 10.77.0.2/24 dev $IF2; ip -n $NS2 addr add fd77::2/64 dev $IF2 nodad
ip -n $NS1 link set $IF1 up; ip -n $NS2 link set $IF2 up

ip netns exec $NS1 ping -c 3 -i 0.2 -W 5 10.77.0.2 >/dev/null || fail "ping zenmar-wg -> wireguard-go"
ip netns exec $NS2 ping -c 3 -i 0.2 -W 5 10.77.0.1 >/dev/null || fail "ping wireguard-go -> zenmar-wg"
ip netns exec $NS1 ping -6 -c 3 -i 0.2 -W 5 fd77::2 >/dev/null || fail "ping6 zenmar-wg -> wireguard-go"
ip netns exec $NS2 ping -6 -c 3 -i 0.2 -W 5 -s 1300 fd77::1 >/dev/null || fail "ping6 (1300 bytes) wireguard-go -> zenmar-wg"

# wg show dump: interface line, then one line per peer:
# pub psk endpoint allowed-ips latest-handshake rx tx keepalive
DUMP=$(ip netns exec $NS1 wg show $IF1 dump) || fail "wg show dump"
echo "$DUMP"
PEER=$(echo "$DUMP" | sed -n 2p)
set -- $PEER
[ "$1" = "$P2" ] || fail "dump: peer key $1"
[ "$3" = "192.168.203.2:51821" ] || fail "dump: endpoint $3"
case "$4" in *10.77.0.2/32*fd77::2/128*|*fd77::2/128*10.77.0.2/32*) ;; *) fail "dump: allowed ips $4";; esac
[ "$5" -gt 0 ] || fail "dump: no handshake time"
[ "$6" -gt 0 ] && [ "$7" -gt 0 ] || fail "dump: transfer $6 $7"
IFLINE=$(echo "$DUMP" | sed -n 1p)
[ "$(echo "$IFLINE" | cut -f1)" = "$(cat "$DIR/k1")" ] || fail "dump: private key"
[ "$(echo "$IFLINE" | cut -f3)" = 51820 ] || fail "dump: listen port"

# wg setconf replaces the whole configuration (here: keepalive and a new port).
cat >"$DIR/conf" <<CONF
[Interface]
PrivateKey = $(cat "$DIR/k1")
ListenPort = 51830

[Peer]
PublicKey = $P2
AllowedIPs = 10.77.0.2/32, fd77::2/128
Endpoint = 192.168.203.2:51821
PersistentKeepalive = 25
CONF
ip netns exec $NS1 wg setconf $IF1 "$DIR/conf" || fail "wg setconf"
ip netns exec $NS1 wg show $IF1 listen-port | grep -qx 51830 || fail "setconf: listen port"
ip netns exec $NS1 wg show $IF1 persistent-keepalive | grep -q "25" || fail "setconf: keepalive"
ip netns exec $NS2 wg set $IF2 peer "$P1" endpoint 192.168.203.1:51830
ip netns exec $NS1 ping -c 2 -i 0.2 -W 5 10.77.0.2 >/dev/null || fail "ping after setconf"

# A bad value is refused (wg reports the errno).
ip netns exec $NS1 wg set $IF1 peer "$P2" allowed-ips 10.77.0.300/32 2>/dev/null && fail "bad allowed-ip accepted"

# Deleting the interface ends the process.
ip -n $NS1 link del $IF1
for i in $(seq 50); do [ -z "$(ip netns pids $NS1)" ] && break; sleep 0.1; done
[ -z "$(ip netns pids $NS1)" ] || fail "zenmar-wg still running after its interface was deleted"
[ -e /var/run/wireguard/$IF1.sock ] && fail "socket left behind"
echo PASS
