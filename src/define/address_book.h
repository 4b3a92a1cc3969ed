// Address book entries: one transport address of a member and how it was
// learned. An entry travels only in its text form "<type>|<ip:port>"
// ("2|1.2.3.4:41641"), as a JSON string and as a map key alike.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "define/json.h"
#include "netip/addr_port.h"

namespace zenmar::define {

// How an address was learned. Any 8-bit value may arrive from other members.
enum class AddressType : uint8_t {
  Local = 1,          // an address of a local interface, with the binding port
  STUN = 2,           // public address and port as seen by STUN
  PortMap = 3,        // external address of a port mapping on the gateway
  STUNLocalPort = 4,  // public IP from STUN with the local binding port
  Ping = 5,           // source of a ping received directly from the member
  Fixed = 6,          // taken as best without probing; only ever received
};

// NAT mapping behaviour in RFC 4787 terms, as found by the NAT probe.
enum class NatType4787 : uint8_t {
  Unknown = 0,
  EndpointIndependent = 1,  // two STUN servers saw the same address and port
  EndpointDependent = 2,    // they saw different ones
};

struct AddressBook {
  netip::AddrPort Addr;
  AddressType Type{};

  // "<type in decimal>|<address and port>".
  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  // Splits at the first "|": fewer than two parts fail with "parse address
  // book fail"; a first part that is no decimal integer fails with the
  // number error; an unparsable address part leaves Addr absent, no error.
  Status UnmarshalText(std::string_view text);
  static Result<AddressBook> parse(std::string_view text);

  auto operator<=>(const AddressBook&) const = default;
};

void to_json(Json& j, const AddressBook& v);
void from_json(const Json& j, AddressBook& v);

}  // namespace zenmar::define
