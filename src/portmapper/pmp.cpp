/*
 * Builds the NAT-PMP request datagrams, decodes the gateway's answers and names the result codes.
 * The builders write fixed-size big-endian arrays through ByteWriter. The parser reads the common
 * header first and then the tail for the opcode, whose exact length it checks against that opcode.
 */
#include "portmapper/pmp.h"

#include "base/bytes.h"
#include "base/format.h"

namespace zenmar::portmapper {

std::string String(PmpResultCode code) {
  switch (code) {
    case PmpResultCode::OK: return "OK";
    case PmpResultCode::UnsupportedVersion: return "UnsupportedVersion";
    case PmpResultCode::NotAuthorized: return "NotAuthorized";
    case PmpResultCode::NetworkFailure: return "NetworkFailure";
    case PmpResultCode::OutOfResources: return "OutOfResources";
    case PmpResultCode::UnsupportedOpcode: return "UnsupportedOpcode";
  }
  // Values outside the enum still reach this line; code 7, for example, gives "pmpResultCode(7)".
  return base::sprintf("pmpResultCode(%d)", static_cast<uint16_t>(code));
}

std::array<uint8_t, 2> build_pmp_request_public_addr() { return {kPmpVersion, kPmpOpMapPublicAddr}; }

std::array<uint8_t, 12> build_pmp_request_mapping_packet(uint16_t localPort, uint16_t prev_port,
                                                         uint32_t lifetime_sec) {
  std::array<uint8_t, 12> pkt{};
  ByteWriter w(pkt);
  w.u8(kPmpVersion);
  w.u8(kPmpOpMapUDP);
  w.zeros(2);             // reserved
  w.u16be(localPort);     // internal port
  w.u16be(prev_port);      // suggested external port (0: any)
  w.u32be(lifetime_sec);   // requested lifetime, seconds; 0 deletes
  return pkt;
}

Result<PmpResponse> parse_pmp_response(std::span<const uint8_t> pkt) {
  static const Error invalid("invalid NAT-PMP response");
  if (pkt.size() < 12) return base::fail(invalid);
  ByteReader r(pkt);
  PmpResponse res;
  if (r.u8() != kPmpVersion) return base::fail(invalid);
  res.OpCode = r.u8();
  // Unlike PCP, this result field is two bytes wide, which matches the enum's uint16_t.
  res.ResultCode = static_cast<PmpResultCode>(r.u16be());
  res.SecondsSinceEpoch = r.u32be();
  // An opcode other than 128 or 129 skips both tails and returns with only the common fields set.
  if (res.OpCode == (kPmpOpReply | kPmpOpMapPublicAddr)) {
    if (pkt.size() != 12) return base::fail(invalid);
    res.PublicAddr = netip::Addr::from_slice(r.bytes(4));
  } else if (res.OpCode == (kPmpOpReply | kPmpOpMapUDP)) {
    if (pkt.size() != 16) return base::fail(invalid);
    res.InternalPort = r.u16be();
    res.ExternalPort = r.u16be();
    res.MappingValidSeconds = r.u32be();
  }
  if (!r.ok()) return base::fail(invalid);
  return res;
}

}  // namespace zenmar::portmapper
