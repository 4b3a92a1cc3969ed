#include "portmapper/pmp.h"

#include "base/bytes.h"
#include "base/format.h"

namespace zenmar::portmapper {

std::string String(pmpResultCode code) {
  switch (code) {
    case pmpResultCode::OK: return "OK";
    case pmpResultCode::UnsupportedVersion: return "UnsupportedVersion";
    case pmpResultCode::NotAuthorized: return "NotAuthorized";
    case pmpResultCode::NetworkFailure: return "NetworkFailure";
    case pmpResultCode::OutOfResources: return "OutOfResources";
    case pmpResultCode::UnsupportedOpcode: return "UnsupportedOpcode";
  }
  return base::sprintf("pmpResultCode(%d)", static_cast<uint16_t>(code));
}

std::array<uint8_t, 2> buildPMPRequestPublicAddr() { return {kPmpVersion, kPmpOpMapPublicAddr}; }

std::array<uint8_t, 12> buildPMPRequestMappingPacket(uint16_t localPort, uint16_t prevPort, uint32_t lifetimeSec) {
  std::array<uint8_t, 12> pkt{};
  ByteWriter w(pkt);
  w.u8(kPmpVersion);
  w.u8(kPmpOpMapUDP);
  w.zeros(2);             // reserved
  w.u16be(localPort);     // internal port
  w.u16be(prevPort);      // suggested external port (0: any)
  w.u32be(lifetimeSec);   // requested lifetime, seconds; 0 deletes
  return pkt;
}

Result<pmpResponse> parsePMPResponse(std::span<const uint8_t> pkt) {
  static const Error invalid("invalid NAT-PMP response");
  if (pkt.size() < 12) return base::fail(invalid);
  ByteReader r(pkt);
  pmpResponse res;
  if (r.u8() != kPmpVersion) return base::fail(invalid);
  res.OpCode = r.u8();
  res.ResultCode = static_cast<pmpResultCode>(r.u16be());
  res.SecondsSinceEpoch = r.u32be();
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
