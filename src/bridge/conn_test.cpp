/*
 * Tests the bridge connection through one end of an in-memory pipe, with the test writing and
 * reading raw frames as the node on the other end. MsgID and the identifier helpers fix the wire
 * numbering. Fixture starts the connection's reader and records how Serve ended. The tests then
 * cover handler delivery, replies, the switch to raw mode, closing, and the inputs that end the
 * reader.
 */
#include "bridge/conn.h"

#include <gtest/gtest.h>

#include "base/errc.h"
#include "base/task.h"
#include "bridge/testing/test_util.h"

namespace zenmar::bridge {
namespace {

using namespace testing;

// Counters start above the given value. After the top usable value they wrap to 1, so 0 is never
// handed out.
TEST(MsgID, RunsOneToMaxThenWraps) {
  struct Case {
    uint32_t start;
    std::vector<uint32_t> next;
  } cases[] = {
      {0, {1, 2, 3}},
      {16777213, {16777214, 1, 2}},  // 0xFFFFFF is never used
      {16777214, {1}},
      {1048575, {1048576}},
  };
  for (auto& c : cases) {
    MsgID id(c.start);
    for (uint32_t want : c.next) EXPECT_EQ(id.Next(), want) << c.start;
  }
  // Only the low 20 bits travel: counter value 1048576 is message number 0.
  EXPECT_EQ(MessageID(1048576), 0x11000000u);
  // Only the counter's low 20 bits are kept, so counter 1048577 becomes message number 1. Type 0
  // adds only the request bit, which gives 0x11400001.
  EXPECT_EQ(RequestID(0, 1048577), 0x11400001u);
  EXPECT_EQ(RequestID(1, 5), 0x11500005u);
  // 7 masked to 2 bits is 3, and with the request bit this makes the nibble 0x7, as in 0x11700005.
  EXPECT_EQ(RequestID(7, 5), 0x11700005u);  // type masked to 2 bits
}

// A connection under test on one pipe end; the test plays the node.
struct Fixture {
  std::unique_ptr<base::Conn> node;
  std::shared_ptr<ConnImpl> conn;
  Closes closes;
  // The context is a child so that a test can cancel it to end a blocked Serve.
  Context ctx = Context::background().child();
  std::atomic<bool> served{false};
  Status serve_result;

  explicit Fixture(HandlerReceive on_receive = Ignore()) {
    auto [a, b] = base::pipe();
    node = std::move(b);
    conn = std::make_shared<ConnImpl>(std::move(a), std::move(on_receive), closes.Handler());
    // The callback writes through `this`, so Serve must have returned before the Fixture's members
    // are destroyed.
    conn->Start(ctx, [this](const Status& st) {
      serve_result = st;
      served = true;
    });
  }
  // The order matters: cancelling, closing both ends and then Wait lets the reader return before
  // serve_result and served go away.
  ~Fixture() {
    ctx.cancel();
    conn->Close();
    node->close();
    conn->Wait();
  }
  void Write(const Bytes& b) { ASSERT_TRUE(node->write(b)); }
};

TEST(ConnImpl, PlainMessageAndRequestReachTheHandler) {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;
  // The handler can run on another thread, so `seen` is guarded by mu. A non-null reply marks a
  // request.
  Fixture f([&](const Context&, Conn&, proto::Reader& p, const Reply* reply) -> Status {
    Bytes d(p.Remaining());
    EXPECT_TRUE(proto::ReadFull(p, d));
    {
      std::lock_guard lock(mu);
      seen.emplace_back(S(d), reply != nullptr);
    }
    if (reply) return (*reply)(B("answer"));
    return base::ok();
  });
  f.Write(Frame(0x11000005, "plain"));
  f.Write(Frame(0x99400007, "req"));  // the top byte of a node's frame is ignored
  auto rep = ReadFrame(*f.node);
  ASSERT_TRUE(rep);
  // The expected value is the request's 0x99400007 with bit 0x00800000 set. The node's top byte
  // 0x99 comes back unchanged.
  EXPECT_EQ(rep->id, 0x99C00007u);  // the request's identifier plus the reply flag
  EXPECT_EQ(S(rep->payload), "answer");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("plain"), false));
  EXPECT_EQ(seen[1], std::make_pair(std::string("req"), true));
}

