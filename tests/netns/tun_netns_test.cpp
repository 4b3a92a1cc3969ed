// The TUN device against the real kernel, in namespaces of its own: creation,
// names, events, Close, and a forwarder between two devices that carries a
// TCP transfer and a UDP burst with and without the segmentation offloads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/errc.h"
#include "logger/logger.h"
#include "netns_fixture.h"
#include "tun/linux_device.h"
#include "tun/tun.h"

namespace zenmar::tun {
namespace {

using namespace std::chrono_literals;
using zenmar::testing::Netns;

// Skips the current test, rather than failing it, when Netns::available says namespaces can't be
// used, and gives its reason as the skip message; the do/while(0) lets the macro stand as one
// statement.
#define REQUIRE_NETNS()                                   \
  do {                                                    \
    std::string why;                                      \
    if (!Netns::available(&why)) GTEST_SKIP() << why;     \
  } while (0)

// New runs inside the namespace, so the interface belongs to it; a failed New is thrown as an
// exception, which gtest reports as a failure of the calling test.
Created make(const Netns& ns, const std::string& name, bool offloads) {
  auto made = ns.run([&] {
    Options o;
    o.offloads = offloads;
    return New(name, o);
  });
  if (!made) throw std::runtime_error("New: " + made.error().text());
  return std::move(*made);
}

// The parameter is the offloads option, instantiated as "offloads" and "plain".
class TunCreate : public ::testing::TestWithParam<bool> {};

TEST_P(TunCreate, ZenmarWithMTU1280) {
  REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  Created made = make(ns, "zenmar", GetParam());
  EXPECT_EQ(made.name, "zenmar");
  int rc = 0;
  // The second argument of ip receives the command's exit status, which is checked before the
  // output is trusted.
  const std::string link = ns.ip("link show zenmar", &rc);
  ASSERT_EQ(rc, 0) << link;
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_EQ(made.device->MTU().value_or(0), 1280);
  EXPECT_EQ(made.device->Name().value_or(""), "zenmar");
  // The offload getters exist only on LinuxDevice; a null cast fails the test here instead of
  // crashing on the calls below.
  auto* linux_dev = dynamic_cast<LinuxDevice*>(made.device.get());
  ASSERT_NE(linux_dev, nullptr);
  // TCP offload must follow the request exactly; UDP offload is only printed, and later checks
  // treat it as optional.
  EXPECT_EQ(linux_dev->tcp_offload(), GetParam());
  if (GetParam()) std::printf("offloads granted: tso=%d uso=%d\n", linux_dev->tcp_offload(), linux_dev->udp_offload());
  ASSERT_TRUE(made.device->Close());
  ASSERT_TRUE(made.device->Close());  // idempotent
  // A nonzero exit status from `ip link show` means the interface no longer exists.
  ns.ip("link show zenmar", &rc);
  EXPECT_NE(rc, 0) << "the interface outlived Close";
}

INSTANTIATE_TEST_SUITE_P(Paths, TunCreate, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "offloads" : "plain"; });

TEST(TunNetns, NameLengthLimit) {
  REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  auto too_long = ns.run([] { return New("abcdefghijklmnop"); });  // 16 bytes
  ASSERT_FALSE(too_long);
  // The error text must carry both the "create device fail: " prefix and the length hint.
  EXPECT_NE(too_long.error().text().find("create device fail: "), std::string::npos) << too_long.error().text();
  EXPECT_NE(too_long.error().text().find("shorter than 16"), std::string::npos) << too_long.error().text();
  auto longest = ns.run([] { return New("abcdefghijklmno"); });  // 15 bytes
  ASSERT_TRUE(longest) << longest.error().text();
  EXPECT_EQ(longest->name, "abcdefghijklmno");
  // A name the kernel completes.
  auto pattern = ns.run([] { return New("zm%d"); });
  ASSERT_TRUE(pattern) << pattern.error().text();
  // In a fresh namespace the %d pattern resolves to index 0.
  EXPECT_EQ(pattern->name, "zm0");
  // A second device of a name in use by a non-multiqueue TUN is refused
  // with EBUSY, the case Diagnose explains.
  auto again = ns.run([] { return New("zm0"); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), std::errc::device_or_resource_busy)) << again.error().text();
  // Diagnose turns the bare busy error into a message that names the device.
  EXPECT_NE(Diagnose("zm0", again.error()).text().find("TUN device zm0 is busy"), std::string::npos);
}

