#!/bin/bash
# An emulated lossy, slow link between two network namespaces.
#
#   netpair.sh up   NAME DELAY_MS LOSS_PCT   create NAME-a (10.199.0.1/24) and
#                                            NAME-b (10.199.0.2/24) joined by a
#                                            veth pair "lk0", DELAY_MS and
#                                            LOSS_PCT % loss in each direction
#   netpair.sh down NAME                     stop its linkem processes, print
#                                            their counters, remove it all
#
# Environment: LINKEM (path of the linkem program; default: found next to
# this script's build dirs), LINKEM_RATE_KBIT (optional rate per direction),
# LINKEM_LIMIT (packets held per direction, default 20000),
# LINKEM_UDP_PORT (optional: only UDP datagrams to this port go through
# linkem, so that its counters hold nothing but a test's own datagrams; the
# namespace's own chatter, IPv6 neighbour discovery and the like, passes
# unshaped).
#
# Each direction is shaped where it enters the receiving namespace
# (prerouting hook on lk0): first the loss rule (nft numgen random), then the
# queue to that namespace's linkem, which holds every packet DELAY_MS. Doing
# it on ingress rather than on the sender's egress keeps the held packets
# from being charged to the sending socket (TCP small queues and the UDP
# send buffer would otherwise cap the data in flight at a few hundred KiB,
# which a real link does not do). Segmentation offloads are limited to one
# segment per packet (gso_max_segs 1) so that loss and delay act on wire-size
# packets, not 64 KiB super-packets.
set -euo pipefail

QUEUE=1
STATE_ROOT=/run/linkem

die() { echo "netpair: $*" >&2; exit 1; }

find_linkem() {
  if [[ -n "${LINKEM:-}" ]]; then echo "$LINKEM"; return; fi
  local here root
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  root=$(cd "$here/../../.." && pwd)
  for c in "$root/build-linkem/linkem" "$root/build/tests/tools/linkem/linkem"; do
    if [[ -x "$c" ]]; then echo "$c"; return; fi
  done
  die "linkem program not found; set LINKEM"
}

down() {
  local name=$1 dir="$STATE_ROOT/$1" pid
  for side in a b; do
    if [[ -f "$dir/$side.pid" ]]; then
      pid=$(cat "$dir/$side.pid")
      # Only our own linkem (the pid file may outlive it, and pids are reused).
      if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == linkem ]]; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        [[ $(cat "/proc/$pid/comm" 2>/dev/null) == linkem ]] && kill -KILL "$pid" 2>/dev/null
      fi
      grep -h "^linkem queue" "$dir/$side.log" 2>/dev/null | tail -1 | sed "s/^/$name-$side: /" || true
    fi
  done
  ip netns del "$name-a" 2>/dev/null || true
  ip netns del "$name-b" 2>/dev/null || true
  rm -rf "$dir"
}

up() {
  local name=$1 delay=$2 loss=$3
  [[ "$delay" =~ ^[0-9]+$ ]] || die "DELAY_MS must be a whole number"
  [[ "$loss" =~ ^[0-9]+$ ]] && ((loss <= 100)) || die "LOSS_PCT must be 0..100"
  local linkem dir="$STATE_ROOT/$name"
  linkem=$(find_linkem)
  [[ -e "/run/netns/$name-a" || -e "/run/netns/$name-b" ]] && die "$name already exists"
  mkdir -p "$dir"
  # A failure half-way removes what was made.
  UP_NAME=$name
  trap 'down "$UP_NAME" >/dev/null 2>&1' EXIT

  ip netns add "$name-a"
  ip netns add "$name-b"
  ip link add lk0 netns "$name-a" gso_max_segs 1 type veth peer name lk0 netns "$name-b" gso_max_segs 1
  local side addr
  for side in a b; do
    [[ $side == a ]] && addr=10.199.0.1/24 || addr=10.199.0.2/24
    ip -n "$name-$side" link set lo up
    ip -n "$name-$side" addr add "$addr" dev lk0
    ip -n "$name-$side" link set lk0 up
    # Loss first (nft numgen, priority -350), then the queue to linkem. The
    # queue goes through iptables' NFQUEUE target (raw table, priority -300):
    # this kernel has the xtables NFQUEUE target but not nft's own "queue"
    # expression (CONFIG_NFT_QUEUE unset).
    if ((loss > 0)); then
      ip netns exec "$name-$side" nft -f - <<EOF
table inet linkem {
  chain loss {
    type filter hook prerouting priority -350; policy accept;
    iifname "lk0" numgen random mod 100 < $loss drop
  }
}
EOF
    fi
    local match=()
    [[ -n "${LINKEM_UDP_PORT:-}" ]] && match=(-p udp --dport "$LINKEM_UDP_PORT")
    ip netns exec "$name-$side" iptables -t raw -A PREROUTING -i lk0 "${match[@]}" -j NFQUEUE --queue-num "$QUEUE"
    ip netns exec "$name-$side" ip6tables -t raw -A PREROUTING -i lk0 "${match[@]}" -j NFQUEUE --queue-num "$QUEUE"
    local args=(--queue "$QUEUE" --delay-ms "$delay" --limit "${LINKEM_LIMIT:-20000}")
    [[ -n "${LINKEM_RATE_KBIT:-}" ]] && args+=(--rate-kbit "$LINKEM_RATE_KBIT")
    setsid ip netns exec "$name-$side" "$linkem" "${args[@]}" \
      </dev/null >"$dir/$side.log" 2>&1 &
    echo $! >"$dir/$side.pid"
  done
  # Ready once both queues are bound (until then queued packets are dropped).
  for side in a b; do
    local ok=0
    for _ in $(seq 1 100); do
      if ip netns exec "$name-$side" awk -v q=$QUEUE '$1 == q {f=1} END {exit !f}' \
           /proc/net/netfilter/nfnetlink_queue 2>/dev/null; then ok=1; break; fi
      kill -0 "$(cat "$dir/$side.pid")" 2>/dev/null || break
      sleep 0.05
    done
    ((ok)) || { cat "$dir/$side.log" >&2; die "linkem in $name-$side did not start"; }
  done
  trap - EXIT
}

cmd=${1:-}
case "$cmd" in
  up) [[ $# -eq 4 ]] || die "usage: netpair.sh up NAME DELAY_MS LOSS_PCT"; up "$2" "$3" "$4" ;;
  down) [[ $# -ge 2 ]] || die "usage: netpair.sh down NAME"; down "$2" ;;
  *) die "usage: netpair.sh up NAME DELAY_MS LOSS_PCT | down NAME" ;;
esac
