#include "tun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/format.h"

namespace zenmar::tun {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;

// TCP flag bits (byte 13 of the header).
constexpr uint8_t kFIN = 0x01;
constexpr uint8_t kPSH = 0x08;
constexpr uint8_t kACK = 0x10;
constexpr uint8_t kCWR = 0x80;

constexpr std::size_t kIPv6HeaderLen = 40;
constexpr std::size_t kUDPHeaderLen = 8;
constexpr std::size_t kTCPMinHeaderLen = 20;
// Largest IP packet one write may carry: the IPv4 total length field (and
// the IPv6 payload length we refuse to exceed with jumbograms).
constexpr std::size_t kMaxMerged = 65535;

// Field accessors on packets whose length was checked before the call.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t ne16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

std::span<const uint8_t> src_addr(std::span<const uint8_t> p, bool ipv6) {
  return ipv6 ? p.subspan(8, 16) : p.subspan(12, 4);
}
std::span<const uint8_t> dst_addr(std::span<const uint8_t> p, bool ipv6) {
  return ipv6 ? p.subspan(24, 16) : p.subspan(16, 4);
}

void set_ipv4_checksum(uint8_t* ip, std::size_t ihl) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, ihl}))));
}

}  // namespace

VirtioNetHdr DecodeVirtioNetHdr(std::span<const uint8_t> in) {
  VirtioNetHdr h;
  h.flags = in[0];
  h.gso_type = in[1];
  h.hdr_len = ne16(&in[2]);
  h.gso_size = ne16(&in[4]);
  h.csum_start = ne16(&in[6]);
  h.csum_offset = ne16(&in[8]);
  return h;
}

void EncodeVirtioNetHdr(const VirtioNetHdr& h, std::span<uint8_t> out) {
  out[0] = h.flags;
  out[1] = h.gso_type;
  std::memcpy(&out[2], &h.hdr_len, 2);
  std::memcpy(&out[4], &h.gso_size, 2);
  std::memcpy(&out[6], &h.csum_start, 2);
  std::memcpy(&out[8], &h.csum_offset, 2);
}

// Sums host-order 32-bit words into 64 bits: since 2^16 = 1 (mod 0xffff),
// the folded sum of wider words equals that of 16-bit words, and summing
// in host order gives the byte-swapped checksum on a little-endian host,
// which ChecksumFold swaps back (RFC 1071, "byte order independence").
uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    sum += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += ne16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const uint8_t last[2] = {p[0], 0};  // an odd byte is the high half of a zero-padded word
    sum += ne16(last);
  }
  return sum;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  auto v = static_cast<uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) v = static_cast<uint16_t>(v << 8 | v >> 8);
  return v;
}

uint64_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto,
                         uint32_t l4_len) {
  uint64_t sum = ChecksumAdd(src);
  sum = ChecksumAdd(dst, sum);
  uint8_t tail[8];
  put32(tail, l4_len);  // IPv6 carries 32 bits; for IPv4 the high half is zero
  tail[4] = 0;
  tail[5] = 0;
  tail[6] = 0;
  tail[7] = proto;
  return ChecksumAdd(tail, sum);
}