// The link speed request: New logs "setting link attributes" exactly when
// the request fails.
TEST(TunNetns, LinkSpeedOutcomeLogged) {
  REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  // The pid in the directory name keeps concurrent test processes from sharing a log.
  const auto dir = std::filesystem::temp_directory_path() / ("tun-log-" + std::to_string(::getpid()));
  ASSERT_TRUE(logger::InitLogger(dir.string(), 7, "hourly", "24"));
  Created made = make(ns, "zenmar", true);
  // SetLinkSpeed runs in the namespace, where the device's interface is visible.
  auto speed = ns.run([&] { return SetLinkSpeed(*made.device); });
  std::printf("link speed request: %s\n", speed ? "accepted" : speed.error().text().c_str());
  // Flush comes before reading debug.log so buffered lines are on disk; Shutdown comes before the
  // directory is removed.
  logger::Flush();
  std::ifstream in(dir / "debug.log");
  std::stringstream log;
  log << in.rdbuf();
  logger::Shutdown();
  std::filesystem::remove_all(dir);
  // Both sides are booleans: the log line must be present exactly when the request failed.
  EXPECT_EQ(log.str().find("setting link attributes: ") != std::string::npos, !speed) << log.str();
  if (speed) {
    // The kernel reports the speed as unknown now.
    const std::string text = ns.exec("cat /sys/class/net/zenmar/speed 2>&1");
    EXPECT_EQ(text.find("10\n"), std::string::npos) << text;
  }
}

// Receives events until `want` arrives; false after `timeout`.
bool expect_event(Device& dev, Event want, std::chrono::milliseconds timeout = 3s) {
  // One deadline covers the whole wait, so unwanted events are consumed without restarting the
  // timer.
  auto ctx = Context::background().with_timeout(timeout);
  for (;;) {
    auto ev = dev.Events().recv(ctx);
    // A recv error covers both the timeout and a closed channel.
    if (!ev) return false;
    if (*ev == want) return true;
  }
}

TEST(TunNetns, EventsFollowTheLink) {
  REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  Created made = make(ns, "zenmar", true);
  // A new device reports Up as its first event, before any link change.
  auto first = made.device->Events().recv(Context::background().with_timeout(2s));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Event::Up);

  // Events caused by this up are skipped by expect_event while it waits for Down.
  ns.ip("link set zenmar up");
  ns.ip("link set zenmar down");
  EXPECT_TRUE(expect_event(*made.device, Event::Down));
  ns.ip("link set zenmar up");
  EXPECT_TRUE(expect_event(*made.device, Event::Up));
  ns.ip("link set zenmar mtu 1400");
  EXPECT_TRUE(expect_event(*made.device, Event::MTUUpdate));
  // Once MTUUpdate has been seen, MTU reports the new value.
  EXPECT_EQ(made.device->MTU().value_or(0), 1400);

  ASSERT_TRUE(made.device->Close());
  auto after = made.device->Events().recv(Context::background().with_timeout(2s));
  ASSERT_FALSE(after);
  // After Close the events channel is closed, so recv fails with ErrChanClosed instead of yielding
  // an event.
  EXPECT_TRUE(base::is(after.error(), base::ErrChanClosed())) << after.error().text();
}

TEST(TunNetns, CloseUnblocksRead) {
  REQUIRE_NETNS();
  // Each pass uses a fresh namespace and device, so both offload paths are checked in one test.
  for (bool offloads : {true, false}) {
    Netns ns;
    ASSERT_TRUE(ns.ok());
    Created made = make(ns, "zenmar", offloads);
    // One buffer: 16 bytes of headroom, the offset passed to Read, plus one 1280-byte packet.
    std::vector<uint8_t> buf(16 + 1280);
    std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(buf)};
    std::size_t size = 0;
    std::atomic<bool> returned{false};
    // got is written by the reader thread and read only after join; returned is atomic because it
    // is polled before join.
    Result<std::size_t> got = 0;
    std::thread reader([&] {
      got = made.device->Read(bufs, std::span<std::size_t>(&size, 1), 16);
      returned = true;
    });
    // The device was never given an address or set up, so after 100 ms Read should still be
    // blocked.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load()) << "Read returned without a packet";
    // Timing starts at Close: Close must wake the blocked Read within 2 s.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(made.device->Close());
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), base::ErrNetClosed())) << got.error().text();
    // Calls made after Close fail too: Read with ErrNetClosed, Write and Name with some error.
    auto again = made.device->Read(bufs, std::span<std::size_t>(&size, 1), 16);
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::is(again.error(), base::ErrNetClosed()));
    EXPECT_FALSE(made.device->Write(bufs, 16));
    EXPECT_FALSE(made.device->Name());
  }
}

