/*
 * Runs netcheck::Client against a fake clock, a TimerQueue that fires only on run_due, captured
 * logs, and a Wire that records every datagram sent. start runs GetReport on another thread. The
 * test reads each request's transaction id from the Wire, builds a matching binding response and
 * feeds it in through ReceiveSTUNPacket. Deadlines pass only when the test advances the clock and
 * calls run_due.
 */
#include "netcheck/netcheck.h"

#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "logger/testing/capture.h"
#include "stun/stun.h"

namespace zenmar::netcheck {
namespace {

using namespace std::chrono_literals;
using netip::AddrPort;
using Bytes = std::vector<uint8_t>;

// Parsing must succeed; the test texts are all valid.
AddrPort ap(const char* text) { return *AddrPort::parse(text); }

// A binding success response reporting `addr` (XOR-MAPPED-ADDRESS).
Bytes response(const stun::TxID& tx, const AddrPort& addr) {
  Bytes out;
  base::ByteWriter w(out);
  const bool v4 = addr.addr().is_4();
  const std::size_t alen = v4 ? 4 : 16;
  w.u16be(stun::kBindingSuccess);
  // The message length covers one attribute: a 4-byte attribute header, then 4 bytes of family and
  // port, then the address. For IPv4 that is 12.
  w.u16be(static_cast<uint16_t>(8 + alen));
  w.u32be(stun::kMagicCookie);
  w.bytes(tx);
  w.u16be(stun::kAttrXorMappedAddress);
  w.u16be(static_cast<uint16_t>(4 + alen));
  w.u8(0);
  w.u8(v4 ? 1 : 2);
  w.u16be(addr.port() ^ 0x2112);
  // The XOR key is four fixed bytes followed by the transaction id. IPv4 uses only the first four
  // bytes of the key; IPv6 uses all sixteen.
  std::array<uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
  std::copy(tx.begin(), tx.end(), key.begin() + 4);
  const auto a4 = addr.addr().as4();
  for (std::size_t i = 0; i < alen; ++i) w.u8((v4 ? a4[i] : addr.addr().as16()[i]) ^ key[i]);
  return out;
}

// The shared socket: records requests, lets the test wait for them.
struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Bytes, AddrPort>> sent;
  std::optional<Error> fail;

  SendFn fn() {
    return [this](std::span<const uint8_t> d, const AddrPort& dst) -> Result<std::size_t> {
      std::lock_guard lock(mu);
      sent.emplace_back(Bytes(d.begin(), d.end()), dst);
      cv.notify_all();
      // The datagram is recorded before the failure is returned, so tx(n) still sees a request
      // whose send failed.
      if (fail) return base::fail(*fail);
      return d.size();
    };
  }
  std::pair<Bytes, AddrPort> at(std::size_t n) {
    std::lock_guard lock(mu);
    return sent.at(n);
  }
  void clear() {
    std::lock_guard lock(mu);
    sent.clear();
  }
  // The identifier of the n-th request (waits for it).
  stun::TxID tx(std::size_t n) {
    std::unique_lock lock(mu);
    // Waits up to 10 s for the n-th request to be sent.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return sent.size() > n; }));
    auto got = stun::ParseBindingRequest(sent.at(n).first);
    EXPECT_TRUE(got);
    return got ? *got : stun::TxID{};
  }
};

struct NetcheckTest : ::testing::Test {
  base::FakeClock clock;
  // Manual drive: a due timer fires only when the test calls run_due.
  base::TimerQueue timers{clock, base::TimerQueue::Drive::Manual};
  logger::Capture log;
  Wire wire;
  // Declared after wire and timers so that both exist when client is built, and client is
  // destroyed before them.
  Client client{wire.fn(), timers, nullptr, {.Debug = log.logf("D "), .Warn = log.logf("W ")}};
  const std::vector<AddrPort> servers = {ap("198.51.100.1:3478"), ap("198.51.100.2:3478"), ap("198.51.100.3:3478")};

