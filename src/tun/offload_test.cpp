/*
 * Checks the offload code against a second, deliberately simple implementation: a byte-at-a-time
 * RFC 1071 checksum and packets built field by field in the test. Split cases hand InspectFrame
 * and WriteSegment kernel-style super-packets and check that every segment is a valid packet whose
 * payloads rejoin into the original. Coalesce cases run WritePlanner::Plan over small batches and
 * compare the resulting group sizes. RoundTrip cases merge packets with Plan and Build, then split
 * the result again with InspectFrame and WriteSegment, and expect the original packets back byte
 * for byte.
 */
#include "tun/offload.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zenmar::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- an independent reference: RFC 1071 over big-endian 16-bit words ----

uint32_t ref_sum(const Bytes& b, uint32_t sum = 0) {
  // Sums big-endian 16-bit words and folds after each addition, so the running sum stays below
  // 0x1ffff. An odd final byte becomes the high half of a zero-padded word: {0x12, 0x34, 0x56}
  // sums 0x1234 + 0x5600 = 0x6834.
  for (std::size_t i = 0; i < b.size(); i += 2) {
    uint32_t w = static_cast<uint32_t>(b[i]) << 8;
    if (i + 1 < b.size()) w |= b[i + 1];
    sum += w;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  // The result is folded but not complemented, so data that includes a correct checksum sums to
  // 0xffff. A starting sum passed in chains a pseudo-header sum in front of the data.
  return sum;
}

// Big-endian readers and writers on a byte vector, independent of the helpers in offload.cpp.
uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}
void set16(Bytes& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void set32(Bytes& b, std::size_t at, uint32_t v) {
  set16(b, at, static_cast<uint16_t>(v >> 16));
  set16(b, at + 2, static_cast<uint16_t>(v));
}

// The header length comes from IHL (the low nibble times 4). A header with a correct checksum
// field sums to 0xffff.
bool ipv4_header_ok(const Bytes& p) { return ref_sum(Bytes(p.begin(), p.begin() + (p[0] & 15) * 4)) == 0xffff; }

// Sums the pseudo header and the transport segment: 0xffff when valid.
uint32_t ref_l4_sum(const Bytes& p, uint8_t proto) {
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t l4 = v6 ? 40 : (p[0] & 15) * 4;
  Bytes pseudo;
  if (v6) {
    // IPv6 pseudo-header: both 16-byte addresses, then a 32-bit length, three zero bytes and the
    // protocol.
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    const uint32_t len = static_cast<uint32_t>(p.size() - l4);
    for (int s = 24; s >= 0; s -= 8) pseudo.push_back(static_cast<uint8_t>(len >> s));
    pseudo.insert(pseudo.end(), {0, 0, 0, proto});
  } else {
    // IPv4 pseudo-header: both 4-byte addresses, a zero byte, the protocol and a 16-bit length.
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    const auto len = static_cast<uint16_t>(p.size() - l4);
    pseudo.insert(pseudo.end(), {0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  }
  return ref_sum(Bytes(p.begin() + static_cast<std::ptrdiff_t>(l4), p.end()), ref_sum(pseudo));
}

// Seeded, so each length or segment index gets the same bytes on every run.
Bytes random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(Checksum, MatchesReferenceForAnyLengthAndChaining) {
  // The lengths hit each tail of ChecksumAdd's 8/4/2/1-byte steps, MTU-sized packets and the
  // largest IP packet.
  for (std::size_t len : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 40, 1279, 1280, 65535}) {
    const Bytes b = random_bytes(len, static_cast<uint32_t>(len));
    const uint16_t want = static_cast<uint16_t>(ref_sum(b));
    EXPECT_EQ(ChecksumFold(ChecksumAdd(b)), want) << len;
    // Chained over an even split, as headers and payload are summed.
    if (len >= 2) {
      // The cut is kept even so the second call starts on a word boundary, as it does between
      // headers and payload. For len 9 the cut is 4; for len 3 it is 0.
      const std::size_t cut = (len / 2) & ~std::size_t{1};
      uint64_t s = ChecksumAdd(std::span<const uint8_t>(b).subspan(0, cut));
      s = ChecksumAdd(std::span<const uint8_t>(b).subspan(cut), s);
      EXPECT_EQ(ChecksumFold(s), ChecksumFold(ChecksumAdd(b))) << len;
    }
  }
  // All ones stays all ones (0xffff), never folds to zero for non-zero data.
  const Bytes ones(64, 0xff);
  // A sum of all-ones words is a multiple of 0xffff; folding must give 0xffff here, not 0.
  EXPECT_EQ(ChecksumFold(ChecksumAdd(ones)), 0xffff);
}

// ---- packet builders ----

struct Flow {
  bool v6 = false;
  uint8_t src_last = 1;
  uint16_t sport = 40000;
  uint16_t dport = 5201;
};

// IPv6 addresses are fd00::src_last and fd00::2; IPv4 addresses are 10.77.0.src_last and
// 10.77.0.2. Changing src_last makes a different flow.
Bytes ip_header(const Flow& f, uint8_t proto, std::size_t l4_len, uint16_t id) {
  Bytes p;
  if (f.v6) {
    p.assign(40, 0);
    p[0] = 0x60;
    set16(p, 4, static_cast<uint16_t>(l4_len));
    p[6] = proto;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = f.src_last;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p.assign(20, 0);
    p[0] = 0x45;
    set16(p, 2, static_cast<uint16_t>(20 + l4_len));
    set16(p, 4, id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = proto;
    p[12] = 10, p[13] = 77, p[14] = 0, p[15] = f.src_last;
    p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 2;
    // The checksum field is still zero at this point (assign zeroed the header), so the
    // complemented sum is the correct value.
    set16(p, 10, static_cast<uint16_t>(~ref_sum(p)));
  }
  return p;
}

void fix_l4_checksum(Bytes& p, uint8_t proto) {
  // Assumes no IP options or extension headers, which matches every packet built here.
  const std::size_t l4 = (p[0] >> 4) == 6 ? 40 : 20;
  const std::size_t at = l4 + (proto == 6 ? 16 : 6);
  set16(p, at, 0);
  auto c = static_cast<uint16_t>(~ref_l4_sum(p, proto));
  // A UDP checksum that computes to zero is sent as 0xffff, because zero means no checksum.
  if (proto == 17 && c == 0) c = 0xffff;
  set16(p, at, c);
}

constexpr uint8_t ACK = 0x10, PSH = 0x08, FIN = 0x01, SYN = 0x02, RST = 0x04, URG = 0x20, CWR = 0x80;

Bytes tcp_packet(const Flow& f, uint32_t seq, const Bytes& payload, uint8_t flags = ACK, uint32_t tsval = 7,
                 uint16_t id = 1) {
  // The TCP header is 32 bytes (data offset 8): NOP, NOP, then a timestamp option (kind 8, length
  // 10) carrying tsval and an echo of 99.
  Bytes tcp(32, 0);  // 20 bytes + NOP NOP timestamps
  set16(tcp, 0, f.sport);
  set16(tcp, 2, f.dport);
  set32(tcp, 4, seq);
  // The acknowledgement number and window are fixed, so packets of one flow agree on the fields
  // that can_append compares.
  set32(tcp, 8, 0xabcdef01);
  tcp[12] = 8 << 4;
  tcp[13] = flags;
  set16(tcp, 14, 501);
  tcp[20] = 1, tcp[21] = 1, tcp[22] = 8, tcp[23] = 10;
  set32(tcp, 24, tsval);
  set32(tcp, 28, 99);
  Bytes p = ip_header(f, 6, tcp.size() + payload.size(), id);
  p.insert(p.end(), tcp.begin(), tcp.end());
  p.insert(p.end(), payload.begin(), payload.end());
  fix_l4_checksum(p, 6);
  return p;
}

Bytes udp_packet(const Flow& f, const Bytes& payload, uint16_t id = 1) {
  Bytes udp(8, 0);
  set16(udp, 0, f.sport);
  set16(udp, 2, f.dport);
  set16(udp, 4, static_cast<uint16_t>(8 + payload.size()));
  Bytes p = ip_header(f, 17, 8 + payload.size(), id);
  p.insert(p.end(), udp.begin(), udp.end());
  p.insert(p.end(), payload.begin(), payload.end());
  fix_l4_checksum(p, 17);
  return p;
}

// ---- Read side: splitting super-packets ----

struct SplitCase {
  const char* name;
  bool v6;
  bool udp;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, EverySegmentIsAValidPacket) {
  const auto c = GetParam();
  Flow f;
  f.v6 = c.v6;
  // With 4 * mss + 88 bytes of payload the frame splits into five segments: four full ones and one
  // of 88 bytes.
  const std::size_t mss = c.udp ? 1200 : 1228;
  const Bytes payload = random_bytes(4 * mss + 88, 3);
  // What the kernel hands over: one packet with the whole payload, lengths
  // covering it, the checksum field holding the pseudo-header seed only.
  Bytes super = c.udp ? udp_packet(f, payload, 0x1234) : tcp_packet(f, 1000, payload, ACK | PSH | FIN | CWR, 7, 0x1234);
  const std::size_t l4 = c.v6 ? 40 : 20;
  // Overwrites the seed with an arbitrary value. WriteSegment zeroes the field and recomputes it
  // for a super-packet, so the seed must not matter.
  set16(super, l4 + (c.udp ? 6 : 16), 0x5555);  // whatever the seed: segments get checksums of their own
  VirtioNetHdr h;
  h.flags = kVirtioNeedsCsum;
  h.gso_type = c.udp ? kGsoUDPL4 : (c.v6 ? kGsoTCPv6 : kGsoTCPv4);
  h.hdr_len = static_cast<uint16_t>(l4 + (c.udp ? 8 : 32));
  h.gso_size = static_cast<uint16_t>(mss);
  h.csum_start = static_cast<uint16_t>(l4);
  h.csum_offset = c.udp ? 6 : 16;

  auto frame = InspectFrame(h, super);
  ASSERT_TRUE(frame) << frame.error().text();
  // ceil((4 * mss + 88) / mss) = 5.
  ASSERT_EQ(frame->segments, 5u);
  Bytes joined;
  for (std::size_t i = 0; i < frame->segments; ++i) {
    Bytes seg(2000, 0xee);
    const std::size_t n = WriteSegment(*frame, super, i, seg);
    ASSERT_EQ(n, SegmentSize(*frame, super.size(), i));
    seg.resize(n);
    const std::size_t want_payload = i < 4 ? mss : 88;
    ASSERT_EQ(n, h.hdr_len + want_payload) << i;
    if (c.v6) {
      EXPECT_EQ(get16(seg, 4), n - 40) << i;
    } else {
      EXPECT_EQ(get16(seg, 2), n) << i;
      // The IPv4 id counts up from the frame's 0x1234, one per segment.
      EXPECT_EQ(get16(seg, 4), 0x1234 + i) << i;
      EXPECT_TRUE(ipv4_header_ok(seg)) << i;
    }
    EXPECT_EQ(ref_l4_sum(seg, c.udp ? 17 : 6), 0xffffu) << "transport checksum of segment " << i;
    if (c.udp) {
      EXPECT_EQ(get16(seg, l4 + 4), 8 + want_payload);
    } else {
      EXPECT_EQ(get32(seg, l4 + 4), 1000 + i * mss) << i;
      const uint8_t flags = seg[l4 + 13];
      const bool last = i == 4;
      // FIN and PSH stay only on the last segment and CWR only on the first, so the flags of the
      // whole stream are each sent once.
      EXPECT_EQ((flags & (PSH | FIN)) != 0, last) << i;
      EXPECT_EQ((flags & CWR) != 0, i == 0) << i;
      EXPECT_TRUE(flags & ACK);
      // Options travel unchanged.
      EXPECT_TRUE(std::equal(seg.begin() + l4 + 20, seg.begin() + l4 + 32, super.begin() + l4 + 20));
    }
    // Concatenating the segments' payloads in order must give back the original payload.
    joined.insert(joined.end(), seg.begin() + h.hdr_len, seg.end());
  }
  EXPECT_EQ(joined, payload);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Split,
                         ::testing::Values(SplitCase{"tcp4", false, false}, SplitCase{"tcp6", true, false},
                                           SplitCase{"udp4", false, true}, SplitCase{"udp6", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Split, CompletesAChecksumLeftToTheDevice) {
  Flow f;
  Bytes p = tcp_packet(f, 1, random_bytes(333, 5));
  const Bytes want = p;
  // The kernel leaves the pseudo-header sum in the field (folded, not
  // complemented) and asks for the rest.
  Bytes zeroed = p;
  // Byte 36 is the TCP checksum field (20-byte IPv4 header + offset 16). The pseudo-header is
  // taken from a copy with that field cleared.
  set16(zeroed, 36, 0);
  Bytes pseudo(zeroed.begin() + 12, zeroed.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>((p.size() - 20) >> 8), static_cast<uint8_t>(p.size() - 20)});
  // The seed is the folded, uncomplemented pseudo-header sum. With gso_type none the frame passes
  // through, and WriteSegment completes the checksum by summing from csum_start over this seed.
  set16(p, 36, static_cast<uint16_t>(ref_sum(pseudo)));
  VirtioNetHdr h;
  h.flags = kVirtioNeedsCsum;
  h.csum_start = 20;
  h.csum_offset = 16;
  auto frame = InspectFrame(h, p);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->segments, 1u);
  Bytes out(p.size());
  ASSERT_EQ(WriteSegment(*frame, p, 0, out), p.size());
  EXPECT_EQ(out, want);
}

TEST(Split, RefusesFramesThatContradictThemselves) {
  Flow f4, f6;
  f6.v6 = true;
  const Bytes tcp4 = tcp_packet(f4, 1, Bytes(3000, 1));
  const Bytes tcp6 = tcp_packet(f6, 1, Bytes(3000, 1));
  auto hdr = [](uint8_t type, uint16_t gso, uint16_t start, uint16_t off) {
    VirtioNetHdr h;
    h.flags = kVirtioNeedsCsum;
    h.gso_type = type;
    h.gso_size = gso;
    h.csum_start = start;
    h.csum_offset = off;
    return h;
  };
  struct Case {
    const char* name;
    VirtioNetHdr h;
    Bytes packet;
  } cases[] = {
      {"tcp6 type on IPv4", hdr(kGsoTCPv6, 1000, 20, 16), tcp4},
      {"tcp4 type on IPv6", hdr(kGsoTCPv4, 1000, 40, 16), tcp6},
      {"gso size zero", hdr(kGsoTCPv4, 0, 20, 16), tcp4},
      {"UDP type on a TCP packet", hdr(kGsoUDPL4, 1000, 20, 6), tcp4},
      {"headers beyond the packet", hdr(kGsoTCPv4, 1000, 20, 16), Bytes(tcp4.begin(), tcp4.begin() + 30)},
      {"IPv6 transport before the fixed header's end", hdr(kGsoTCPv6, 1000, 20, 16), tcp6},
      {"checksum field beyond the packet", hdr(kGsoNone, 0, 20, 16), Bytes(tcp4.begin(), tcp4.begin() + 36)},
      {"IP version 5", hdr(kGsoTCPv4, 1000, 20, 16), [&] { Bytes b = tcp4; b[0] = 0x55; return b; }()},
      {"empty", hdr(kGsoNone, 0, 0, 0), Bytes{}},
  };
  // Each case must fail in InspectFrame rather than yield segments. A truncated packet or wrong
  // offsets would otherwise make WriteSegment read past the data.
  for (const auto& c : cases) EXPECT_FALSE(InspectFrame(c.h, c.packet)) << c.name;
  // A tiny MSS is legal and yields many segments.
  auto many = InspectFrame(hdr(kGsoTCPv4, 10, 20, 16), tcp4);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->segments, 300u);
}

// ---- Write side: coalescing ----

std::vector<std::size_t> group_sizes(const std::vector<Bytes>& packets, bool udp = false) {
  // Plan takes mutable spans, so the packets are copied to keep the caller's vectors const.
  std::vector<Bytes> copies = packets;
  std::vector<std::span<uint8_t>> spans(copies.begin(), copies.end());
  WritePlanner planner;
  std::vector<std::size_t> out;
  // TCP merging is always on; UDP merging only when the case asks for it.
  for (const Group& g : planner.Plan(spans, true, udp)) out.push_back(g.count);
  return out;
}

TEST(Coalesce, GroupsOnlyWhatTheKernelCanSplitBack) {
  Flow a, b, v6;
  b.sport = 40001;
  v6.v6 = true;
  const Bytes pl(1000, 9), shorter(500, 9), longer(1100, 9);
  auto bad_checksum = [&] {
    Bytes p = tcp_packet(a, 2000, pl);
    p[p.size() - 1] ^= 1;
    return p;
  };
  auto ip_options = [&] {
    Bytes p = tcp_packet(a, 2000, pl);
    // IHL 6 makes classify refuse the packet, because it merges only 20-byte IPv4 headers.
    p[0] = 0x46;  // claims a 24-byte header
    return p;
  };
  auto fragment = [&] {
    Bytes p = tcp_packet(a, 2000, pl);
    // 0x20 in byte 6 is the more-fragments bit, which falls inside the 0x3fff mask that classify
    // requires to be zero.
    p[6] |= 0x20;  // more fragments
    return p;
  };
  // groups lists each group's packet count in the order of the group's first packet.
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<std::size_t> groups;
    bool udp = false;
  } cases[] = {
      {"contiguous flow", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, pl), tcp_packet(a, 2000, pl), tcp_packet(a, 3000, pl)}, {4}},
      {"IPv6 flow", {tcp_packet(v6, 0, pl), tcp_packet(v6, 1000, pl), tcp_packet(v6, 2000, pl)}, {3}},
      {"sequence gap", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, pl), tcp_packet(a, 3000, pl)}, {2, 1}},
      {"retransmission", {tcp_packet(a, 0, pl), tcp_packet(a, 0, pl)}, {1, 1}},
      {"interleaved flows", {tcp_packet(a, 0, pl), tcp_packet(b, 0, pl), tcp_packet(a, 1000, pl), tcp_packet(b, 1000, pl)}, {2, 2}},
      {"SYN", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, pl, ACK | SYN)}, {1, 1}},
      {"FIN", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, pl, ACK | FIN)}, {1, 1}},
      {"RST", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, pl, ACK | RST)}, {1, 1}},
      {"URG", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, pl, ACK | URG)}, {1, 1}},
      {"CWR", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, pl, ACK | CWR)}, {1, 1}},
      {"PSH ends a group", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, pl, ACK | PSH), tcp_packet(a, 2000, pl)}, {2, 1}},
      {"PSH first stands alone", {tcp_packet(a, 0, pl, ACK | PSH), tcp_packet(a, 1000, pl)}, {1, 1}},
      {"different timestamps", {tcp_packet(a, 0, pl, ACK, 7), tcp_packet(a, 1000, pl, ACK, 8)}, {1, 1}},
      {"shorter last", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, shorter), tcp_packet(a, 1500, pl)}, {2, 1}},
      {"longer second", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, longer)}, {1, 1}},
      {"pure ACK", {tcp_packet(a, 0, {}), tcp_packet(a, 0, {})}, {1, 1}},
      {"bad checksum", {tcp_packet(a, 0, pl), tcp_packet(a, 1000, pl), bad_checksum()}, {2, 1}},
      {"IP options", {tcp_packet(a, 1000, pl), ip_options()}, {1, 1}},
      {"fragment", {tcp_packet(a, 1000, pl), fragment()}, {1, 1}},
      {"UDP without USO", {udp_packet(a, pl), udp_packet(a, pl)}, {1, 1}},
      {"UDP with USO", {udp_packet(a, pl), udp_packet(a, pl), udp_packet(a, shorter), udp_packet(a, pl)}, {3, 1}, true},
      {"UDP different ports", {udp_packet(a, pl), udp_packet(b, pl)}, {1, 1}, true},
      {"merged size limit", std::vector<Bytes>(70, tcp_packet(a, 0, pl)), {}},
  };
  // The last case: 70 contiguous 1000-byte segments exceed one 64 KiB
  // packet, so the group splits after 65 (52 + 65 * 1000 <= 65535).
  auto& big = cases[std::size(cases) - 1];
  // Gives the 70 packets consecutive sequence numbers, since the shared initializer gave every
  // copy sequence 0.
  for (std::size_t i = 0; i < big.packets.size(); ++i) big.packets[i] = tcp_packet(a, static_cast<uint32_t>(i * 1000), pl);
  // Headers are 20 + 32 = 52 bytes; 52 + 65 * 1000 = 65052 fits in 65535, while a 66th payload
  // would make 66052.
  big.groups = {65, 5};
  for (const auto& c : cases) EXPECT_EQ(group_sizes(c.packets, c.udp), c.groups) << c.name;
}

