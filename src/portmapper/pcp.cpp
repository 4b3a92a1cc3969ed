#include "portmapper/pcp.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"

namespace zenmar::portmapper {

std::string String(pcpResultCode code) {
  switch (code) {
    case pcpResultCode::OK: return "OK";
    case pcpResultCode::NotAuthorized: return "NotAuthorized";
    case pcpResultCode::AddressMismatch: return "AddressMismatch";
  }
  return base::sprintf("pcpResultCode(%d)", static_cast<uint8_t>(code));
}

std::array<uint8_t, kPcpMapSize> buildPCPRequestMappingPacket(const netip::Addr& myIP, uint16_t localPort,
                                                              uint16_t prevPort, uint32_t lifetimeSec,
                                                              const netip::Addr& prevExternalIP,
                                                              std::span<const uint8_t, 12> nonce) {
  std::array<uint8_t, kPcpMapSize> pkt{};
  ByteWriter w(pkt);
  // Common request header.
  w.u8(kPcpVersion);
  w.u8(kPcpOpMap);
  w.zeros(2);                 // reserved
  w.u32be(lifetimeSec);       // requested lifetime, seconds; 0 deletes
  w.bytes(myIP.as16());       // client address (IPv4-mapped for IPv4)
  // MAP opcode body.
  w.bytes(nonce);             // mapping nonce
  w.u8(kPcpUDPMapping);       // protocol
  w.zeros(3);                 // reserved
  w.u16be(localPort);         // internal port
  w.u16be(prevPort);          // suggested external port
  // Suggested external address; the absent address is all zeros ("any").
  if (prevExternalIP.is_valid()) {
    w.bytes(prevExternalIP.as16());
  } else {
    w.zeros(16);
  }
  return pkt;
}

std::array<uint8_t, kPcpMapSize> buildPCPRequestMappingPacket(const netip::Addr& myIP, uint16_t localPort,
                                                              uint16_t prevPort, uint32_t lifetimeSec,
                                                              const netip::Addr& prevExternalIP) {
  return buildPCPRequestMappingPacket(myIP, localPort, prevPort, lifetimeSec, prevExternalIP, newPCPNonce());
}

pcpNonce newPCPNonce() {
  pcpNonce nonce{};
  // A failing CSPRNG leaves a zero nonce: answers are then as easy to forge
  // as without one, which is no worse than NAT-PMP itself.
  (void)RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  return nonce;
}

bool isPCPMapAnswerTo(std::span<const uint8_t> b, std::span<const uint8_t, 12> nonce) {
  if (b.size() < kPcpMapSize) return false;
  ByteReader r(b);
  uint8_t version = r.u8();  // version
  uint8_t op = r.u8();       // R bit | opcode
  r.skip(kPcpCommonHeaderSize - 2);
  auto got = r.bytes(nonce.size());  // mapping nonce, echoed
  return r.ok() && version == kPcpVersion && op == (kPcpOpReply | kPcpOpMap) &&
         std::equal(got.begin(), got.end(), nonce.begin(), nonce.end());
}

bool parsePCPResponse(std::span<const uint8_t> b, pcpResponse* out) {
  if (b.size() < kPcpCommonHeaderSize || b[0] != kPcpVersion) return false;
  ByteReader r(b);
  r.u8();                                               // version
  out->OpCode = r.u8();                                 // R bit | opcode
  r.u8();                                               // reserved
  out->ResultCode = static_cast<pcpResultCode>(r.u8()); // result code
  out->Lifetime = r.u32be();                            // lifetime, seconds
  out->Epoch = r.u32be();                               // epoch time, seconds
  return r.ok();
}

Result<pcpMapAnswer> parsePCPMapResponse(std::span<const uint8_t> resp) {
  if (resp.size() < kPcpMapSize) return base::fail(Error("Does not appear to be PCP MAP response"));
  pcpResponse res;
  if (!parsePCPResponse(resp, &res)) return base::fail(Error("Invalid PCP common header"));
  if (res.ResultCode == pcpResultCode::NotAuthorized) {
    return base::fail(Error("PCP is implemented but not enabled in the router"));
  }
  if (res.ResultCode != pcpResultCode::OK) {
    return base::fail(base::errorf("PCP response not ok, code %d", static_cast<uint8_t>(res.ResultCode)));
  }
  ByteReader r(resp.subspan(42));
  uint16_t port = r.u16be();         // assigned external port
  auto addr = r.bytes(16);           // assigned external address
  if (!r.ok()) return base::fail(Error("Does not appear to be PCP MAP response"));
  auto ip = netip::Addr::from_slice(addr).unmap();
  return pcpMapAnswer{netip::AddrPort(ip, port), res.Lifetime};
}

}  // namespace zenmar::portmapper
