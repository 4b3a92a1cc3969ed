/*
 * Implements Prefix on top of Addr: the constructor checks the length and strips the zone, parse
 * adds the textual checks, and contains and overlaps compare addresses after masked clears their
 * host bits.
 */
#include "netip/prefix.h"

#include <algorithm>

#include "base/format.h"

namespace zenmar::netip {

Prefix::Prefix(Addr addr, int bits) {
  // On a failed check the fields keep their defaults, so bits_ stays -1 and the prefix is absent.
  if (!addr.is_valid() || bits < 0 || bits > addr.bit_len()) return;
  addr_ = addr.with_zone({});
  bits_ = bits;
}

Result<Prefix> Prefix::parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return tl::unexpected(errorf("netip.ParsePrefix(%q): no '/'", text));
  auto addr = Addr::parse(text.substr(0, slash));
  if (!addr) return tl::unexpected(errorf("netip.ParsePrefix(%q): %w", text, addr.error()));
  if (!addr->zone().empty()) return tl::unexpected(errorf("netip.ParsePrefix(%q): IPv6 zones cannot be present in a prefix", text));
  std::string_view bits_text = text.substr(slash + 1);
  // Plain decimal only: no sign, no leading zero, at most three digits.
  bool ok = !bits_text.empty() && bits_text.size() <= 3 &&
            std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            !(bits_text.size() > 1 && bits_text[0] == '0');
  if (!ok) return tl::unexpected(errorf("netip.ParsePrefix(%q): bad bits after slash: %q", text, bits_text));
  int bits = 0;
  for (char c : bits_text) bits = bits * 10 + (c - '0');
  if (bits > addr->bit_len()) return tl::unexpected(errorf("netip.ParsePrefix(%q): prefix length out of range", text));
  return Prefix(*addr, bits);
}

Prefix Prefix::masked() const {
  if (!is_valid()) return {};
  auto bytes = addr_.as16();
  // Host bits counted from the start of the family's own bytes.
  int offset = addr_.is_4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; ++bit) bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  // IPv4 is rebuilt with from4 so the result keeps kind V4 rather than becoming a mapped IPv6
  // address.
  Addr a = addr_.is_4() ? Addr::from4(std::span<const uint8_t, 4>(bytes.data() + 12, 4)) : Addr::from16(bytes);
  return Prefix(a, bits_);
}

bool Prefix::contains(const Addr& addr) const {
  if (!is_valid() || !addr.is_valid() || !addr.zone().empty()) return false;
  if (addr.is_4() != addr_.is_4()) return false;
  // Both sides are masked to this prefix's length, so the prefix's own address need not be its
  // subnet address.
  return Prefix(addr, bits_).masked().addr() == masked().addr();
}

bool Prefix::overlaps(const Prefix& other) const {
  if (!is_valid() || !other.is_valid() || addr_.is_4() != other.addr_.is_4()) return false;
  int bits = std::min(bits_, other.bits_);
  return Prefix(addr_, bits).masked() == Prefix(other.addr_, bits).masked();
}

std::string Prefix::String() const {
  if (!is_valid()) return "";
  return base::sprintf("%s/%d", addr_.String(), bits_);
}

std::strong_ordering Prefix::operator<=>(const Prefix& other) const {
  if (auto c = addr_.bit_len() <=> other.addr_.bit_len(); c != 0) return c;
  if (auto c = bits_ <=> other.bits_; c != 0) return c;
  return addr_ <=> other.addr_;
}

// Adding 1 to bits_ maps the absent prefix's -1 to 0.
size_t Prefix::hash() const { return addr_.hash() * 31 + static_cast<size_t>(bits_ + 1); }

}  // namespace zenmar::netip
