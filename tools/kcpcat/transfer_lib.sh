# transfer NAME SIZE SENDER-OPTIONS...: SIZE random bytes from a zenmar-kcpcat
# sender to a receiver listening on port 0, compared by SHA-256; exits 1 on
# any failure. Sourced by the kcpcat tests, which set:
#   KCPCAT        the program
#   dir           a scratch directory (NAME.in, .out, .rlog, .slog go there)
#   rpid          "" (the receiver's pid while it runs, for the caller's clean-up)
#   receiver_cmd  array: prefix that runs the receiver (e.g. ip netns exec B)
#   sender_cmd    array: prefix that runs the sender
#   target        the address the sender sends to
#   note          text added to the success line
transfer() {
  local name=$1 bytes=$2
  shift 2
  head -c "$bytes" /dev/urandom >"$dir/$name.in"
  # The log exists before the receiver starts: the background redirect may
  # open it only after the first poll below.
  : >"$dir/$name.rlog"
  "${receiver_cmd[@]}" "$KCPCAT" -l 0 >"$dir/$name.out" 2>"$dir/$name.rlog" &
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
  if ! "${sender_cmd[@]}" "$KCPCAT" "$@" "$target" "$port" <"$dir/$name.in" 2>"$dir/$name.slog"; then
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
  echo "$name: $bytes bytes ok in $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') s${note:+ ($note)}"
}