// Frames queued in the device: a small packet behind bulk ones is handed
// out first, the bulk ones keep their order.
TEST(TunNetns, SmallPacketOvertakesQueuedBulk) {
  REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  Created made = make(ns, "zenmar", true);
  ns.ip("addr add 10.78.0.1/24 dev zenmar");
  ns.ip("link set zenmar up");
  // Tags in send order; 9 is the small one.
  const std::vector<uint8_t> tags = {1, 2, 3, 4, 5, 9, 6, 7};
  // All eight datagrams are sent before the first Read, so they are queued in the device together.
  bool sent = ns.run([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.78.0.2", &to.sin_addr);
    bool ok = true;
    for (uint8_t tag : tags) {
      // Every payload byte equals its tag, so the first payload byte read back identifies the
      // datagram; tag 9 is 50 bytes, the others 1000.
      std::vector<uint8_t> payload(tag == 9 ? 50 : 1000, tag);
      // ok stays true only if each sendto wrote its whole payload.
      ok &= ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(payload.size());
    }
    ::close(s);
    return ok;
  });
  ASSERT_TRUE(sent) << std::strerror(errno);
  // 32 buffers of headroom plus 1500 bytes let one Read hand out several queued packets.
  std::vector<std::vector<uint8_t>> store(32, std::vector<uint8_t>(16 + 1500));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(bufs.size());
  std::vector<uint8_t> order;  // tags of our datagrams as read
  // Other packets are filtered out, and Read blocks until more arrive, so the loop ends only once
  // all eight tags have been read.
  while (order.size() < tags.size()) {
    auto n = made.device->Read(bufs, sizes, 16);
    ASSERT_TRUE(n) << n.error().text();
    for (std::size_t i = 0; i < *n; ++i) {
      const uint8_t* ip = store[i].data() + 16;
      // IPv4 UDP to port 9 (the system's own IPv6 chatter is skipped).
      if (sizes[i] < 29 || (ip[0] >> 4) != 4 || ip[9] != 17) continue;
      // IHL counts 32-bit words: a value of 5 gives 20 bytes, so the UDP header starts at ip+20
      // and the tag at ip+28.
      const std::size_t ihl = (ip[0] & 15) * 4;
      // Bytes 2 and 3 of the UDP header are the big-endian destination port, here 0 and 9 for port
      // 9.
      if (ip[ihl + 2] != 0 || ip[ihl + 3] != 9) continue;
      order.push_back(ip[ihl + 8]);
    }
  }
  EXPECT_EQ(order, (std::vector<uint8_t>{9, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(made.device->Close());
}

// ---- forwarding between two devices ----

constexpr std::size_t kOffset = 16;  // as the WireGuard device leaves in front
constexpr int kMTU = 1280;

// Moves packets one way: each batch read from `from` is written to `to` at the same offset. Two of
// them, one per direction, link two devices.
struct Forwarder {
  Forwarder(Device& f, Device& t) : from(f), to(t) {}
  Device& from;
  Device& to;
  // Read while the forwarder runs, hence atomic.
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> packets{0};
  // Holds the text of the latest failure other than ErrNetClosed.
  std::string error;  // read after join

  void run() {
    // One buffer per batch slot, each sized for kOffset headroom plus one kMTU packet.
    std::vector<std::vector<uint8_t>> store(from.BatchSize(), std::vector<uint8_t>(kOffset + kMTU));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::size_t> sizes(bufs.size());
    // out holds views of bufs trimmed to each packet's length, which is what Write is given.
    std::vector<std::span<uint8_t>> out(bufs.size());
    for (;;) {
      auto n = from.Read(bufs, sizes, kOffset);
      if (!n) {
        // ErrNetClosed is how Close stops this loop, so it is not recorded as an error.
        if (!base::is(n.error(), base::ErrNetClosed())) error = n.error().text();
        return;
      }
      ++reads;
      packets += *n;
      // For example, a 60-byte packet gives a span of 16 + 60 = 76 bytes.
      for (std::size_t i = 0; i < *n; ++i) out[i] = bufs[i].subspan(0, kOffset + sizes[i]);
      // Only the first *n spans, the ones filled by this Read, are passed.
      auto w = to.Write(std::span<const std::span<uint8_t>>(out.data(), *n), kOffset);
      // A write error is recorded, but the loop keeps reading.
      if (!w && !base::is(w.error(), base::ErrNetClosed())) error = w.error().text();
    }
  }
};

// The byte at position i of the transfer: a random table whose length is
// prime, so that a lost, duplicated or reordered segment shows, cheap
// enough not to weigh on the measured rate.
constexpr std::size_t kPatternLen = 1048573;
const std::vector<uint8_t>& pattern_table() {
  // The table is built once, on first use; the static initialisation is thread-safe.
  static const std::vector<uint8_t> table = [] {
    // kPatternLen bytes plus a 1 MiB copy of its start, so a read of up to 1 MiB from any position
    // below kPatternLen stays inside the vector.
    std::vector<uint8_t> t(kPatternLen + (1 << 20));
    uint32_t x = 2463534242u;
    for (auto& b : t) {
      // A xorshift step; each byte is the low 8 bits of the state.
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    std::copy(t.begin(), t.begin() + (1 << 20), t.begin() + kPatternLen);  // wraps for reads of up to 1 MiB
    return t;
  }();
  return table;
}
// The byte at position i is table[i % kPatternLen], matching what pattern_at hands out in bulk.
uint8_t pattern(uint64_t i) { return pattern_table()[i % kPatternLen]; }
// n bytes of the pattern from position i (n <= 1 MiB).
const uint8_t* pattern_at(uint64_t i) { return pattern_table().data() + i % kPatternLen; }

// Two namespaces with a device each, on one IPv4 and one IPv6 subnet; the test's forwarders join
// them.
struct Pair {
  Netns a, b;
  Created da, db;
  Pair(bool offloads) {
    // The counter keeps interface names distinct across Pairs: zmfa0/zmfb0, then zmfa1/zmfb1.
    static std::atomic<int> n{0};
    const int id = n++;
    const std::string na = "zmfa" + std::to_string(id), nb = "zmfb" + std::to_string(id);
    da = make(a, na, offloads);
    db = make(b, nb, offloads);
    a.ip("addr add 10.77.0.1/24 dev " + na);
    b.ip("addr add 10.77.0.2/24 dev " + nb);
    // nodad skips duplicate address detection, so the IPv6 addresses are usable at once.
    a.ip("addr add fd77::1/64 dev " + na + " nodad");
    b.ip("addr add fd77::2/64 dev " + nb + " nodad");
    a.ip("link set " + na + " txqueuelen 10000 up");
    b.ip("link set " + nb + " txqueuelen 10000 up");
  }
};

struct Transfer {
  uint64_t received = 0;
  uint64_t mismatches = 0;
  double seconds = 0;
};

// Always B's address, in the family chosen by v6.
sockaddr_storage address(bool v6, uint16_t port) {
  sockaddr_storage ss{};
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    ::inet_pton(AF_INET6, "fd77::2", &sa->sin6_addr);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    ::inet_pton(AF_INET, "10.77.0.2", &sa->sin_addr);
  }
  return ss;
}

// Sends `bytes` of the pattern from A to B over TCP and checks them at B.
Transfer tcp_transfer(Pair& p, bool v6, uint64_t bytes) {
  Transfer t;
  const sockaddr_storage to = address(v6, 5201);
  // bind and connect get the family's own address length, not the size of sockaddr_storage.
  const socklen_t to_len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::atomic<int> listening{0};  // 1 listening, -1 failed
  std::thread server([&] {
    // The server runs in B's namespace on its own thread; the client runs in A's on the calling
    // thread.
    p.b.run([&] {
      int s = ::socket(to.ss_family, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(s, reinterpret_cast<const sockaddr*>(&to), to_len) != 0 || ::listen(s, 1) != 0) {
        ::close(s);
        listening = -1;
        return;
      }
      listening = 1;
      int c = ::accept(s, nullptr, nullptr);
      std::vector<uint8_t> buf(256 * 1024);
      for (;;) {
        ssize_t r = ::read(c, buf.data(), buf.size());
        if (r <= 0) break;
        // Each read is compared with the pattern at the running offset; mismatches counts reads
        // that differ, not bytes.
        t.mismatches += std::memcmp(buf.data(), pattern_at(t.received), static_cast<std::size_t>(r)) != 0;
        t.received += static_cast<uint64_t>(r);
      }
      ::close(c);
      ::close(s);
    });
  });
  while (listening == 0) std::this_thread::sleep_for(5ms);
  // After a failed listen the server thread has already returned, so join is immediate.
  if (listening < 0) {
    server.join();
    ADD_FAILURE() << "listen failed";
    return t;
  }
  p.a.run([&] {
    int c = ::socket(to.ss_family, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&to), to_len) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      ::close(c);
      return;
    }
    std::vector<uint8_t> chunk(1 << 20);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < bytes;) {
      // Data goes in whole 1 MiB chunks, so bytes is rounded up to a multiple of 1 MiB; the
      // callers pass 64 and 16 MiB.
      std::memcpy(chunk.data(), pattern_at(sent), chunk.size());
      std::size_t off = 0;
      // write may accept less than asked, so the rest of the chunk is retried.
      while (off < chunk.size()) {
        ssize_t w = ::write(c, chunk.data() + off, chunk.size() - off);
        if (w <= 0) {
          ADD_FAILURE() << "write: " << std::strerror(errno);
          ::close(c);
          return;
        }
        off += static_cast<std::size_t>(w);
      }
      sent += chunk.size();
    }
    ::shutdown(c, SHUT_WR);
    char x;
    (void)::read(c, &x, 1);  // the server closes once it has everything
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(c);
  });
  server.join();
  return t;
}