Result<Frame> InspectFrame(const VirtioNetHdr& hdr, std::span<const uint8_t> packet) {
  Frame f;
  f.hdr = hdr;
  const std::size_t len = packet.size();
  if (len == 0) return base::fail(errorf("empty frame"));
  const uint8_t gso = hdr.gso_type & static_cast<uint8_t>(~kGsoECN);
  if (gso == kGsoNone) {
    if ((hdr.flags & kVirtioNeedsCsum) && std::size_t{hdr.csum_start} + hdr.csum_offset + 2 > len)
      return base::fail(errorf("checksum at %d+%d outside a %d-byte packet", hdr.csum_start, hdr.csum_offset, len));
    return f;
  }
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (gso != kGsoTCPv4 && gso != kGsoUDPL4) return base::fail(errorf("gso type %d on IPv4", gso));
    if (len < 20) return base::fail(errorf("short IPv4 packet"));
    f.l4_offset = std::size_t{packet[0] & 0x0fu} * 4;
    if (f.l4_offset < 20 || f.l4_offset > len) return base::fail(errorf("bad IPv4 header length"));
    f.proto = packet[9];
  } else if (version == 6) {
    if (gso != kGsoTCPv6 && gso != kGsoUDPL4) return base::fail(errorf("gso type %d on IPv6", gso));
    if (len < kIPv6HeaderLen) return base::fail(errorf("short IPv6 packet"));
    f.ipv6 = true;
    // Extension headers may sit in between; the kernel points csum_start at
    // the transport header.
    f.l4_offset = hdr.csum_start;
    if (f.l4_offset < kIPv6HeaderLen) return base::fail(errorf("transport header at %d", hdr.csum_start));
    f.proto = gso == kGsoUDPL4 ? kProtoUDP : kProtoTCP;
    if (f.l4_offset == kIPv6HeaderLen && packet[6] != f.proto)
      return base::fail(errorf("next header %d under gso type %d", packet[6], gso));
  } else {
    return base::fail(errorf("gso frame of IP version %d", version));
  }
  if ((gso == kGsoUDPL4) != (f.proto == kProtoUDP) || (f.proto != kProtoUDP && f.proto != kProtoTCP))
    return base::fail(errorf("protocol %d under gso type %d", f.proto, gso));
  if (f.proto == kProtoTCP) {
    if (f.l4_offset + kTCPMinHeaderLen > len) return base::fail(errorf("short TCP header"));
    const std::size_t doff = static_cast<std::size_t>(packet[f.l4_offset + 12] >> 4) * 4;
    if (doff < kTCPMinHeaderLen) return base::fail(errorf("bad TCP data offset"));
    f.headers = f.l4_offset + doff;
  } else {
    f.headers = f.l4_offset + kUDPHeaderLen;
  }
  if (f.headers > len) return base::fail(errorf("headers of %d bytes in a %d-byte packet", f.headers, len));
  if (hdr.gso_size == 0) return base::fail(errorf("gso size 0"));
  if (f.headers + hdr.gso_size > kMaxMerged) return base::fail(errorf("gso size %d too large", hdr.gso_size));
  f.segment_payload = hdr.gso_size;
  const std::size_t payload = len - f.headers;
  f.segments = std::max<std::size_t>(1, (payload + f.segment_payload - 1) / f.segment_payload);
  return f;
}

std::size_t SegmentSize(const Frame& f, std::size_t packet_len, std::size_t i) {
  if (f.proto == 0) return packet_len;
  const std::size_t start = f.headers + i * f.segment_payload;
  return f.headers + std::min(f.segment_payload, packet_len - std::min(packet_len, start));
}

std::size_t WriteSegment(const Frame& f, std::span<const uint8_t> packet, std::size_t i, std::span<uint8_t> out) {
  if (f.proto == 0) {
    std::memcpy(out.data(), packet.data(), packet.size());
    if (f.hdr.flags & kVirtioNeedsCsum) {
      // The field holds the pseudo-header sum already; summing over it
      // completes the checksum.
      const std::size_t start = f.hdr.csum_start;
      const uint16_t c = ChecksumFold(ChecksumAdd(out.subspan(start, packet.size() - start)));
      put16(&out[start + f.hdr.csum_offset], static_cast<uint16_t>(~c));
    }
    return packet.size();
  }
  const std::size_t size = SegmentSize(f, packet.size(), i);
  const std::size_t n = size - f.headers;
  uint8_t* o = out.data();
  std::memcpy(o, packet.data(), f.headers);
  std::memcpy(o + f.headers, packet.data() + f.headers + i * f.segment_payload, n);
  const bool last = i + 1 == f.segments;

  if (f.ipv6) {
    put16(o + 4, static_cast<uint16_t>(size - kIPv6HeaderLen));
  } else {
    put16(o + 2, static_cast<uint16_t>(size));
    put16(o + 4, static_cast<uint16_t>(be16(packet.data() + 4) + i));  // the id counts up per segment
    set_ipv4_checksum(o, f.l4_offset);
  }
  uint8_t* l4 = o + f.l4_offset;
  const auto l4_len = static_cast<uint32_t>(size - f.l4_offset);
  std::size_t check_at;
  if (f.proto == kProtoTCP) {
    put32(l4 + 4, be32(packet.data() + f.l4_offset + 4) + static_cast<uint32_t>(i * f.segment_payload));
    uint8_t flags = l4[13];
    if (!last) flags &= static_cast<uint8_t>(~(kFIN | kPSH));
    if (i > 0) flags &= static_cast<uint8_t>(~kCWR);  // congestion window reduced is said once
    l4[13] = flags;
    check_at = 16;
  } else {
    put16(l4 + 4, static_cast<uint16_t>(l4_len));
    check_at = 6;
  }
  put16(l4 + check_at, 0);
  const std::span<const uint8_t> seg(o, size);
  uint64_t sum = PseudoHeaderSum(src_addr(seg, f.ipv6), dst_addr(seg, f.ipv6), f.proto, l4_len);
  sum = ChecksumAdd(seg.subspan(f.l4_offset), sum);
  auto c = static_cast<uint16_t>(~ChecksumFold(sum));
  if (c == 0 && f.proto == kProtoUDP) c = 0xffff;  // zero means "no checksum" in UDP
  put16(l4 + check_at, c);
  return size;
}

