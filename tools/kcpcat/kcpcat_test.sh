#!/bin/bash
# Transfers files with zenmar-kcpcat over 127.0.0.1 and compares SHA-256
# sums: a plain transfer, an empty file, and one sent as FEC packets with
# every 5th data packet dropped (rebuilt by the receiver's decoder).
set -euo pipefail
KCPCAT=${1:?usage: kcpcat_test.sh PATH-TO-zenmar-kcpcat}
dir=$(mktemp -d)
rpid=""
cleanup() {
  if [[ -n "$rpid" ]]; then kill "$rpid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

receiver_cmd=()
sender_cmd=()
target=127.0.0.1
note=""
# shellcheck source=transfer_lib.sh
source "$(dirname "$0")/transfer_lib.sh"

transfer plain 5000000
transfer empty 0
transfer fec 2000000 -fec 4,2 -drop 5
grep -q "dropped [1-9]" "$dir/fec.slog" || { echo "fec: nothing was dropped"; cat "$dir/fec.slog"; exit 1; }
echo "all transfers ok"
