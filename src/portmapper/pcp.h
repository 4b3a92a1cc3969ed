// PCP (RFC 6887) messages: the MAP requests this client sends (to ask a
// gateway that answered our NAT-PMP request in PCP, and to release a PCP
// mapping), and the answers it reads. All fields are big-endian; addresses are 16 bytes, IPv4
// in the IPv4-mapped form.
//
//   common header  ver op rsv result lifetime(4) epoch(4) reserved(12)  24 bytes
//                  (a request has the client address at bytes 8-23)
//   MAP body       nonce(12) proto rsv(3) iport xport xaddr(16)        36 bytes
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "netip/addr.h"
#include "netip/addr_port.h"

namespace zenmar::portmapper {

inline constexpr uint8_t kPcpVersion = 2;
inline constexpr uint8_t kPcpOpMap = 1;
inline constexpr uint8_t kPcpOpReply = 0x80;
inline constexpr uint8_t kPcpUDPMapping = 17;  // IANA protocol number of UDP
inline constexpr std::size_t kPcpCommonHeaderSize = 24;
inline constexpr std::size_t kPcpMapSize = 60;

enum class PcpResultCode : uint8_t {
  OK = 0,
  NotAuthorized = 2,
  AddressMismatch = 12,
};
// "OK", "NotAuthorized", "AddressMismatch"; "pcpResultCode(8)" otherwise.
std::string String(PcpResultCode code);

// A MAP request for UDP: lifetime 0 releases. The nonce is the caller's
// (fresh random bytes for every packet).
std::array<uint8_t, kPcpMapSize> build_pcp_request_mapping_packet(const netip::Addr& my_ip, uint16_t localPort,
                                                                  uint16_t prev_port, uint32_t lifetime_sec,
                                                                  const netip::Addr& prev_external_ip,
                                                                  std::span<const uint8_t, 12> nonce);
using PcpNonce = std::array<uint8_t, 12>;
// Fresh random bytes from the system's CSPRNG (zeros if it fails).
PcpNonce new_pcp_nonce();
// build_pcp_request_mapping_packet with a fresh nonce from the system's CSPRNG.
std::array<uint8_t, kPcpMapSize> build_pcp_request_mapping_packet(const netip::Addr& my_ip, uint16_t localPort,
                                                                  uint16_t prev_port, uint32_t lifetime_sec,
                                                                  const netip::Addr& prev_external_ip);

struct PcpResponse {
  uint8_t OpCode = 0;
  PcpResultCode ResultCode = PcpResultCode::OK;
  uint32_t Lifetime = 0;  // seconds
  uint32_t Epoch = 0;
};

// The common header: at least 24 bytes, version 2. false otherwise.
bool parse_pcp_response(std::span<const uint8_t> b, PcpResponse* out);

// True when b answers our MAP request with this nonce: a full MAP answer,
// version 2, opcode reply|MAP, and the request's nonce echoed (RFC 6887
// section 11.4). Anyone on the LAN can send us datagrams from the gateway's
// address; only the nonce ties an answer to our request.
bool is_pcp_map_answer_to(std::span<const uint8_t> b, std::span<const uint8_t, 12> nonce);

// What a successful MAP answer grants.
struct PcpMapAnswer {
  netip::AddrPort external;  // IPv4-mapped addresses given as IPv4
  uint32_t lifetime_sec = 0;
};
// Parses a MAP answer: "Does not appear to be PCP MAP response" (shorter
// than 60 bytes), "Invalid PCP common header", "PCP is implemented but not
// enabled in the router" (result 2), "PCP response not ok, code %d".
Result<PcpMapAnswer> parse_pcp_map_response(std::span<const uint8_t> resp);

}  // namespace zenmar::portmapper