  std::future<Result<Report>> start(std::vector<AddrPort> to, Context ctx = Context::background()) {
    // to and ctx are copied into the task because the caller's vector may be a temporary.
    return std::async(std::launch::async, [this, to, ctx] { return client.GetReport(ctx, to); });
  }
  // Answers the n-th request from the server it went to.
  void answer(std::size_t n, const char* addr) {
    const auto tx = wire.tx(n);
    // The answer comes from the same address the request went to.
    client.ReceiveSTUNPacket(response(tx, ap(addr)), wire.at(n).second);
  }
  void expire_report() {
    clock.advance(kReportTimeout);
    timers.run_due();
  }
};

TEST_F(NetcheckTest, NatTypeFromConsecutiveIPv4Answers) {
  struct Case {
    const char* name;
    std::vector<const char*> answers;  // in arrival order; fewer than 3: the rest time out
    define::NatType4787 want;
    const char* v4;
  };
  const Case cases[] = {
      {"all the same", {"203.0.113.5:500", "203.0.113.5:500", "203.0.113.5:500"},
       define::NatType4787::EndpointIndependent, "203.0.113.5:500"},
      {"second differs, third equals it", {"203.0.113.5:500", "203.0.113.5:501", "203.0.113.5:501"},
       define::NatType4787::EndpointDependent, "203.0.113.5:501"},
      {"only the last differs", {"203.0.113.5:500", "203.0.113.5:500", "203.0.113.6:500"},
       define::NatType4787::EndpointDependent, "203.0.113.6:500"},
      {"single answer", {"203.0.113.5:500"}, define::NatType4787::Unknown, "203.0.113.5:500"},
      {"no answer", {}, define::NatType4787::Unknown, ""},
  };
  for (const auto& c : cases) {
    wire.clear();
    log.clear();
    auto fut = start(servers);
    for (std::size_t i = 0; i < c.answers.size(); ++i) answer(i, c.answers[i]);
    if (c.answers.size() < servers.size()) {
      // The timer is added before any request goes out, so once the last request is seen, the
      // deadline timer is queued.
      wire.tx(servers.size() - 1);  // every request is out
      // One millisecond short of the deadline, GetReport must still be waiting.
      clock.advance(kReportTimeout - 1ms);
      timers.run_due();
      EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << c.name << ": returned before its deadline";
      clock.advance(1ms);
      timers.run_due();
    }
    auto rep = fut.get();
    ASSERT_TRUE(rep) << c.name;
    EXPECT_EQ(rep->NatType, c.want) << c.name;
    EXPECT_EQ(rep->GlobalV4, c.v4) << c.name;
    EXPECT_EQ(rep->GlobalV6, "") << c.name;
    // Each unanswered server ends with exactly one deadline warning; answered probes log nothing.
    EXPECT_EQ(log.count("W run probe fail: context deadline exceeded"),
              static_cast<int>(servers.size() - c.answers.size()))
        << c.name << "\n"
        << log.all();
    // Whether the timer fired or was cancelled, nothing is left queued.
    EXPECT_EQ(timers.pending(), 0u) << c.name;
  }
}

TEST_F(NetcheckTest, IPv6AnswerSetsGlobalV6Only) {
  // The IPv6 answer arrives first; only one IPv4 answer is ever compared, so NatType stays
  // Unknown.
  auto fut = start({servers[0], ap("[2001:db8::3478]:3478")});
  answer(1, "[2001:db8::1]:600");
  answer(0, "203.0.113.5:500");
  auto rep = fut.get();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->GlobalV6, "[2001:db8::1]:600");
  EXPECT_EQ(rep->GlobalV4, "203.0.113.5:500");
  EXPECT_EQ(rep->NatType, define::NatType4787::Unknown) << "an IPv6 answer is not compared";
  // Unknown prints as 0.
  EXPECT_EQ(rep->String(), "&{0 203.0.113.5:500 [2001:db8::1]:600}");
  EXPECT_TRUE(log.has("D probe global ip is: [2001:db8::1]:600")) << log.all();
  EXPECT_TRUE(log.has("D sent to [2001:db8::3478]:3478")) << log.all();
}

TEST_F(NetcheckTest, LateDuplicateAndForeignDatagrams) {
  auto fut = start({servers[0], servers[1]});
  const auto tx0 = wire.tx(0);
  wire.tx(1);  // both requests are out
  answer(0, "203.0.113.5:500");
  // A second answer for the same probe and one for an unknown
  // identifier change nothing and say nothing.
  client.ReceiveSTUNPacket(response(tx0, ap("203.0.113.9:9")), servers[0]);
  // An identifier that is not in flight is dropped before any logging.
  client.ReceiveSTUNPacket(response(stun::NewTxID(), ap("203.0.113.9:9")), servers[0]);
  // Our own request come back through a hairpinning NAT: silent.
  client.ReceiveSTUNPacket(wire.at(1).first, ap("203.0.113.5:500"));
  // Somebody else's request: one warning.
  Bytes foreign = wire.at(1).first;
  // Changing this byte makes ParseBindingRequest refuse the datagram, so it draws the single
  // warning.
  foreign[24] = 'Z';  // SOFTWARE "Zenmarsv"
  client.ReceiveSTUNPacket(foreign, ap("192.0.2.50:3478"));
  EXPECT_EQ(log.count("W "), 1) << log.all();
  EXPECT_TRUE(log.has("W netcheck: received unexpected STUN message response from 192.0.2.50:3478: "
                      "STUN packet is not a response"))
      << log.all();
  answer(1, "203.0.113.5:500");
  auto rep = fut.get();
  ASSERT_TRUE(rep);
  // Two equal IPv4 answers in a row give EndpointIndependent.
  EXPECT_EQ(rep->NatType, define::NatType4787::EndpointIndependent);
  EXPECT_EQ(rep->GlobalV4, "203.0.113.5:500");

  // After GetReport returned: dropped without a warning, even if foreign.
  log.clear();
  // Once the report is done, cur_ is empty, so datagrams are dropped before any parsing or
  // warning.
  client.ReceiveSTUNPacket(response(tx0, ap("203.0.113.9:9")), servers[0]);
  client.ReceiveSTUNPacket(foreign, ap("192.0.2.50:3478"));
  EXPECT_EQ(log.count("W "), 0) << log.all();
}

