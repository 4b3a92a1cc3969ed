// The WireGuard device's configuration dump.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "define/define.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zenmar::define;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto peers = ParseWgConfig(text);
  for (const auto& [k, v] : peers) {
    if (k.is_zero() || !(k == v.PublicKey)) __builtin_trap();
    for (const auto& p : v.AllowedIP)
      if (!p.is_valid()) __builtin_trap();
  }
  PeerReport r;
  r.WgConfig = peers;
  // Texts from the dump may be invalid UTF-8, which the encoder replaces
  // with U+FFFD; from there on the encoding is stable.
  std::string once = encode(r);
  auto back = decode<PeerReport>(once);
  if (!back || back->WgConfig.size() != peers.size() || encode(*back) != once) __builtin_trap();
  return 0;
}
