/*
 * Encodes and decodes the 28-byte probe whose layout probe.h gives, with Is serving as the cheap
 * filter that picks probes out of datagrams before Decode reads them.
 */
#include "ping/probe.h"

#include <algorithm>

#include "base/bytes.h"

namespace zenmar::ping {

const Error& ErrShortPacket() {
  static const Error e("unexpected EOF");
  return e;
}

bool Is(std::span<const uint8_t> b) {
  if (b.size() < kPacketSize || b[0] >= 64) return false;
  return std::equal(kMagic.begin(), kMagic.end(), b.begin() + 2);
}

std::array<uint8_t, kPacketSize> Encode(Kind kind, const TxID& tx, uint64_t sender) {
  std::array<uint8_t, kPacketSize> out{};
  base::ByteWriter w(out);
  w.u8(0);                             // leading byte
  w.u8(static_cast<uint8_t>(kind));    // kind
  w.bytes(kMagic);                     // magic
  w.u16le(0);                          // reserved
  w.bytes(tx);                         // transaction identifier
  w.u64le(sender);                     // sender's peer id
  return out;
}

Result<Packet> Decode(std::span<const uint8_t> b) {
  base::ByteReader r(b);
  Packet p;
  p.lead = r.u8();            // leading byte
  p.kind = r.u8();            // kind
  r.copy_to(p.magic);         // magic
  p.reserved = r.u16le();     // reserved
  r.copy_to(p.tx);            // transaction identifier
  p.sender = r.u64le();       // sender's peer id
  // All fields are read first and validity is checked once, so a short span yields ErrShortPacket
  // rather than a partial packet; bytes past 28 are ignored.
  if (!r.ok()) return base::fail(ErrShortPacket());
  return p;
}

}  // namespace zenmar::ping
