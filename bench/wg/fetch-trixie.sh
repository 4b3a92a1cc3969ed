#!/bin/bash
# Fetches Debian 13's wireguard-go (built with TUN segmentation offload and
# UDP GSO/GRO) through a private apt state and unpacks it, without touching
# the system's packages or apt state:
#
#   bench/wg/fetch-trixie.sh [DIR]      (default build/wg-trixie)
#
# Prints the path of the unpacked binary. The result is cached: once
# DIR/root/usr/bin/wireguard-go exists nothing is fetched again, so repeat
# runs work offline.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build/wg-trixie}
bin=$dir/root/usr/bin/wireguard-go
# The package's version (the binary's own --version line lags behind it).
record_version() {
  local deb
  deb=$(ls -t "$dir"/debs/wireguard-go_*.deb 2>/dev/null | head -n1)
  [[ -n $deb ]] && dpkg-deb -f "$deb" Version >"$dir/root/package-version"
  return 0
}
if [[ -x $bin ]]; then
  [[ -f $dir/root/package-version ]] || record_version
  echo "$bin"
  exit 0
fi

# The trixie suite of the mirror the machine already uses.
mirror=$(sed -n 's/^URIs:[[:space:]]*\(http[^[:space:]]*\/debian\)[[:space:]]*$/\1/p' \
  /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
[[ -n $mirror ]] || mirror=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mkdir -p "$dir"/{state/lists/partial,cache/archives/partial,etc/preferences.d,etc/apt.conf.d,debs}
echo "deb [signed-by=$keyring] $mirror trixie main" >"$dir/etc/sources.list"
: >"$dir/state/status"
opts=(
  -o Dir::State="$dir/state"
  -o Dir::State::status="$dir/state/status"
  -o Dir::Cache="$dir/cache"
  -o Dir::Etc::SourceList="$dir/etc/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o Dir::Etc::Preferences=/dev/null
  -o Dir::Etc::PreferencesParts="$dir/etc/preferences.d"
  -o Dir::Etc::Parts="$dir/etc/apt.conf.d"
  -o APT::Architecture="$(dpkg --print-architecture)"
  -o Debug::NoLocking=1
  -o APT::Sandbox::User=root
)
apt-get "${opts[@]}" -q update >&2
(cd "$dir/debs" && apt-get "${opts[@]}" -q download wireguard-go >&2)
deb=$(ls -t "$dir"/debs/wireguard-go_*.deb | head -n1)
rm -rf "$dir/root"
dpkg-deb -x "$deb" "$dir/root"
[[ -x $bin ]] || { echo "fetch-trixie: $deb holds no usr/bin/wireguard-go" >&2; exit 1; }
record_version
echo "$bin"
