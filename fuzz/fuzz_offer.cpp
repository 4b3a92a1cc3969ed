// Received "signaling" payloads (header, peer id, SDP JSON) and signaling
// answers: any bytes must give a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "p2p/signaling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto offer = zenmar::p2p::parse_offer(std::span<const uint8_t>(data, size));
  if (offer) {
    // What decodes must encode and decode back to the same record.
    auto again = zenmar::p2p::decode_sdp(zenmar::p2p::encode_sdp(offer->sdp));
    if (!again || !(*again == offer->sdp)) __builtin_trap();
  }
  (void)zenmar::p2p::parse_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
