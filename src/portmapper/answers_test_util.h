// Gateway answers for the port-mapper tests, built byte by byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace zenmar::portmapper::testing {

using Bytes = std::vector<uint8_t>;

// A NAT-PMP answer: version 0, opcode, result, the gateway's epoch, then tail.
inline Bytes pmp_answer(uint8_t op, uint16_t result, uint32_t epoch, const Bytes& tail) {
  Bytes b = {0, op, uint8_t(result >> 8), uint8_t(result), uint8_t(epoch >> 24), uint8_t(epoch >> 16),
             uint8_t(epoch >> 8), uint8_t(epoch)};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// A PCP MAP answer granting ext_addr16 (16-byte address):ext_port for
// lifetime, with the gateway's epoch and the mapping's protocol.
inline Bytes pcp_map_answer(uint8_t result, uint32_t lifetime, uint16_t ext_port,
                            std::span<const uint8_t> ext_addr16, uint32_t epoch = 9, uint8_t protocol = 17) {
  Bytes b(60, 0);
  b[0] = 2;
  b[1] = 0x81;
  b[3] = result;
  b[4] = uint8_t(lifetime >> 24);
  b[5] = uint8_t(lifetime >> 16);
  b[6] = uint8_t(lifetime >> 8);
  b[7] = uint8_t(lifetime);
  b[8] = uint8_t(epoch >> 24);
  b[9] = uint8_t(epoch >> 16);
  b[10] = uint8_t(epoch >> 8);
  b[11] = uint8_t(epoch);
  b[36] = protocol;
  b[42] = uint8_t(ext_port >> 8);
  b[43] = uint8_t(ext_port);
  std::copy(ext_addr16.begin(), ext_addr16.end(), b.begin() + 44);
  return b;
}

}  // namespace zenmar::portmapper::testing