class TunForward : public ::testing::TestWithParam<bool> {};

TEST_P(TunForward, TCPTransferAndUDPBurst) {
  REQUIRE_NETNS();
  const bool offloads = GetParam();
  Pair p(offloads);
  ASSERT_TRUE(p.a.ok() && p.b.ok());
  // ab carries A's packets into B and ba the reverse, which TCP needs for its acknowledgements.
  Forwarder ab{*p.da.device, *p.db.device};
  Forwarder ba{*p.db.device, *p.da.device};
  std::thread t1([&] { ab.run(); });
  std::thread t2([&] { ba.run(); });

  // TCP from A to B, checked byte by byte at B: 64 MiB over IPv4, 16 MiB
  // over IPv6.
  for (bool v6 : {false, true}) {
    const uint64_t bytes = v6 ? 16ull << 20 : 64ull << 20;
    // The counters are taken before each transfer, so the packets-per-read ratio covers only that
    // transfer.
    const uint64_t before = ab.packets, reads_before = ab.reads;
    const Transfer t = tcp_transfer(p, v6, bytes);
    EXPECT_EQ(t.received, bytes) << (v6 ? "IPv6" : "IPv4");
    EXPECT_EQ(t.mismatches, 0u) << "reads that differ from what was sent";
    // The max with 1 keeps the ratio from dividing by zero.
    std::printf("[%s] TCP/%s %llu MiB through the forwarder: %.0f MB/s (%.2f Gbit/s); %.1f packets per read\n",
                offloads ? "offloads" : "plain", v6 ? "IPv6" : "IPv4", (unsigned long long)(bytes >> 20),
                bytes / t.seconds / 1e6, bytes * 8 / t.seconds / 1e9,
                static_cast<double>(ab.packets - before) /
                    static_cast<double>(std::max<uint64_t>(ab.reads - reads_before, 1)));
  }

  // UDP: a burst of numbered datagrams, sent with UDP segmentation where the
  // kernel offers it (so USO super-packets reach the device), all received.
  auto* la = dynamic_cast<LinuxDevice*>(p.da.device.get());
  auto* lb = dynamic_cast<LinuxDevice*>(p.db.device.get());
  // B's counters are taken before the burst, so merged writes are counted for the UDP part only.
  const auto before_udp = lb->stats();
  constexpr int kDatagrams = 2000;
  constexpr std::size_t kDatagramLen = 1200;
  std::atomic<bool> bound{false};
  // got and bad are written by the server thread and read only after join.
  int got = 0, bad = 0;
  std::thread udp_server([&] {
    p.b.run([&] {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      // A 16 MiB buffer keeps the burst from overflowing the socket; the 2 s receive timeout makes
      // recv fail once datagrams stop, which ends the loop.
      int big = 16 << 20;
      ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
      timeval tv{2, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(5202);
      ::inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
      ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      bound = true;
      std::vector<uint8_t> buf(65536);
      while (got < kDatagrams) {
        ssize_t r = ::recv(s, buf.data(), buf.size(), 0);
        if (r < 0) break;
        uint32_t seq;
        // The first 4 bytes hold the sequence number in host order; byte i of the rest is
        // pattern(seq * 1200 + i), for example pattern(3604) for byte 4 of datagram 3.
        std::memcpy(&seq, buf.data(), 4);
        bool ok = static_cast<std::size_t>(r) == kDatagramLen;
        for (std::size_t i = 4; ok && i < kDatagramLen; ++i) ok = buf[i] == pattern(seq * kDatagramLen + i);
        bad += !ok;
        ++got;
      }
      ::close(s);
    });
  });
  while (!bound) std::this_thread::sleep_for(5ms);
  p.a.run([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5202);
    ::inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
    // A failed ASSERT here returns only from the lambda.
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int seg = static_cast<int>(kDatagramLen);
    // With UDP_SEGMENT set to 1200, each 19200-byte send leaves as 16 datagrams; if the option is
    // refused, gso is false and the batch goes out as 16 sends.
    const bool gso = ::setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
    constexpr int kPerSend = 16;
    std::vector<uint8_t> batch(kDatagramLen * kPerSend);
    // 2000 datagrams in steps of 16: 125 batches.
    for (int base = 0; base < kDatagrams; base += kPerSend) {
      for (int k = 0; k < kPerSend; ++k) {
        uint8_t* d = batch.data() + k * kDatagramLen;
        const uint32_t seq = static_cast<uint32_t>(base + k);
        for (std::size_t i = 0; i < kDatagramLen; ++i) d[i] = pattern(seq * kDatagramLen + i);
        std::memcpy(d, &seq, 4);
      }
      if (gso) {
        ASSERT_EQ(::send(s, batch.data(), batch.size(), 0), static_cast<ssize_t>(batch.size())) << std::strerror(errno);
      } else {
        for (int k = 0; k < kPerSend; ++k) ::send(s, batch.data() + k * kDatagramLen, kDatagramLen, 0);
      }
      // base moves in steps of 16, so the pause comes once per 256 datagrams.
      if (base % 256 == 0) std::this_thread::sleep_for(1ms);  // stay inside the interface queue
    }
    ::close(s);
  });
  udp_server.join();
  EXPECT_EQ(got, kDatagrams);
  EXPECT_EQ(bad, 0);

  const auto sa = la->stats(), sb = lb->stats();
  // Counts B's merged writes made during the burst.
  const uint64_t udp_merged = sb.gso_frames_written - before_udp.gso_frames_written;
  std::printf("[%s] UDP burst: %d datagrams arrived intact, %llu merged writes\n", offloads ? "offloads" : "plain", got,
              (unsigned long long)udp_merged);
  // With USO the sender's UDP super-packets come out of A split and go into
  // B merged again.
  if (la->udp_offload() && lb->udp_offload()) {
    EXPECT_GT(udp_merged, 0u);
  }
  std::printf("[%s] A read %llu frames (%llu super-packets) into %llu packets; B wrote %llu frames (%llu merged) "
              "for %llu packets; udp offload %d\n",
              offloads ? "offloads" : "plain", (unsigned long long)sa.frames_read,
              (unsigned long long)sa.gso_frames_read, (unsigned long long)sa.packets_read,
              (unsigned long long)sb.frames_written, (unsigned long long)sb.gso_frames_written,
              (unsigned long long)sb.packets_written, la->udp_offload());
  if (offloads) {
    // The kernel handed over super-packets and took merged ones.
    EXPECT_GT(sa.gso_frames_read, 0u);
    EXPECT_GT(sb.gso_frames_written, 0u);
  } else {
    EXPECT_EQ(sa.gso_frames_read, 0u);
    EXPECT_EQ(sb.gso_frames_written, 0u);
  }

  (void)p.da.device->Close();
  (void)p.db.device->Close();
  // Close makes each forwarder's Read fail with ErrNetClosed, so both threads return.
  t1.join();
  t2.join();
  // An empty error means each forwarder saw only the close.
  EXPECT_EQ(ab.error, "");
  EXPECT_EQ(ba.error, "");
}

INSTANTIATE_TEST_SUITE_P(Paths, TunForward, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "offloads" : "plain"; });

}  // namespace
}  // namespace zenmar::tun
