// PCP answers on arbitrary bytes: the common header and the MAP answer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "portmapper/pcp.h"

using namespace zenmar::portmapper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  PcpResponse hdr;
  bool header = parse_pcp_response(in, &hdr);
  if (header && (size < 24 || in[0] != 2)) __builtin_trap();
  auto map = parse_pcp_map_response(in);
  if (map) {
    // Only a well-formed, successful answer of full size maps.
    if (!header || size < 60 || hdr.ResultCode != PcpResultCode::OK) __builtin_trap();
    if (map->lifetime_sec != hdr.Lifetime) __builtin_trap();
    if (map->external.addr().is_4in6()) __builtin_trap();  // mapped addresses come out as IPv4
  }
  (void)String(hdr.ResultCode);
  return 0;
}
