#include "bind/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "bind/bind_test_util.h"  // also the SOL_UDP and UDP_SEGMENT fallbacks

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zenmar::bind {
namespace {

// Room for the split datagrams, as the device hands it over.
struct Slots {
  explicit Slots(std::size_t n, std::size_t size = 2048) : store(n, std::vector<uint8_t>(size)), sizes(n), sources(n) {
    for (auto& s : store) bufs.emplace_back(s);
  }
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<std::size_t> sizes;
  std::vector<netip::AddrPort> sources;
};

// Datagram i of a test payload: every byte is i + 1.
std::vector<uint8_t> payload_of(std::span<const std::size_t> lens) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < lens.size(); ++i) out.insert(out.end(), lens[i], static_cast<uint8_t>(i + 1));
  return out;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return to;
}

// Message 0 of b as recvmmsg leaves it: `total` bytes from 192.0.2.9:777,
// with a UDP_GRO record of `seg` when seg is not 0.
void fake_received(MsgBatch& b, std::vector<uint8_t>& data, std::size_t total, int seg, int flags = 0) {
  b = MsgBatch{};
  msghdr& h = b.msgs[0].msg_hdr;
  b.iov[0] = iovec{data.data(), data.size()};
  h.msg_iov = &b.iov[0];
  h.msg_iovlen = 1;
  h.msg_name = &b.names[0];
  h.msg_namelen = netip::AddrPort::parse("192.0.2.9:777")->to_sockaddr(&b.names[0]);
  h.msg_flags = flags;
  b.msgs[0].msg_len = static_cast<unsigned>(total);
  if (seg == 0) return;
  h.msg_control = b.control[0].data();
  h.msg_controllen = CMSG_SPACE(sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_GRO;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
}

TEST(SplitCoalesced, CutsAtTheSegmentSize) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lens;  // the datagrams the sender coalesced
    int seg;                        // the UDP_GRO record; 0: none
    int flags;
    std::size_t slots;
    std::vector<std::size_t> want;  // empty with `error`: fails
    const char* error;
  } cases[] = {
      {"three full and a short last", {16, 16, 16, 10}, 16, 0, 8, {16, 16, 16, 10}, nullptr},
      {"no record: one datagram", {30}, 0, 0, 8, {30}, nullptr},
      {"one segment", {16}, 16, 0, 8, {16}, nullptr},
      {"64 segments fill 64 slots", std::vector<std::size_t>(64, 20), 20, 0, 64, std::vector<std::size_t>(64, 20),
       nullptr},
      {"more segments than slots", {16, 16, 16}, 16, 0, 2, {}, "splitting coalesced packet resulted in overflow"},
      {"truncated by the buffer: dropped", {16, 16}, 16, MSG_TRUNC, 8, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = payload_of(c.lens);
    const std::size_t total = data.size();
    MsgBatch b;
    fake_received(b, data, total, c.seg, c.flags);
    Slots s(c.slots);
    auto n = SplitCoalesced(b, 1, s.bufs, s.sizes, s.sources);
    if (c.error) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_EQ(*n, c.want.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(s.sizes[i], c.want[i]) << i;
      EXPECT_EQ(std::vector<uint8_t>(s.store[i].begin(), s.store[i].begin() + s.sizes[i]),
                std::vector<uint8_t>(data.begin() + at, data.begin() + at + c.want[i]))
          << i;
      EXPECT_EQ(s.sources[i].String(), "192.0.2.9:777");
      at += c.want[i];
    }
  }
}

TEST(SplitCoalesced, BadControlRecordFails) {
  std::vector<uint8_t> data(32, 1);
  MsgBatch b;
  fake_received(b, data, 32, 16);
  b.msgs[0].msg_hdr.msg_flags = MSG_CTRUNC;
  Slots s(8);
  auto n = SplitCoalesced(b, 1, s.bufs, s.sizes, s.sources);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text().rfind("error parsing socket control message: ", 0), 0u) << n.error().text();
}

// The kernel hands a segmented (UDP_SEGMENT) send on loopback to a socket
// with UDP_GRO on as one coalesced message; ReceiveBatch splits it.
TEST(ReceiveBatch, SplitsARealCoalescedMessage) {
  auto rx = ListenOne(AF_INET, 0);
  ASSERT_TRUE(rx) << rx.error().text();
  if (!DetectOffload(**rx).rx) GTEST_SKIP() << "this kernel does not coalesce UDP receives (UDP_GRO)";
  const uint16_t port = (*rx)->LocalAddr().port();

  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  const std::vector<std::size_t> lens = {16, 16, 16, 10};
  auto data = payload_of(lens);
  ASSERT_TRUE(testing::send_segmented(tx, loopback(port), data, 16)) << std::strerror(errno);
  sockaddr_in from{};
  socklen_t fromlen = sizeof from;
  ASSERT_EQ(getsockname(tx, reinterpret_cast<sockaddr*>(&from), &fromlen), 0);

  MsgBatch b;
  std::vector<uint8_t> scratch(kGroMessages * kGroBufferSize);
  Slots s(kBatch);
  auto n = ReceiveBatch(**rx, b, scratch, s.bufs, s.sizes, s.sources);
  ::close(tx);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(b.msgs[0].msg_len, data.size()) << "one coalesced message carried all four";
  ASSERT_EQ(*n, lens.size());
  for (std::size_t i = 0; i < lens.size(); ++i) {
    EXPECT_EQ(s.sizes[i], lens[i]);
    EXPECT_EQ(s.store[i][0], i + 1);
    EXPECT_EQ(s.sources[i].String(), "127.0.0.1:" + std::to_string(ntohs(from.sin_port)));
  }
}

