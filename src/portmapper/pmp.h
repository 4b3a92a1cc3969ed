// NAT-PMP (RFC 6886) messages: the two requests this client sends and the
// answers it reads. All fields are big-endian.
//
//   request  public address   00 00                            (2 bytes)
//   request  UDP mapping      00 01 0000 iport xport lifetime   (12 bytes)
//   answer   common header    00 op  result  epoch-seconds      (8 bytes)
//            op 128: public IPv4 address (4)                    (12 bytes exactly)
//            op 129: internal port, external port, lifetime     (16 bytes exactly)
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "netip/addr.h"

namespace zenmar::portmapper {

// The gateway's NAT-PMP and PCP service port.
inline constexpr uint16_t kPmpPort = 5351;
// Lifetime asked for a new mapping: two hours, the RFC's recommendation.
inline constexpr uint32_t kPmpMapLifetimeSec = 7200;

inline constexpr uint8_t kPmpVersion = 0;
inline constexpr uint8_t kPmpOpMapPublicAddr = 0;
inline constexpr uint8_t kPmpOpMapUDP = 1;
// Answers carry the request's opcode with the high bit set.
inline constexpr uint8_t kPmpOpReply = 0x80;

// Result codes of NAT-PMP answers.
enum class PmpResultCode : uint16_t {
  OK = 0,
  UnsupportedVersion = 1,
  NotAuthorized = 2,
  NetworkFailure = 3,
  OutOfResources = 4,
  UnsupportedOpcode = 5,
};
// "OK", "NotAuthorized", ... ; "pmpResultCode(7)" for codes without a name.
std::string String(PmpResultCode code);

// The public address request: 00 00.
std::array<uint8_t, 2> build_pmp_request_public_addr();
// The UDP mapping request; lifetime 0 releases the mapping.
std::array<uint8_t, 12> build_pmp_request_mapping_packet(uint16_t localPort, uint16_t prev_port, uint32_t lifetime_sec);

struct PmpResponse {
  uint8_t OpCode = 0;
  PmpResultCode ResultCode = PmpResultCode::OK;
  uint32_t SecondsSinceEpoch = 0;
  // Opcode 128 only.
  netip::Addr PublicAddr;
  // Opcode 129 only.
  uint16_t InternalPort = 0;
  uint16_t ExternalPort = 0;
  uint32_t MappingValidSeconds = 0;
};

// Parses an answer: version 0, at least 12 bytes; opcode 128 exactly 12
// bytes, opcode 129 exactly 16; any other opcode with the common fields
// only. Fails with "invalid NAT-PMP response" otherwise.
Result<PmpResponse> parse_pmp_response(std::span<const uint8_t> pkt);

}  // namespace zenmar::portmapper
