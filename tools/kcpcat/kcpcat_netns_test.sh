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

receiver_cmd=(ip netns exec "$pair-b")
sender_cmd=(ip netns exec "$pair-a")
target=10.199.0.2
note="${delay} ms, ${loss} % loss each way"
# shellcheck source=transfer_lib.sh
source "$(dirname "$0")/transfer_lib.sh"

transfer plain "$size"
transfer fec $((size / 2)) -fec 10,3
echo "all transfers ok"
