// The state of one peer of the WireGuard device, read from the device's
// configuration dump ("get=1": lines of key=value).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "define/json.h"
#include "key/key.h"
#include "netip/prefix.h"

namespace zenmar::define {

struct WgConfig {
  key::Public PublicKey;
  std::string PresharedKey;  // as the device reports it
  int64_t ProtocolVersion = 0;
  int64_t Endpoint = 0;  // the member's peer id: the device's endpoint for it
  int64_t LastHandshakeTimeSec = 0;
  int64_t LastHandshakeTimeNsec = 0;
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
  int64_t PersistentKeepalive = 0;
  std::vector<netip::Prefix> AllowedIP;

  bool operator==(const WgConfig&) const = default;
};

// Peers of a dump by public key. Lines before the first "public_key", and
// peers whose key is all zero, are left out; unknown keys (the device-wide
// ones included) are ignored; unparsable numbers and prefixes are skipped.
std::map<key::Public, WgConfig> ParseWgConfig(std::string_view text);

void to_json(Json& j, const WgConfig& v);
void from_json(const Json& j, WgConfig& v);

}  // namespace zenmar::define