TEST(ConnImpl, SendUsesMessageNumbersSharedWithRequests) {
  Fixture f;
  auto payload = B("xy");
  const std::span<const uint8_t> bufs[] = {payload};
  // Send runs on its own task while the test reads the frame from the node end.
  base::Task t = base::go([&] {
    auto r = f.conn->Send(bufs);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.n, 2u);
  });
  auto got = ReadFrame(*f.node);
  t.join();
  ASSERT_TRUE(got);
  // Send takes counter value 1, a plain message.
  EXPECT_EQ(got->id, 0x11000001u);
  // The 50 ms timeout lets the request give up, because the node never answers.
  base::Task t2 = base::go([&] { (void)f.conn->request(Context::background().with_timeout(std::chrono::milliseconds(50)), payload, 0); });
  auto req = ReadFrame(*f.node);
  t2.join();
  ASSERT_TRUE(req);
  // The request takes the next counter value, 2, from the same sequence and sets the request bit.
  EXPECT_EQ(req->id, 0x11400002u);
}

TEST(ConnImpl, LateReplyIsDroppedAndTheReaderGoesOn) {
  HookCapture hooks;
  Fixture f;
  auto ctx = Context::background().child();
  base::Task t = base::go([&] {
    auto r = f.conn->request(ctx, B("slow:"), 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), base::ErrCanceled()));
  });
  auto req = ReadFrame(*f.node);
  ASSERT_TRUE(req);
  // Cancelling the caller's context makes request return ErrCanceled and removes its pending
  // entry.
  ctx.cancel();
  t.join();
  EXPECT_EQ(f.conn->PendingRequests(), 0u);
  // The late reply and a reply nobody asked for are dropped; the next
  // request still gets its answer.
  f.Write(Frame(req->id | kReplyFlag, "late"));
  // A reply identifier that matches no pending request must be dropped without ending the reader.
  f.Write(Frame(0x11C0ABCD, "unknown"));
  base::Task t2 = base::go([&] {
    auto r = f.conn->request(Context::background(), B("next:"), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(S(*r), "fine");
  });
  auto req2 = ReadFrame(*f.node);
  ASSERT_TRUE(req2);
  f.Write(Frame(req2->id | kReplyFlag, "fine"));
  t2.join();
  // served stays false: neither dropped reply ended Serve.
  EXPECT_FALSE(f.served);
}

TEST(ConnImpl, TypeBitsSwitchToRawAndBufferedBytesComeFirst) {
  HookCapture hooks;
  std::atomic<int> frames{0};
  Fixture f([&](const Context&, Conn&, proto::Reader&, const Reply*) -> Status {
    ++frames;
    return base::ok();
  });
  // Type bits 1 in a plain message switch the connection to raw. "behind" follows in the same
  // write and stays buffered in the reader.
  Bytes w = Frame(0x11100003, "go raw");  // plain message, type bits 1
  auto tail = B("behind");
  w.insert(w.end(), tail.begin(), tail.end());
  f.Write(w);
  for (int i = 0; i < 1000 && !f.served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(f.served);
  // Serve ends with success on the switch and the close handler does not run, so the stream stays
  // open for raw use.
  EXPECT_TRUE(f.serve_result);
  EXPECT_EQ(frames, 1);  // the switching frame itself is still handled
  EXPECT_EQ(f.conn->Type(), kTypeRaw);
  EXPECT_EQ(f.closes.n, 0);

  const std::span<const uint8_t> bufs[] = {tail};
  auto sent = f.conn->Send(bufs);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.status.error().text(), "bridge: conn type error: 1, io: read/write on closed pipe");
  EXPECT_TRUE(is(sent.status.error(), ErrConnType()));
  auto req = f.conn->request(Context::background(), tail, 0);
  ASSERT_FALSE(req);
  // request reports the type error alone, without the "bridge:" prefix.
  EXPECT_EQ(req.error().text(), "conn type error: 1");

  uint8_t buf[64];
  // The first raw Read returns the buffered bytes before any byte from the stream.
  auto n = f.conn->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(S(std::span<const uint8_t>(buf, *n)), "behind");
  base::Task t = base::go([&] { EXPECT_TRUE(f.node->write(B("direct"))); });
  n = f.conn->Read(buf);
  t.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(S(std::span<const uint8_t>(buf, *n)), "direct");
}

TEST(ConnImpl, ReadRefusedWhileFramed) {
  HookCapture hooks;
  Fixture f;
  uint8_t buf[4];
  auto n = f.conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "bridge: conn type error: 0, io: read/write on closed pipe");
  // A Read while framed also logs the type error to the error hook.
  EXPECT_TRUE(hooks.WaitFor("bridge conn type error: 0"));
}

