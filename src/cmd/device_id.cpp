/*
 * Turns a -d text into a device record id by parsing it as a hardware address.
 */
#include "cmd/device_id.h"

#include "mac/hardware_addr.h"

namespace zenmar::cmd {

std::optional<uint64_t> ParseDeviceID(const std::string& text) {
  auto addr = mac::HardwareAddr::Parse(text);
  // Texts shorter than six bytes are rejected here; PeerID supplies the id.
  if (!addr || addr->size() < 6) return std::nullopt;
  return addr->PeerID();
}

}  // namespace zenmar::cmd
