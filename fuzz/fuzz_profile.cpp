// Profile JSON from the control service (answer of the report).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "define/define.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zenmar::define;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = decode<PeerProfile>(text);
  if (!profile) return 0;
  // What decodes must encode, and the encoding must decode to the same record.
  std::string again = encode(*profile);
  auto back = decode<PeerProfile>(again);
  if (!back || encode(*back) != again) __builtin_trap();
  return 0;
}
