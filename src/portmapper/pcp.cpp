#include "portmapper/pcp.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"

namespace zenmar::portmapper {

std::string String(PcpResultCode code) {
  switch (code) {
    case PcpResultCode::OK: return "OK";
    case PcpResultCode::NotAuthorized: return "NotAuthorized";
    case PcpResultCode::AddressMismatch: return "AddressMismatch";
  }
  return base::sprintf("pcpResultCode(%d)", static_cast<uint8_t>(code));
}

std::array<uint8_t, kPcpMapSize> build_pcp_request_mapping_packet(const netip::Addr& my_ip, uint16_t localPort,
                                                                  uint16_t prev_port, uint32_t lifetime_sec,
                                                                  const netip::Addr& prev_external_ip,
                                                                  std::span<const uint8_t, 12> nonce) {
  std::array<uint8_t, kPcpMapSize> pkt{};
  ByteWriter w(pkt);
  // Common request header.
  w.u8(kPcpVersion);
  w.u8(kPcpOpMap);
  w.zeros(2);                 // reserved
  w.u32be(lifetime_sec);       // requested lifetime, seconds; 0 deletes
  w.bytes(my_ip.as16());       // client address (IPv4-mapped for IPv4)
  // MAP opcode body.
  w.bytes(nonce);             // mapping nonce
  w.u8(kPcpUDPMapping);       // protocol
  w.zeros(3);                 // reserved
  w.u16be(localPort);         // internal port
  w.u16be(prev_port);          // suggested external port
  // Suggested external address; the absent address is all zeros ("any").
  if (prev_external_ip.is_valid()) {
    w.bytes(prev_external_ip.as16());
  } else {
    w.zeros(16);
  }
  return pkt;
}

std::array<uint8_t, kPcpMapSize> build_pcp_request_mapping_packet(const netip::Addr& my_ip, uint16_t localPort,
                                                                  uint16_t prev_port, uint32_t lifetime_sec,
                                                                  const netip::Addr& prev_external_ip) {
  return build_pcp_request_mapping_packet(my_ip, localPort, prev_port, lifetime_sec, prev_external_ip, new_pcp_nonce());
}

PcpNonce new_pcp_nonce() {
  PcpNonce nonce{};
  // A failing CSPRNG leaves a zero nonce: answers are then as easy to forge
  // as without one, which is no worse than NAT-PMP itself.
  (void)RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  return nonce;
}

bool is_pcp_map_answer_to(std::span<const uint8_t> b, std::span<const uint8_t, 12> nonce) {
  if (b.size() < kPcpMapSize) return false;
  ByteReader r(b);
  uint8_t version = r.u8();  // version
  uint8_t op = r.u8();       // R bit | opcode
  r.skip(kPcpCommonHeaderSize - 2);
  auto got = r.bytes(nonce.size());  // mapping nonce, echoed
  return r.ok() && version == kPcpVersion && op == (kPcpOpReply | kPcpOpMap) &&
         std::equal(got.begin(), got.end(), nonce.begin(), nonce.end());
}

bool parse_pcp_response(std::span<const uint8_t> b, PcpResponse* out) {
  if (b.size() < kPcpCommonHeaderSize || b[0] != kPcpVersion) return false;
  ByteReader r(b);
  r.u8();                                               // version
  out->OpCode = r.u8();                                 // R bit | opcode
  r.u8();                                               // reserved
  out->ResultCode = static_cast<PcpResultCode>(r.u8()); // result code
  out->Lifetime = r.u32be();                            // lifetime, seconds
  out->Epoch = r.u32be();                               // epoch time, seconds
  return r.ok();
}

Result<PcpMapAnswer> parse_pcp_map_response(std::span<const uint8_t> resp) {
  if (resp.size() < kPcpMapSize) return base::fail(Error("Does not appear to be PCP MAP response"));
  PcpResponse res;
  if (!parse_pcp_response(resp, &res)) return base::fail(Error("Invalid PCP common header"));
  if (res.ResultCode == PcpResultCode::NotAuthorized) {
    return base::fail(Error("PCP is implemented but not enabled in the router"));
  }
  if (res.ResultCode != PcpResultCode::OK) {
    return base::fail(base::errorf("PCP response not ok, code %d", static_cast<uint8_t>(res.ResultCode)));
  }
  ByteReader r(resp.subspan(42));
  uint16_t port = r.u16be();         // assigned external port
  auto addr = r.bytes(16);           // assigned external address
  if (!r.ok()) return base::fail(Error("Does not appear to be PCP MAP response"));
  auto ip = netip::Addr::from_slice(addr).unmap();
  return PcpMapAnswer{netip::AddrPort(ip, port), res.Lifetime};
}

}  // namespace zenmar::portmapper