namespace {

enum Kind : uint8_t { kNone = 0, kTCP4, kTCP6, kUDP4, kUDP6 };

struct PacketInfo {
  uint8_t kind = kNone;
  std::size_t l4 = 0;
  std::size_t headers = 0;
  std::size_t payload = 0;
  uint32_t seq = 0;
  bool push = false;
};

bool is_tcp(uint8_t kind) { return kind == kTCP4 || kind == kTCP6; }
bool is_v6(uint8_t kind) { return kind == kTCP6 || kind == kUDP6; }

// Whether a packet may take part in a merge, and its layout.
PacketInfo classify(std::span<const uint8_t> p, bool tcp, bool udp) {
  PacketInfo info;
  const std::size_t len = p.size();
  if (len < 20) return info;
  uint8_t proto;
  bool v6;
  if ((p[0] >> 4) == 4) {
    // No IP options (all packets of a group share one header length), not
    // a fragment, length as the buffer says.
    if ((p[0] & 0x0f) != 5 || be16(&p[2]) != len || (be16(&p[6]) & 0x3fff) != 0) return info;
    proto = p[9];
    info.l4 = 20;
    v6 = false;
  } else if ((p[0] >> 4) == 6) {
    if (len < kIPv6HeaderLen || be16(&p[4]) + kIPv6HeaderLen != len) return info;
    proto = p[6];  // extension headers are never merged
    info.l4 = kIPv6HeaderLen;
    v6 = true;
  } else {
    return info;
  }
  const auto l4_len = static_cast<uint32_t>(len - info.l4);
  if (proto == kProtoTCP && tcp) {
    if (l4_len < kTCPMinHeaderLen) return info;
    const std::size_t doff = static_cast<std::size_t>(p[info.l4 + 12] >> 4) * 4;
    if (doff < kTCPMinHeaderLen || doff > l4_len) return info;
    // ACK alone, or with PSH; SYN, FIN, RST, URG, ECE and CWR each end merging.
    const uint8_t flags = p[info.l4 + 13];
    if ((flags & static_cast<uint8_t>(~kPSH)) != kACK) return info;
    info.headers = info.l4 + doff;
    info.seq = be32(&p[info.l4 + 4]);
    info.push = (flags & kPSH) != 0;
    info.kind = v6 ? kTCP6 : kTCP4;
  } else if (proto == kProtoUDP && udp) {
    if (l4_len < kUDPHeaderLen || be16(&p[info.l4 + 4]) != l4_len) return info;
    info.headers = info.l4 + kUDPHeaderLen;
    info.kind = v6 ? kUDP6 : kUDP4;
  } else {
    return info;
  }
  info.payload = len - info.headers;
  if (info.payload == 0) {
    info.kind = kNone;
    return info;
  }
  // The kernel trusts the checksum of a merged packet (it was ours to
  // complete), so a packet that arrived with a wrong one is never merged:
  // written alone, the kernel drops it as it should. IPv4 may omit the UDP
  // checksum (zero): nothing to verify then.
  const bool no_udp_checksum = info.kind == kUDP4 && be16(&p[info.l4 + 6]) == 0;
  if (!no_udp_checksum) {
    uint64_t sum = PseudoHeaderSum(src_addr(p, v6), dst_addr(p, v6), proto, l4_len);
    sum = ChecksumAdd(p.subspan(info.l4), sum);
    if (ChecksumFold(sum) != 0xffff) info.kind = kNone;
  }
  return info;
}

bool same_flow(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t kind, std::size_t l4) {
  const bool v6 = is_v6(kind);
  const std::size_t addr_at = v6 ? 8 : 12;
  const std::size_t addr_len = v6 ? 32 : 8;
  return std::memcmp(&a[addr_at], &b[addr_at], addr_len) == 0 && std::memcmp(&a[l4], &b[l4], 4) == 0;
}

bool can_append(const Group& g, std::span<const uint8_t> first, std::span<const uint8_t> p, const PacketInfo& info) {
  if (g.closed || info.payload > g.gso_size || g.total + info.payload > kMaxMerged) return false;
  if (info.headers != g.headers) return false;
  if (is_v6(g.kind)) {
    // Traffic class, flow label and hop limit.
    if (std::memcmp(&first[0], &p[0], 4) != 0 || first[7] != p[7]) return false;
  } else {
    // TOS, the DF bit and TTL.
    if (first[1] != p[1] || (first[6] & 0xe0) != (p[6] & 0xe0) || first[8] != p[8]) return false;
  }
  if (is_tcp(g.kind)) {
    const std::size_t l4 = g.l4_offset;
    if (info.seq != g.next_seq) return false;
    if (std::memcmp(&first[l4 + 8], &p[l4 + 8], 4) != 0) return false;    // acknowledgement number
    if (std::memcmp(&first[l4 + 14], &p[l4 + 14], 2) != 0) return false;  // window
    // Options (timestamps included) must be byte for byte the same: the
    // merged packet carries the first packet's.
    if (std::memcmp(&first[l4 + 20], &p[l4 + 20], g.headers - l4 - 20) != 0) return false;
  }
  return true;
}

}  // namespace

