/*
 * Tests Splice in raw mode. One test runs over TCP loopback with a wrapped local stream that
 * records the read deadlines set on it. The others check that Splice refuses a framed connection
 * and that a cancelled context ends both copies. Every test expects the connection closed
 * afterwards.
 */
#include <gtest/gtest.h>

#include "base/errc.h"
#include "base/task.h"
#include "bridge/conn.h"
#include "bridge/testing/test_util.h"

namespace zenmar::bridge {
namespace {

using namespace testing;

// Wraps a stream and records the read deadlines set on it.
struct RecordingConn : base::Conn {
  // Every call is forwarded to `inner`. Only read deadlines are also recorded, under mu.
  std::unique_ptr<base::Conn> inner;
  std::mutex mu;
  std::vector<time_point> read_deadlines;
  explicit RecordingConn(std::unique_ptr<base::Conn> c) : inner(std::move(c)) {}
  Result<std::size_t> read(const Context& ctx, std::span<uint8_t> b) override { return inner->read(ctx, b); }
  Status write(const Context& ctx, std::span<const uint8_t> d) override { return inner->write(ctx, d); }
  Status close() override { return inner->close(); }
  Status close_write() override { return inner->close_write(); }
  void set_read_deadline(time_point t) override {
    {
      std::lock_guard lock(mu);
      read_deadlines.push_back(t);
    }
    inner->set_read_deadline(t);
  }
  void set_write_deadline(time_point t) override { inner->set_write_deadline(t); }
  std::string local_address() const override { return inner->local_address(); }
  std::string remote_address() const override { return inner->remote_address(); }
};

TEST(Splice, CopiesBothWaysBufferedBytesFirstThenCloses) {
  auto ln = base::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::unique_ptr<base::Conn> node;
  base::Task acc = base::go([&] {
    auto c = (*ln)->accept(Context::background());
    ASSERT_TRUE(c);
    node = std::move(*c);
  });
  auto c = base::dial_tcp(Context::background(), "127.0.0.1", (*ln)->port(), std::chrono::seconds(5));
  ASSERT_TRUE(c);
  acc.join();

  std::atomic<int> closes{0};
  auto conn = std::make_shared<ConnImpl>(std::move(*c), Ignore(), [&](Conn&) { ++closes; });
  std::atomic<bool> served{false};
  conn->Start(Context::background(), [&](const Status&) { served = true; });
  // The node switches the connection to raw and sends its first raw bytes
  // in the same segment as the switching frame.
  Bytes first = Frame(0x11100001, "");
  Bytes early = B("early-");
  first.insert(first.end(), early.begin(), early.end());
  ASSERT_TRUE(node->write(first));
  // Serve ends when the connection switches to raw, which sets `served`.
  for (int i = 0; i < 1000 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(conn->Type(), kTypeRaw);

  auto [local, service] = base::pipe();
  // `rec` stays readable after local_end takes ownership, so the test can inspect the deadlines
  // afterwards.
  auto* rec = new RecordingConn(std::move(local));
  std::unique_ptr<base::Conn> local_end(rec);
  SpliceResult r;
  base::Task sp = base::go([&] { r = conn->Splice(Context::background(), *local_end); });

  Bytes big(100000);
  // The bytes follow the index pattern so that a lost or reordered chunk makes `got` differ.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  base::Task nodew = base::go([&] {
    ASSERT_TRUE(node->write(big));
    ASSERT_TRUE(node->close_write());
  });
  Bytes got;
  base::Task svcr = base::go([&] {
    uint8_t b[4096];
    for (;;) {
      auto n = service->read(b);
      if (!n) break;
      got.insert(got.end(), b, b + *n);
    }
  });
  ASSERT_TRUE(service->write(B("reply from service")));
  // Closing the write side ends the outbound copy. Splice then closes the node's sending side, so
  // the read loop below stops at EOF.
  service->close_write();
  Bytes back;
  uint8_t b[256];
  for (;;) {
    auto n = node->read(b);
    if (!n) break;
    back.insert(back.end(), b, b + *n);
  }
  nodew.join();
  svcr.join();
  sp.join();

  Bytes want = early;
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(S(back), "reply from service");
  EXPECT_TRUE(r.status);
  // `out` is 18, the length of "reply from service". `in` is 6 buffered bytes plus 100000, which
  // is 100006.
  EXPECT_EQ(r.out, 18u);
  EXPECT_EQ(r.in, want.size());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(conn->Type(), kTypeClosed);
  {
    // The other copy's source got about a minute to finish.
    std::lock_guard lock(rec->mu);
    // The inbound copy writes into `rec` and, when it ends, sets `rec`'s read deadline to now plus
    // kSpliceLinger. That time is expected between 50 and 60 seconds ahead.
    ASSERT_FALSE(rec->read_deadlines.empty());
    auto left = rec->read_deadlines.back() - Context::Clock::now();
    EXPECT_GT(left, std::chrono::seconds(50));
    EXPECT_LE(left, std::chrono::seconds(60));
  }
  conn->Wait();
}

TEST(Splice, RefusedWhileFramedAndClosesBoth) {
  HookCapture hooks;
  auto [a, node] = base::pipe();
  std::atomic<int> closes{0};
  auto conn = std::make_shared<ConnImpl>(std::move(a), Ignore(), [&](Conn&) { ++closes; });
  auto [local, service] = base::pipe();
  // Start is never called, so the connection is still framed with type 0.
  auto r = conn->Splice(Context::background(), *local);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "bridge: conn type error: 0, io: read/write on closed pipe");
  EXPECT_EQ(closes, 1);
  uint8_t b[1];
  // Both streams read EOF, so Splice closed both of them.
  EXPECT_TRUE(is(service->read(b).error(), base::ErrEOF()));
  EXPECT_TRUE(is(node->read(b).error(), base::ErrEOF()));
}

TEST(Splice, CancelledContextEndsBothCopies) {
  auto [a, node] = base::pipe();
  auto conn = std::make_shared<ConnImpl>(std::move(a), Ignore(), [](Conn&) {});
  // Upgrade sets raw mode directly, without a reader or a switching frame.
  conn->Upgrade(kTypeRaw);
  auto [local, service] = base::pipe();
  auto ctx = Context::background().child();
  SpliceResult r;
  base::Task sp = base::go([&] { r = conn->Splice(ctx, *local); });
  ASSERT_TRUE(node->write(B("x")));
  uint8_t b[1];
  ASSERT_TRUE(service->read(b));
  ctx.cancel();
  sp.join();
  // The single "x" counts as inbound before the cancel closes both streams.
  EXPECT_EQ(r.in, 1u);
  EXPECT_EQ(conn->Type(), kTypeClosed);
}

}  // namespace
}  // namespace zenmar::bridge
