#!/bin/bash
# Files over an emulated lossy link, checked by their SHA-256: two network
# namespaces joined by a veth pair, linkem holding every packet DELAY_MS and
# dropping LOSS_PCT % in each direction (tests/tools/linkem/netpair.sh).
# One plain transfer and one with the sender's datagrams as FEC packets.
# Needs root (exit 77: skipped); the namespaces go on any exit.
#
#   kcpcat_netns_test.sh KCPCAT LINKEM NETPAIR_SH
#
# Environment: KCP_NETNS_DELAY_MS (default 10), KCP_NETNS_LOSS_PCT
# (default 5), KCP_NETNS_SIZE (bytes of the plain transfer, default 8 MiB;
# the FEC one sends half).
set -euo pipefail
KCPCAT=${1:?usage: kcpcat_netns_test.sh KCPCAT LINKEM NETPAIR_SH}
export LINKEM=${2:?linkem path}
NETPAIR=${3:?netpair.sh path}
delay=${KCP_NETNS_DELAY_MS:-10}
loss=${KCP_NETNS_LOSS_PCT:-5}
size=${KCP_NETNS_SIZE:-$((8 * 1024 * 1024))}

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: network namespaces need root"
  exit 77
fi

pair=kcpt$$
dir=$(mktemp -d)
rpid=""
cleanup() {
  if [[ -n "$rpid" ]]; then kill "$rpid" 2>/dev/null || true; wait "$rpid" 2>/dev/null || true; fi
  bash "$NETPAIR" down "$pair" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash "$NETPAIR" up "$pair" "$delay" "$loss"

transfer() {  # name size sender-options...
  local name=$1 bytes=$2
  shift 2
  head -c "$bytes" /dev/urandom >"$dir/$name.in"
  : >"$dir/$name.rlog"  # exists before the background redirect opens it
  ip netns exec "$pair-b" "$KCPCAT" -l 0 >"$dir/$name.out" 2>"$dir/$name.rlog" &
  rpid=$!
  local addr=""
  for _ in $(seq 1 200); do
    addr=$(sed -n 's/^listening on //p' "$dir/$name.rlog")
    [[ -n "$addr" ]] && break
    sleep 0.05
  done
  [[ -n "$addr" ]] || { echo "$name: receiver did not start"; cat "$dir/$name.rlog"; exit 1; }
  local port=${addr##*:} t0 t1
  t0=$(date +%s.%N)
  if ! ip netns exec "$pair-a" "$KCPCAT" "$@" 10.199.0.2 "$port" <"$dir/$name.in" 2>"$dir/$name.slog"; then
    echo "$name: sender failed"; cat "$dir/$name.slog"; exit 1
  fi
  if ! wait "$rpid"; then
    rpid=""
    echo "$name: receiver failed"; cat "$dir/$name.rlog"; exit 1
  fi
  rpid=""
  t1=$(date +%s.%N)
  local want got
  want=$(sha256sum <"$dir/$name.in" | cut -d' ' -f1)
  got=$(sha256sum <"$dir/$name.out" | cut -d' ' -f1)
  if [[ "$want" != "$got" ]]; then
    echo "$name: checksum mismatch ($(stat -c %s "$dir/$name.out") of $bytes bytes)"; exit 1
  fi
  echo "$name: $bytes bytes ok in $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') s (${delay} ms, ${loss} % loss each way)"
}

transfer plain "$size"
transfer fec $((size / 2)) -fec 10,3
echo "all transfers ok"