// Coalescing and then splitting as the kernel does gives back the original
// packets byte for byte; the virtio header and iovecs are what the kernel
// expects of a GSO write.
struct RoundTripCase {
  const char* name;
  bool v6;
  bool udp;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, BuildThenSplitIsIdentity) {
  const auto c = GetParam();
  Flow f;
  f.v6 = c.v6;
  // Four full 1200-byte payloads and a 333-byte last one carrying PSH, so the whole batch forms
  // one group that ends on the short packet.
  const std::size_t seg = 1200;
  std::vector<Bytes> originals;
  for (int i = 0; i < 5; ++i) {
    const Bytes pl = random_bytes(i == 4 ? 333 : seg, static_cast<uint32_t>(i));
    const uint8_t flags = i == 4 ? (ACK | PSH) : ACK;
    originals.push_back(c.udp ? udp_packet(f, pl, static_cast<uint16_t>(100 + i))
                              : tcp_packet(f, 7000 + i * seg, pl, flags, 7, static_cast<uint16_t>(100 + i)));
  }
  // Buffers with headroom in front, as Write gets them.
  constexpr std::size_t kHeadroom = 16;
  // The headroom bytes are 0xaa, so any write outside the 10 bytes given to Build shows up.
  std::vector<Bytes> bufs;
  std::vector<std::span<uint8_t>> packets;
  for (const auto& o : originals) {
    Bytes b(kHeadroom, 0xaa);
    b.insert(b.end(), o.begin(), o.end());
    bufs.push_back(std::move(b));
  }
  for (auto& b : bufs) packets.push_back(std::span<uint8_t>(b).subspan(kHeadroom));
  WritePlanner planner;
  const auto& groups = planner.Plan(packets, true, true);
  ASSERT_EQ(groups.size(), 1u);
  const Group g = groups[0];
  ASSERT_EQ(g.count, 5u);
  std::vector<iovec> iov(8);
  // The virtio header goes into the last 10 bytes of the first buffer's headroom, directly in
  // front of the packet.
  const std::span<uint8_t> hdr_bytes = std::span<uint8_t>(bufs[0]).subspan(kHeadroom - kVirtioNetHdrLen, kVirtioNetHdrLen);
  const std::size_t n = planner.Build(g, packets, hdr_bytes, iov);
  ASSERT_EQ(n, 5u);
  // Only the headroom's last 10 bytes were touched.
  EXPECT_EQ(bufs[0][kHeadroom - kVirtioNetHdrLen - 1], 0xaa);

  const std::size_t l4 = c.v6 ? 40 : 20;
  const std::size_t headers = l4 + (c.udp ? 8 : 32);
  const VirtioNetHdr h = DecodeVirtioNetHdr(hdr_bytes);
  EXPECT_EQ(h.flags, kVirtioNeedsCsum);
  EXPECT_EQ(h.gso_type, c.udp ? kGsoUDPL4 : (c.v6 ? kGsoTCPv6 : kGsoTCPv4));
  EXPECT_EQ(h.hdr_len, headers);
  EXPECT_EQ(h.gso_size, seg);
  EXPECT_EQ(h.csum_start, l4);
  EXPECT_EQ(h.csum_offset, c.udp ? 6 : 16);

  Bytes merged;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    merged.insert(merged.end(), p, p + iov[i].iov_len);
  }
  // The merged packet is the first packet's 52- or 60-byte headers (48 or 28 for UDP) followed by
  // 4 * 1200 + 333 bytes of payload.
  ASSERT_EQ(merged.size(), headers + 4 * seg + 333);
  if (c.v6) {
    EXPECT_EQ(get16(merged, 4), merged.size() - 40);
  } else {
    EXPECT_EQ(get16(merged, 2), merged.size());
    EXPECT_TRUE(ipv4_header_ok(merged));
  }
  // The checksum field holds the pseudo-header sum over the merged length.
  Bytes pseudo;
  if (c.v6) {
    pseudo.assign(merged.begin() + 8, merged.begin() + 40);
    const auto len = static_cast<uint32_t>(merged.size() - l4);
    pseudo.insert(pseudo.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                                 static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0,
                                 static_cast<uint8_t>(c.udp ? 17 : 6)});
  } else {
    pseudo.assign(merged.begin() + 12, merged.begin() + 20);
    const auto len = static_cast<uint16_t>(merged.size() - l4);
    pseudo.insert(pseudo.end(), {0, static_cast<uint8_t>(c.udp ? 17 : 6), static_cast<uint8_t>(len >> 8),
                                 static_cast<uint8_t>(len)});
  }
  // Build leaves the folded, uncomplemented pseudo-header sum over the merged length, the same
  // form the kernel hands to Read.
  EXPECT_EQ(get16(merged, l4 + (c.udp ? 6 : 16)), ref_sum(pseudo));
  if (c.udp) {
    // For UDP, Build rewrites the UDP length to cover the whole merged datagram.
    EXPECT_EQ(get16(merged, l4 + 4), merged.size() - l4);
  } else {
    // The group's last packet carried PSH, so Build sets it on the merged header. WriteSegment
    // then clears it on every segment but the last.
    EXPECT_TRUE(merged[l4 + 13] & PSH);
  }

  // Split it again the way Read does for the kernel's super-packets.
  auto frame = InspectFrame(h, merged);
  ASSERT_TRUE(frame) << frame.error().text();
  // 4 * 1200 + 333 bytes at gso_size 1200 gives five segments.
  ASSERT_EQ(frame->segments, 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    Bytes out(2000);
    out.resize(WriteSegment(*frame, merged, i, out));
    // Matches byte for byte because the originals' IPv4 ids count up from 100, as WriteSegment's
    // per-segment id does, and each checksum is recomputed over the same bytes.
    EXPECT_EQ(out, originals[i]) << "segment " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RoundTrip,
                         ::testing::Values(RoundTripCase{"tcp4", false, false}, RoundTripCase{"tcp6", true, false},
                                           RoundTripCase{"udp4", false, true}, RoundTripCase{"udp6", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RoundTrip, SinglePacketGetsAnEmptyHeaderAndStaysUntouched) {
  Flow f;
  // SYN keeps classify from grouping the packet, so it forms a group of one.
  const Bytes original = tcp_packet(f, 5, Bytes(100, 3), ACK | SYN);
  Bytes buf(10, 0xaa);
  buf.insert(buf.end(), original.begin(), original.end());
  std::vector<std::span<uint8_t>> packets{std::span<uint8_t>(buf).subspan(10)};
  WritePlanner planner;
  const auto& groups = planner.Plan(packets, true, true);
  ASSERT_EQ(groups.size(), 1u);
  std::vector<iovec> iov(2);
  // A group of one gets a zero virtio header in the headroom and a single iovec over the packet as
  // it is.
  ASSERT_EQ(planner.Build(groups[0], packets, std::span<uint8_t>(buf).subspan(0, 10), iov), 1u);
  // Decodes the first 10 bytes of buf, which is exactly the headroom Build wrote.
  EXPECT_EQ(DecodeVirtioNetHdr(buf), VirtioNetHdr{});
  EXPECT_TRUE(std::equal(original.begin(), original.end(), buf.begin() + 10));
  EXPECT_EQ(iov[0].iov_len, original.size());
}

}  // namespace
}  // namespace zenmar::tun
