// The configuration protocol: any text applied to a device core, then its
// dump applied to a fresh core must give the same dump.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "wg/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zenmar;
  static base::FakeClock clock;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wg::Device dev(clock);
  (void)wg::uapi_set(dev, text);
  std::string dump = wg::uapi_get(dev);
  wg::Device again(clock);
  // The dump's counters and handshake times are read-only keys; drop them.
  std::string settable;
  std::string_view rest = dump;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.starts_with("last_handshake") || line.starts_with("tx_bytes") || line.starts_with("rx_bytes")) continue;
    settable.append(line).append("\n");
  }
  if (!wg::uapi_set(again, settable)) __builtin_trap();
  if (wg::uapi_get(again) != dump) __builtin_trap();
  return 0;
}
