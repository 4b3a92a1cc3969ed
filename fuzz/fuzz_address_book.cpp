// Address book entries as they arrive from other members (text form).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "define/define.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zenmar::define;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ab = AddressBook::parse(text);
  if (!ab) return 0;
  // The text form of what parsed parses back to the same entry.
  auto back = AddressBook::parse(ab->MarshalText());
  if (!back || !(*back == *ab)) __builtin_trap();
  // The address parts on their own, in both directions.
  if (ab->Addr.is_valid()) {
    auto ap = zenmar::netip::AddrPort::parse(ab->Addr.String());
    if (!ap || !(*ap == ab->Addr)) __builtin_trap();
  }
  return 0;
}
