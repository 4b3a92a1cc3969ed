// Test-side FEC sender: turns KCP datagrams into the data and parity
// packets of one group, as a peer with an encoder sends them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "kcp/fec.h"
#include "kcp/reedsolomon.h"

namespace zenmar::kcp {

// Packets of one group: data.size() data packets then `parity` parity
// packets, seqids from `first`.
inline std::vector<std::vector<uint8_t>> fec_group(uint32_t first, const std::vector<std::vector<uint8_t>>& data,
                                                   int parity) {
  const int d = static_cast<int>(data.size());
  auto rs = ReedSolomon::create(d, parity);
  std::size_t longest = 0;
  for (auto& p : data) longest = std::max(longest, p.size() + 2);

  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<uint8_t>> shards;  // from offset 6, padded
  for (int i = 0; i < d; ++i) {
    std::vector<uint8_t> pkt;
    base::ByteWriter w(pkt);
    w.u32le(first + static_cast<uint32_t>(i));                    // seqid
    w.u16le(kTypeData);                                           // flag
    w.u16le(static_cast<uint16_t>(data[static_cast<std::size_t>(i)].size() + 2));  // size
    w.bytes(data[static_cast<std::size_t>(i)]);                   // KCP datagram
    shards.emplace_back(pkt.begin() + 6, pkt.end());
    shards.back().resize(longest, 0);
    packets.push_back(std::move(pkt));
  }
  std::vector<std::vector<uint8_t>> par(static_cast<std::size_t>(parity), std::vector<uint8_t>(longest));
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> out;
  for (auto& s : shards) in.push_back(s.data());
  for (auto& p : par) out.push_back(p.data());
  rs->encode(in, out, longest);
  for (int i = 0; i < parity; ++i) {
    std::vector<uint8_t> pkt;
    base::ByteWriter w(pkt);
    w.u32le(first + static_cast<uint32_t>(d + i));  // seqid
    w.u16le(kTypeParity);                           // flag
    w.bytes(par[static_cast<std::size_t>(i)]);      // parity from offset 6
    packets.push_back(std::move(pkt));
  }
  return packets;
}

}  // namespace zenmar::kcp
