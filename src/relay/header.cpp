/*
 * Parses and builds the 14-byte relay header with ByteReader and ByteWriter; Is refuses short or
 * wrongly typed headers and ones whose addresses lack the prefix.
 */
#include "relay/header.h"

#include "base/bytes.h"
#include "mac/hardware_addr.h"

namespace zenmar::relay {

namespace {
bool member(const MacBytes& m) { return m[0] == mac::kPrefix0 && m[1] == mac::kPrefix1; }
}  // namespace

std::optional<Addrs> Is(std::span<const uint8_t> header, const logger::Logs& logs) {
  base::ByteReader r(header);
  Addrs a;
  bool got = r.copy_to(a.dst);  // destination hardware address
  // copy_to comes first, so it runs even when the destination copy failed.
  got = r.copy_to(a.src) && got;  // source hardware address
  uint16_t type = r.u16be();     // relay type
  // A header under 14 bytes fails through got or r.ok().
  if (!got || !r.ok() || type != kRelayType) {
    logs.Info("not ethernet frame");
    return std::nullopt;
  }
  if (!member(a.dst) || !member(a.src)) {
    logs.Warn("parse mac fail");
    return std::nullopt;
  }
  return a;
}

std::array<uint8_t, kHeaderSize> BuildHeader(const MacBytes& dst, const MacBytes& src) {
  std::array<uint8_t, kHeaderSize> h{};
  base::ByteWriter w(h);
  w.bytes(dst);         // destination hardware address
  w.bytes(src);         // source hardware address
  w.u16be(kRelayType);  // type
  return h;
}

}  // namespace zenmar::relay
