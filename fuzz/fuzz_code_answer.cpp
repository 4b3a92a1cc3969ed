// The device-list answer of the login, inside the full envelope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "define/define.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zenmar::define;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = parse_json(text);
  if (!j) return 0;
  auto env = decode_json<BaseResp>(*j);
  if (env && j->is_object()) {
    if (auto it = j->find("data"); it != j->end()) {
      auto code = decode_json<APICodeResponse>(*it);
      if (code) {
        auto back = decode<APICodeResponse>(encode(*code));
        if (!back || !(*back == *code)) __builtin_trap();
      }
    }
  }
  // The answer alone, without the envelope.
  (void)decode_json<APICodeResponse>(*j);
  return 0;
}
