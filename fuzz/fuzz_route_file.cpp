// The routing-file readers ("/proc/net/route") on arbitrary bytes: the line
// scanner with both buffer sizes and uneven read sizes, the default-route
// walk, and the hexadecimal address field.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "interfaces/route_file.h"

using namespace zenmar::interfaces;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes each read delivers (0: all).
  std::size_t chunk = data[0] % 17;
  std::span<const uint8_t> text(data + 1, size - 1);
  for (std::size_t buffer : {std::size_t{128}, std::size_t{4096}}) {
    bool normal = false;
    auto r = default_route_from_lines(memory_reader(text, chunk), buffer, &normal);
    if (r && r->empty()) __builtin_trap();  // an answer is always an interface name
  }
  LineScanner scanner(memory_reader(text, chunk), 128);
  std::string_view line;
  while (scanner.next(line)) {
    for (auto field : split_fields(line)) {
      auto a = parse_route_hex_addr(field, std::endian::little);
      auto b = parse_route_hex_addr(field, std::endian::big);
      if (a.has_value() != b.has_value()) __builtin_trap();
    }
  }
  return 0;
}