// The backlog hands out the small datagrams of everything waiting (a short
// last datagram of a large train, a lone keepalive-sized one) ahead of the
// large ones, which keep their arrival order, and loses none.
// One segmented send of datagrams of these sizes to loopback:`port`, the
// bytes of datagram i all `mark + i`.
void send_marked(int tx, uint16_t port, const std::vector<std::size_t>& lens, uint8_t mark) {
  std::vector<uint8_t> data;
  for (std::size_t i = 0; i < lens.size(); ++i) data.insert(data.end(), lens[i], static_cast<uint8_t>(mark + i));
  const uint16_t seg = lens.size() > 1 ? static_cast<uint16_t>(lens[0]) : 0;
  ASSERT_TRUE(testing::send_segmented(tx, loopback(port), data, seg)) << std::strerror(errno);
}

TEST(GroBacklog, SmallDatagramsOvertakeTheBulk) {
  auto rx = ListenOne(AF_INET, 0);
  ASSERT_TRUE(rx) << rx.error().text();
  if (!DetectOffload(**rx).rx) GTEST_SKIP() << "this kernel does not coalesce UDP receives (UDP_GRO)";
  const uint16_t port = (*rx)->LocalAddr().port();
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  send_marked(tx, port, {1200, 1200, 1200, 100}, 10);  // bulk ending in a short one
  send_marked(tx, port, {64}, 20);                     // a lone small one
  send_marked(tx, port, {1200, 1200}, 30);             // more bulk
  ::close(tx);

  struct Step {
    std::size_t want;
    std::vector<std::pair<std::size_t, uint8_t>> got;  // size, first byte
  };
  const std::vector<Step> steps = {
      {3, {{100, 13}, {64, 20}, {1200, 10}}},
      {3, {{1200, 11}, {1200, 12}, {1200, 30}}},
      {3, {{1200, 31}}},
  };
  GroBacklog backlog;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    Slots s(steps[k].want);
    auto n = backlog.Receive(**rx, s.bufs, s.sizes, s.sources);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_EQ(*n, steps[k].got.size()) << "call " << k;
    for (std::size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(s.sizes[i], steps[k].got[i].first) << "call " << k << " datagram " << i;
      // Handed out where it lies in the backlog, not copied into the slot.
      ASSERT_EQ(s.bufs[i].size(), s.sizes[i]);
      EXPECT_EQ(s.bufs[i][0], steps[k].got[i].second) << "call " << k << " datagram " << i;
      EXPECT_EQ(s.bufs[i][s.sizes[i] - 1], steps[k].got[i].second) << "call " << k << " datagram " << i;
      EXPECT_EQ(s.sources[i].addr().String(), "127.0.0.1");
    }
  }
  EXPECT_EQ(backlog.held(), 0u);
}

TEST(CoalesceMessages, GroupsDatagramsIntoSegmentedMessages) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> per_message;  // datagrams in each message
  };
  const Case cases[] = {
      {{1400, 1400, 1400}, {3}},
      {{1400, 1400, 1000}, {3}},           // a shorter datagram ends its message
      {{1400, 1000, 1400}, {2, 1}},
      {{1400, 1400, 100, 1400}, {2, 1, 1}},  // a small one never rides after large ones
      {{1400, 256, 1400}, {1, 1, 1}},
      {{1400, 257}, {2}},
      {{100, 100, 60, 100}, {3, 1}},       // small ones coalesce among themselves
      {{100, 1400}, {1, 1}},
  };
  sockaddr_storage dst{};
  dst.ss_family = AF_INET;
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> data;
    for (std::size_t n : c.sizes) data.emplace_back(n, 7);
    std::vector<std::span<const uint8_t>> bufs(data.begin(), data.end());
    auto b = std::make_unique<MsgBatch>();
    const std::size_t n = CoalesceMessages(*b, dst, sizeof(sockaddr_in), bufs, kMaxPayload4);
    std::vector<std::size_t> got;
    for (std::size_t i = 0; i < n; ++i) got.push_back(b->msgs[i].msg_hdr.msg_iovlen);
    EXPECT_EQ(got, c.per_message) << ::testing::PrintToString(c.sizes);
  }
}

}  // namespace
}  // namespace zenmar::bind
