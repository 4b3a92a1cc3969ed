#!/bin/bash
# Checks linkem before anything trusts it, in namespaces made and removed by
# netpair.sh:
#   - ping round-trip time over a 25 ms pair adds about 50 ms (2 x 25) to
#     that of a 0 ms pair;
#   - a counted UDP burst of 10000 datagrams loses about LOSS % in each
#     direction (5 %: 4.0..6.0 %, about 4.5 standard deviations) and none at
#     0 %, and arrives in the order it was sent;
#   - with --rate-kbit 8000, 5000 datagrams of 232 bytes (IP) take about
#     1.16 s to arrive; with a 500-packet limit on top, the overflow is
#     dropped and counted by linkem (received + dropped = sent);
#   - linkem itself counted no drops (kernel queue or socket overruns)
#     where its limit was not reached.
# Prints the measured figures. Usage: check.sh PATH-TO-linkem
set -euo pipefail
export LINKEM=${1:?usage: check.sh PATH-TO-linkem}
here=$(cd "$(dirname "$0")" && pwd)
NP="$here/netpair.sh"
PY=/usr/bin/python3
name="lkchk$$"
fails=0
trap '"$NP" down "$name" >/dev/null 2>&1 || true' EXIT

fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

avg_rtt() {  # user-to-user RTT (-U): the kernel's receive timestamp is taken
             # before the ingress delay and would hide one direction of it
  ip netns exec "$name-a" ping -U -q -c 40 -i 0.05 -W 2 10.199.0.2 |
    sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}

burst() {  # from-side to-side count -> prints "received=N reordered=R span=S"
  local from=$1 to=$2 count=$3 dst out
  [[ $to == b ]] && dst=10.199.0.2 || dst=10.199.0.1
  out=$(mktemp)
  ip netns exec "$name-$to" "$PY" "$here/udpburst.py" recv 40000 "$count" >"$out" &
  local rpid=$!
  for _ in $(seq 1 100); do grep -q ready "$out" && break; sleep 0.05; done
  ip netns exec "$name-$from" "$PY" "$here/udpburst.py" send "$dst" 40000 "$count"
  wait "$rpid"
  grep received "$out"
  rm -f "$out"
}

no_drops() {  # the counters linkem prints on exit
  local line
  while read -r line; do
    echo "  $line"
    [[ $line =~ enobufs=0\ verdict_errors=0.*queue_dropped=0\ user_dropped=0 ]] ||
      fail "linkem dropped packets: $line"
  done
}

# Baseline and delayed round trip.
"$NP" up "$name" 0 0
base=$(avg_rtt)
r=$(burst a b 10000)
echo "0 ms / 0 %: ping avg ${base} ms; a->b $r"
[[ $r == "received=10000 reordered=0 "* ]] || fail "lossless link lost or reordered: $r"
"$NP" down "$name" | no_drops

"$NP" up "$name" 25 0
rtt=$(avg_rtt)
added=$(awk -v a="$rtt" -v b="$base" 'BEGIN {printf "%.2f", a - b}')
echo "25 ms / 0 %: ping avg ${rtt} ms, added ${added} ms (want 50)"
awk -v d="$added" 'BEGIN {exit !(d >= 49.5 && d <= 54)}' || fail "added RTT $added ms, want ~50"
r=$(burst a b 10000)
echo "25 ms / 0 %: a->b $r"
[[ $r == "received=10000 reordered=0 "* ]] || fail "delayed lossless link lost or reordered: $r"
"$NP" down "$name" | no_drops

"$NP" up "$name" 25 5
for dir in "a b" "b a"; do
  set -- $dir
  r=$(burst "$1" "$2" 10000)
  got=${r#received=}; got=${got%% *}
  pct=$(awk -v g="$got" 'BEGIN {printf "%.2f", (10000 - g) / 100}')
  echo "25 ms / 5 %: $1->$2 $r, loss ${pct} %"
  awk -v p="$pct" 'BEGIN {exit !(p >= 4.0 && p <= 6.0)}' || fail "$1->$2 loss $pct %, want ~5"
  [[ $r == *"reordered=0 "* ]] || fail "$1->$2 reordered: $r"
done
"$NP" down "$name" | no_drops

# Rate: 5000 x (200 + 4 + 8 + 20) bytes x 8 / 8000 kbit/s = 1.16 s.
LINKEM_RATE_KBIT=8000 "$NP" up "$name" 5 0
r=$(burst a b 5000)
span=${r##*span=}
echo "5 ms / 8000 kbit/s: a->b $r (want span ~1.16 s)"
[[ $r == "received=5000 reordered=0 "* ]] || fail "rate-limited link lost or reordered: $r"
awk -v s="$span" 'BEGIN {exit !(s >= 1.05 && s <= 1.40)}' || fail "span $span s, want ~1.16"
"$NP" down "$name" | no_drops

# Limit: the sender outruns the 8000 kbit/s link; past 500 held packets
# linkem drops, and says so. Only the burst's own datagrams (UDP port 40000)
# go through linkem here, so that its drop counters, which cannot tell one
# packet from another, count nothing else (a neighbour solicitation dropped
# with them made received + dropped one more than sent).
LINKEM_UDP_PORT=40000 LINKEM_LIMIT=500 LINKEM_RATE_KBIT=8000 "$NP" up "$name" 5 0
# Other traffic alongside the burst (to port 40001, for 1 s), which the
# counters must not see.
ip netns exec "$name-a" "$PY" -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(200):
    s.sendto(bytes(200), ("10.199.0.2", 40001))
    time.sleep(0.005)
' &
stray=$!
r=$(burst a b 5000)
wait "$stray"
got=${r#received=}; got=${got%% *}
stats=$("$NP" down "$name" | grep -- "-b:")
# The kernel's queue is as long as the limit: it drops (queue_dropped), or
# user_dropped if linkem's socket buffer overflowed first.
dropped=$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^(queue|user)_dropped=/) {split($i, kv, "="); n += kv[2]}} END {print n + 0}' <<<"$stats")
echo "limit 500: a->b $r; $stats"
((dropped > 0 && got + dropped == 5000)) || fail "limit: received $got + dropped $dropped != 5000"

if ((fails)); then echo "linkem check: $fails failure(s)"; exit 1; fi
echo "linkem check: all passed"