const std::vector<Group>& WritePlanner::Plan(std::span<const std::span<uint8_t>> packets, bool tcp, bool udp) {
  constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  groups_.clear();
  open_.clear();
  next_.assign(packets.size(), kEnd);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::span<const uint8_t> p = packets[i];
    const PacketInfo info = classify(p, tcp, udp);
    if (info.kind != kNone) {
      bool placed = false;
      // Newest first: a flow has at most one open group.
      for (std::size_t k = open_.size(); k-- > 0;) {
        Group& g = groups_[open_[k]];
        if (g.kind != info.kind || !same_flow(packets[g.first], p, info.kind, g.l4_offset)) continue;
        if (can_append(g, packets[g.first], p, info)) {
          next_[g.last] = i;
          g.last = i;
          ++g.count;
          g.total += info.payload;
          g.next_seq += static_cast<uint32_t>(info.payload);
          if (info.payload < g.gso_size || info.push) g.closed = true;
          g.push = info.push;
          placed = true;
        }
        // Either way this group is done with if it could not take the
        // packet: a later group of the flow must not be overtaken.
        if (!placed || g.closed) open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
      if (placed) continue;
    }
    Group g;
    g.first = g.last = i;
    g.total = p.size();
    g.kind = info.kind;
    if (info.kind != kNone) {
      g.headers = info.headers;
      g.l4_offset = info.l4;
      g.gso_size = info.payload;
      g.next_seq = info.seq + static_cast<uint32_t>(info.payload);
      g.push = info.push;
      g.closed = info.push;
      if (!g.closed) open_.push_back(groups_.size());
    }
    groups_.push_back(g);
  }
  return groups_;
}

std::size_t WritePlanner::Build(const Group& g, std::span<const std::span<uint8_t>> packets,
                                std::span<uint8_t> hdr_out, std::span<iovec> iov) const {
  const std::span<uint8_t> first = packets[g.first];
  if (g.count == 1) {
    EncodeVirtioNetHdr(VirtioNetHdr{}, hdr_out);
    iov[0] = {first.data(), first.size()};
    return 1;
  }
  const bool v6 = is_v6(g.kind);
  const bool tcp = is_tcp(g.kind);
  uint8_t* ip = first.data();
  if (v6) {
    put16(ip + 4, static_cast<uint16_t>(g.total - kIPv6HeaderLen));
  } else {
    put16(ip + 2, static_cast<uint16_t>(g.total));
    set_ipv4_checksum(ip, g.l4_offset);
  }
  uint8_t* l4 = ip + g.l4_offset;
  const auto l4_len = static_cast<uint32_t>(g.total - g.l4_offset);
  const std::size_t check_at = tcp ? 16 : 6;
  if (tcp) {
    if (g.push) l4[13] |= kPSH;
  } else {
    put16(l4 + 4, static_cast<uint16_t>(l4_len));
  }
  // With NEEDS_CSUM the checksum field holds the pseudo-header sum over the
  // whole merged segment; the kernel adjusts it per segment when it splits.
  const uint16_t seed = ChecksumFold(PseudoHeaderSum(src_addr(first, v6), dst_addr(first, v6),
                                                     tcp ? kProtoTCP : kProtoUDP, l4_len));
  put16(l4 + check_at, seed);

  VirtioNetHdr h;
  h.flags = kVirtioNeedsCsum;
  h.gso_type = tcp ? (v6 ? kGsoTCPv6 : kGsoTCPv4) : kGsoUDPL4;
  h.hdr_len = static_cast<uint16_t>(g.headers);
  h.gso_size = static_cast<uint16_t>(g.gso_size);
  h.csum_start = static_cast<uint16_t>(g.l4_offset);
  h.csum_offset = static_cast<uint16_t>(check_at);
  EncodeVirtioNetHdr(h, hdr_out);

  std::size_t n = 0;
  iov[n++] = {first.data(), first.size()};
  for (std::size_t j = next_[g.first]; n < g.count; j = next_[j]) {
    const std::span<uint8_t> p = packets[j].subspan(g.headers);
    iov[n++] = {p.data(), p.size()};
  }
  return n;
}

}  // namespace zenmar::tun