TEST_F(NetcheckTest, SecondConcurrentReportIsRefused) {
  auto fut = start({servers[0]});
  // The request being out proves the first call has already claimed cur_.
  wire.tx(0);
  auto second = client.GetReport(Context::background(), servers);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "invalid concurrent call to GetReport");
  answer(0, "203.0.113.5:500");
  ASSERT_TRUE(fut.get());
  // And a new one may start once the first is done.
  auto third = start({});
  EXPECT_TRUE(third.get());
}

TEST_F(NetcheckTest, SendFailuresWaitForTheDeadlineAndPermissionErrorsAreQuiet) {
  struct Case {
    Error err;
    int warnings;
  };
  const Case cases[] = {{Error::from_errno(EPERM), 0}, {Error::from_errno(ENETUNREACH), 1}};
  for (const auto& c : cases) {
    log.clear();
    wire.clear();
    wire.fail = c.err;
    auto fut = start({servers[0]});
    // The failed send still counts as a probe waiting for an answer, so GetReport is still waiting
    // at this point.
    wire.tx(0);
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
    expire_report();
    auto rep = fut.get();
    ASSERT_TRUE(rep);
    EXPECT_EQ(log.count("W send stun packet fail: " + c.err.text()), c.warnings) << log.all();
    // Each case has one deadline failure, in addition to any send warning.
    EXPECT_EQ(log.count("W run probe fail: "), 1);
    // The debug line is logged even when the send failed.
    EXPECT_TRUE(log.has("D sent to 198.51.100.1:3478"));
  }
}

TEST_F(NetcheckTest, CallerContextEndsTheWaitingProbes) {
  // Cancelled: the waiting probes end without an address and without a
  // warning; what already came in counts.
  auto ctx = Context::background().child();
  auto fut = start({servers[0], servers[1]}, ctx);
  answer(0, "203.0.113.5:500");
  ctx.cancel();
  auto rep = fut.get();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->GlobalV4, "203.0.113.5:500");
  EXPECT_EQ(log.count("W "), 0) << log.all();
  // The timer is cancelled after the wait ends, so the queue is empty.
  EXPECT_EQ(timers.pending(), 0u);

  // The caller's deadline is a deadline: the probes fail.
  wire.clear();
  auto ctx2 = Context::background().child();
  auto fut2 = start({servers[0]}, ctx2);
  wire.tx(0);
  // A cancellation carrying ErrDeadlineExceeded is treated as a deadline, so the probe fails with
  // a warning.
  ctx2.cancel(base::ErrDeadlineExceeded());
  ASSERT_TRUE(fut2.get());
  EXPECT_EQ(log.count("W run probe fail: context deadline exceeded"), 1) << log.all();

  // A context that already ended: no wait at all.
  auto done = Context::background().child();
  done.cancel();
  auto fut3 = start({servers[0]}, done);
  // The test expects a return with no answer and no clock advance.
  EXPECT_TRUE(fut3.get());
}

TEST_F(NetcheckTest, ClosedTimerQueueEndsTheReportAtOnce) {
  timers.close();
  // add_at fails on the closed queue, so every probe ends at once with a deadline error.
  auto rep = client.GetReport(Context::background(), servers);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->NatType, define::NatType4787::Unknown);
  EXPECT_EQ(log.count("W run probe fail: context deadline exceeded"), 3) << log.all();
}

TEST_F(NetcheckTest, TheEarlierOfOurAndTheCallersDeadlineSetsTheTimer) {
  struct Case {
    std::chrono::seconds caller;
    std::chrono::seconds want;  // from now, on the queue's clock
  };
  // A 1 h caller limit leaves kReportTimeout in force; a 3 s limit sets the timer to 3 s from now.
  for (const Case c : {Case{1h, kReportTimeout}, Case{3s, 3s}}) {
    wire.clear();
    auto ctx = Context::background().with_timeout(c.caller);
    auto fut = start({servers[0]}, ctx);
    wire.tx(0);
    auto due = timers.next_due();
    ASSERT_TRUE(due);
    // The caller's deadline is real time: allow for the moments this test
    // itself has taken.
    EXPECT_LE(*due, clock.now() + c.want);
    // The caller's limit is real time that has already run a little, so the due time may fall up
    // to 1 s early.
    EXPECT_GT(*due, clock.now() + c.want - 1s);
    // Cancelling ends the wait without advancing the clock.
    ctx.cancel();
    ASSERT_TRUE(fut.get());
  }
}

}  // namespace
}  // namespace zenmar::netcheck