TEST(ConnImpl, CloseRunsHandlerOnceAndClosesStreamOnce) {
  Fixture f;
  // Two threads call Close at the same time. Every call reports success, but the handler runs once
  // and the stream is closed once.
  base::Task t = base::go([&] {
    EXPECT_TRUE(f.conn->Close());
    EXPECT_TRUE(f.conn->Close());
  });
  (void)f.conn->Close();
  t.join();
  EXPECT_EQ(f.closes.n, 1);
  EXPECT_EQ(f.conn->Type(), kTypeClosed);
  uint8_t b[1];
  auto r = f.node->read(b);
  ASSERT_FALSE(r);
  // The node sees EOF, so the pipe end really closed.
  EXPECT_TRUE(is(r.error(), base::ErrEOF()));
  for (int i = 0; i < 1000 && !f.served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(f.served);
  // Send fails once the connection is closed.
  EXPECT_FALSE(f.conn->Send(proto::Buffers{}).ok());
}

TEST(ConnImpl, CloseBannerOnlyOnTheClosingCall) {
  std::mutex mu;
  std::vector<std::string> banners;
  auto hooks = logger::Logs::Discard();
  hooks.Debug = logger::Logf([&](const logger::SourceLocation&, std::string_view f, std::span<const base::FormatArg> a) {
    std::lock_guard lock(mu);
    banners.push_back(base::vformat(f, a));
  });
  // The Fixture's destructor calls Close a fourth time.
  SetLogHooks(hooks);
  {
    Fixture f;
    for (int i = 0; i < 3; ++i) (void)f.conn->Close();
  }
  // The hooks go back to Discard before `banners` goes out of scope.
  SetLogHooks(logger::Logs::Discard());
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_TRUE(banners[0].starts_with("\n---- conn closed -----\n")) << banners[0];
}

// Input that ends the reader: each closes the connection once, with the
// error Serve returns.
TEST(ConnImpl, BadInputEndsServeAndCloses) {
  struct Case {
    std::string name;
    Bytes input;
    // When close_node_after is set, the node closes its end after writing, so the reader meets EOF
    // in the middle of the frame. An empty `want` leaves the error text unchecked.
    bool close_node_after;
    std::string want;
  } cases[] = {
      {"bad check word", Bytes{0, 0, 0, 0, 0x00, 0x05, 0xFF, 0xFB}, false,
       "unpack check header fail: [393211] invalid header: [5 65531]"},
      {"cut inside frame", [] {
         Bytes b = Frame(0x11000001, "0123456789");
         b.resize(12);
         return b;
       }(), true, ""},
      {"cut inside header", Bytes{0x11, 0, 0}, true, "unexpected EOF"},
      {"reply with a cut payload", [] {
         Bytes b = Frame(0x11C00001, "0123456789");
         b.resize(10);
         return b;
       }(), true, "unpack handle fail: unexpected EOF"},
      {"unknown connection type", Frame(0x11200001, "x"), false, "conn type error: 2"},
  };
  for (auto& c : cases) {
    HookCapture hooks;
    Fixture f;
    f.Write(c.input);
    // Without this close the cut input would leave the reader waiting.
    if (c.close_node_after) f.node->close();
    for (int i = 0; i < 1000 && !f.served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(f.served) << c.name;
    ASSERT_FALSE(f.serve_result) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(f.serve_result.error().text(), c.want) << c.name;
    }
    EXPECT_EQ(f.closes.n, 1) << c.name;
    EXPECT_EQ(f.conn->Type(), kTypeClosed) << c.name;
  }
}

TEST(ConnImpl, HandlerReportingClosedConnectionEndsServe) {
  HookCapture hooks;
  Fixture f([](const Context&, Conn&, proto::Reader&, const Reply*) -> Status {
    // The wrapped ErrNetClosed is recognised through %w and ends Serve.
    return base::fail(errorf("gone: %w", base::ErrNetClosed()));
  });
  Fixture g([](const Context&, Conn&, proto::Reader&, const Reply*) -> Status { return base::fail(Error("meh")); });
  f.Write(Frame(0x11000001, "a"));
  g.Write(Frame(0x11000001, "a"));
  g.Write(Frame(0x11000002, "b"));
  // Only f is awaited. g is checked after its failure has been logged.
  for (int i = 0; i < 1000 && !f.served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(f.served);
  EXPECT_EQ(f.closes.n, 1);
  EXPECT_TRUE(hooks.WaitFor("receive fail: meh"));
  EXPECT_FALSE(g.served);  // other failures are logged, the connection stays
}

TEST(ConnImpl, CancelledContextEndsABlockedServe) {
  Fixture f;
  f.ctx.cancel();
  for (int i = 0; i < 1000 && !f.served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(f.served);
  EXPECT_TRUE(is(f.serve_result.error(), base::ErrCanceled()));
  EXPECT_EQ(f.closes.n, 1);
}

TEST(ConnImpl, NullHandlerIsAProgrammingError) {
  auto [a, b] = base::pipe();
  // An empty receive handler is refused at construction with std::invalid_argument.
  EXPECT_THROW(ConnImpl(std::move(a), HandlerReceive(), [](Conn&) {}), std::invalid_argument);
}

}  // namespace
}  // namespace zenmar::bridge
