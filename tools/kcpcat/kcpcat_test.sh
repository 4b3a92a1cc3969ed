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

transfer() {  # name size sender-options...
  local name=$1 size=$2
  shift 2
  head -c "$size" /dev/urandom >"$dir/$name.in"
  # The log exists before the receiver starts: the background redirect may
  # open it only after the first poll below.
  : >"$dir/$name.rlog"
  "$KCPCAT" -l 0 >"$dir/$name.out" 2>"$dir/$name.rlog" &
  rpid=$!
  local addr=""
  for _ in $(seq 1 200); do
    addr=$(sed -n 's/^listening on //p' "$dir/$name.rlog")
    [[ -n "$addr" ]] && break
    sleep 0.05
  done
  [[ -n "$addr" ]] || { echo "$name: receiver did not start"; cat "$dir/$name.rlog"; exit 1; }
  local port=${addr##*:}
  if ! "$KCPCAT" "$@" 127.0.0.1 "$port" <"$dir/$name.in" 2>"$dir/$name.slog"; then
    echo "$name: sender failed"; cat "$dir/$name.slog"; exit 1
  fi
  if ! wait "$rpid"; then
    rpid=""
    echo "$name: receiver failed"; cat "$dir/$name.rlog"; exit 1
  fi
  rpid=""
  local want got
  want=$(sha256sum <"$dir/$name.in" | cut -d' ' -f1)
  got=$(sha256sum <"$dir/$name.out" | cut -d' ' -f1)
  if [[ "$want" != "$got" ]]; then
    echo "$name: checksum mismatch ($(stat -c %s "$dir/$name.out") of $size bytes)"; exit 1
  fi
  echo "$name: $size bytes ok"
}

transfer plain 5000000
transfer empty 0
transfer fec 2000000 -fec 4,2 -drop 5
grep -q "dropped [1-9]" "$dir/fec.slog" || { echo "fec: nothing was dropped"; cat "$dir/fec.slog"; exit 1; }
echo "all transfers ok"
