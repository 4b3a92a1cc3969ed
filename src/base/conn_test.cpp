/*
 * Tests the Conn contract on three kinds of connection (IPv4 loopback TCP, IPv6 loopback TCP and
 * the in-memory pipe) by running one parameterized suite over each, with the two connected ends
 * built in SetUp. Each blocking call runs on a Task started by go() while the test thread drives
 * the other end. Short sleeps give a call time to block before something interrupts it. Separate
 * tests cover rules that hold only for pipes (synchronous writes, broken pipe), read_full's EOF
 * wrapping, and listener and dial failures, including a dial timeout against a full backlog.
 */
#include "base/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/task.h"

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Pair {
  std::unique_ptr<Conn> a, b;
};

enum class Kind { tcp4, tcp6, pipe };

// Supplies the suffix of each instantiated test name, as in RoundTripAndHalfClose/tcp6.
std::string kind_name(const testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::tcp4: return "tcp4";
    case Kind::tcp6: return "tcp6";
    case Kind::pipe: return "pipe";
  }
  return "unknown";
}

class ConnTest : public testing::TestWithParam<Kind> {
 protected:
  // For TCP, the listener takes port 0 so the system picks a free port, and a is the dialing end
  // while b is the accepted end. A host with no IPv6 loopback skips the tcp6 cases instead of
  // failing them.
  void SetUp() override {
    if (GetParam() == Kind::pipe) {
      auto [a, b] = pipe();
      p_.a = std::move(a);
      p_.b = std::move(b);
      return;
    }
    const std::string host = GetParam() == Kind::tcp4 ? "127.0.0.1" : "::1";
    auto listener = listen_tcp(host, 0);
    if (!listener && GetParam() == Kind::tcp6) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().text();
    ASSERT_TRUE(listener) << listener.error().text();
    // The 10 s context bounds both the dial and the accept, so a broken setup fails instead of
    // hanging.
    auto ctx = Context::background().with_timeout(10s);
    auto dialed = dial_tcp(ctx, host, (*listener)->port(), 5000ms);
    ASSERT_TRUE(dialed) << dialed.error().text();
    auto accepted = (*listener)->accept(ctx);
    ASSERT_TRUE(accepted) << accepted.error().text();
    p_.a = std::move(*dialed);
    p_.b = std::move(*accepted);
  }
  bool is_tcp() const { return GetParam() != Kind::pipe; }

  Pair p_;
  // Never cancelled, so a read with it ends only by data, EOF, a deadline or close.
  Context ctx_ = Context::background();
};

TEST_P(ConnTest, RoundTripAndHalfClose) {
  std::string got(11, '\0');
  // The reader needs its own task because a pipe write returns only after the other end has read
  // all of it.
  Task reader = go([&] {
    auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size());
    EXPECT_TRUE(read_full(ctx_, *p_.b, span));
  });
  ASSERT_TRUE(p_.a->write(ctx_, bytes_of("hello ")));
  // The context-free overload goes into the same stream as the write above it.
  ASSERT_TRUE(p_.a->write(bytes_of("world")));
  reader.join();
  EXPECT_EQ(got, "hello world");

  // After close_write the other end reads EOF, and can still answer.
  ASSERT_TRUE(p_.a->close_write());
  uint8_t buf[8];
  // End a is half closed, so the read on b reports ErrEOF instead of a byte count.
  auto eof = p_.b->read(ctx_, buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(is(eof.error(), ErrEOF()));
  // The answer is written on a task because the pipe write waits for a's read_full.
  Task answer = go([&] { EXPECT_TRUE(p_.b->write(ctx_, bytes_of("ok"))); });
  uint8_t two[2];
  EXPECT_TRUE(read_full(ctx_, *p_.a, two));
  answer.join();
  EXPECT_EQ(two[0], 'o');

  if (is_tcp()) {
    EXPECT_EQ(p_.a->local_address(), p_.b->remote_address());
    EXPECT_EQ(p_.a->remote_address(), p_.b->local_address());
    EXPECT_GE(p_.a->native_handle(), 0);
  } else {
    EXPECT_EQ(p_.a->remote_address(), "pipe");
  }
}

TEST_P(ConnTest, CloseUnblocksAReadAndEndsThePeer) {
  // Starting with a value makes the ASSERT_FALSE below show that the reader stored an error.
  Result<std::size_t> res = 0;
  Task reader = go([&] {
    uint8_t buf[16];
    res = p_.a->read(ctx_, buf);
  });
  // The sleep lets the reader block first, so close() is exercised on a read already in progress.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p_.a->close());
  ASSERT_TRUE(p_.a->close());  // idempotent
  reader.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrNetClosed()));
  EXPECT_EQ(res.error().text(), "use of closed network connection");

  uint8_t buf[4];
  EXPECT_TRUE(is(p_.a->read(ctx_, buf).error(), ErrNetClosed()));
  EXPECT_TRUE(is(p_.a->write(ctx_, bytes_of("x")).error(), ErrNetClosed()));
  // Closing a also ends b's stream, so b reads ErrEOF.
  auto peer = p_.b->read(ctx_, buf);
  ASSERT_FALSE(peer);
  EXPECT_TRUE(is(peer.error(), ErrEOF()));
}

TEST_P(ConnTest, ReadDeadlines) {
  uint8_t buf[4];
  // The read must fail with ErrTimeout, and only after at least 25 ms have passed.
  p_.a->set_read_deadline(Context::Clock::now() + 30ms);
  auto t0 = Context::Clock::now();
  auto res = p_.a->read(ctx_, buf);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrTimeout()));
  EXPECT_GE(Context::Clock::now() - t0, 25ms);
  // A deadline that has passed keeps failing reads until it is changed.
  EXPECT_TRUE(is(p_.a->read(ctx_, buf).error(), ErrTimeout()));  // stays expired

  // A deadline set from another thread interrupts a read already blocked.
  p_.a->set_read_deadline(Conn::kNoDeadline);
  // Twenty milliseconds later this sets a deadline of "now", which must wake the read already
  // blocked below.
  Task interrupter = go([&] {
    std::this_thread::sleep_for(20ms);
    p_.a->set_deadline(Context::Clock::now());
  });
  res = p_.a->read(ctx_, buf);
  interrupter.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrTimeout()));

  // Cleared again, the stream works as before.
  p_.a->set_deadline(Conn::kNoDeadline);
  // With the deadline cleared, b's one-byte write reaches a, and the read returns 1.
  Task writer = go([&] { EXPECT_TRUE(p_.b->write(ctx_, bytes_of("z"))); });
  res = p_.a->read(ctx_, buf);
  writer.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, 1u);
}

TEST_P(ConnTest, ContextInterruptsARead) {
  // Cancelling the child makes the blocked read return exactly that cause, whose text is "node
  // removed".
  auto ctx = ctx_.child();
  Task canceller = go([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel(Error("node removed"));
  });
  uint8_t buf[4];
  auto res = p_.a->read(ctx, buf);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "node removed");
  // A context that times out fails with ErrDeadlineExceeded, which is distinct from the
  // connection's own ErrTimeout.
  auto timed = p_.a->read(ctx_.with_timeout(10ms), buf);
  EXPECT_TRUE(is(timed.error(), ErrDeadlineExceeded()));
}

TEST_P(ConnTest, WriteDeadlineWhenNobodyReads) {
  // A pipe blocks at once; TCP once the socket buffers are full.
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  // Makes up to 64 writes of 1 MiB each and stops at the first failure, which must be ErrTimeout
  // once the 100 ms write deadline passes with nobody reading.
  p_.a->set_write_deadline(Context::Clock::now() + 100ms);
  Status st = ok();
  for (int i = 0; i < 64 && st; ++i) st = p_.a->write(ctx_, chunk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrTimeout()));
  if (!is_tcp()) {
    // The withdrawn write left nothing behind.
    p_.b->set_read_deadline(Context::Clock::now() + 10ms);
    uint8_t buf[4];
    EXPECT_TRUE(is(p_.b->read(ctx_, buf).error(), ErrTimeout()));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnTest, testing::Values(Kind::tcp4, Kind::tcp6, Kind::pipe), kind_name);

// Reads the 10 bytes 3 at a time (3, 3, 3, 1); after each read that leaves the total short of 10,
// the writer must still be blocked.
TEST(PipeTest, WriteReturnsOnlyWhenAllIsRead) {
  auto [a, b] = pipe();
  auto ctx = Context::background();
  std::atomic<bool> write_done{false};
  Task writer = go([&] {
    EXPECT_TRUE(a->write(ctx, bytes_of("0123456789")));
    write_done = true;
  });
  uint8_t buf[3];
  std::string got;
  while (got.size() < 10) {
    auto n = b->read(ctx, buf);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<char*>(buf), *n);
    if (got.size() < 10) {
      std::this_thread::sleep_for(2ms);  // time for a wrong early return to show
      EXPECT_FALSE(write_done.load()) << "after " << got.size() << " bytes";
    }
  }
  writer.join();
  EXPECT_EQ(got, "0123456789");
}

TEST(PipeTest, WriteToAClosedPeerIsABrokenPipe) {
  auto [a, b] = pipe();
  auto ctx = Context::background();
  Status st = ok();
  // This write blocks because nothing ever reads from b.
  Task writer = go([&] { st = a->write(ctx, bytes_of("never read")); });
  std::this_thread::sleep_for(20ms);
  b.reset();  // destroying an end closes it
  writer.join();
  ASSERT_FALSE(st);
  // The pending write fails with EPIPE, and a's own reads then see EOF.
  EXPECT_TRUE(is(st.error(), std::errc::broken_pipe));
  uint8_t buf[4];
  EXPECT_TRUE(is(a->read(ctx, buf).error(), ErrEOF()));
}

TEST(ReadFullTest, ShortStreamIsUnexpectedEOF) {
  auto [a, b] = pipe();
  auto ctx = Context::background();
  Task writer = go([&] {
    EXPECT_TRUE(a->write(ctx, bytes_of("abc")));
    EXPECT_TRUE(a->close());
  });
  uint8_t buf[5];
  // The writer sends 3 bytes and then closes, while read_full asks for 5, so after 3 bytes it
  // meets EOF and wraps it.
  auto st = read_full(ctx, *b, buf);
  writer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrEOF()));
  EXPECT_EQ(st.error().text(), "unexpected EOF");
  // Nothing read at all: plain EOF.
  auto again = read_full(ctx, *b, buf);
  EXPECT_EQ(again.error().text(), "EOF");
}

TEST(TcpTest, ListenerAcceptEndsOnCloseAndContext) {
  auto listener = listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto& l = **listener;
  EXPECT_GT(l.port(), 0);
  EXPECT_EQ(l.address(), sprintf("127.0.0.1:%d", l.port()));

  auto ctx = Context::background();
  // Nobody dials, so the 20 ms context ends the accept with ErrDeadlineExceeded.
  auto timed = l.accept(ctx.with_timeout(20ms));
  EXPECT_TRUE(is(timed.error(), ErrDeadlineExceeded()));

  Result<std::unique_ptr<Conn>> res = fail(Error("unset"));
  Task acceptor = go([&] { res = l.accept(ctx); });
  std::this_thread::sleep_for(20ms);
  // The second close() must be harmless, and the first must end the accept blocked on the other
  // task.
  l.close();
  l.close();
  acceptor.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrNetClosed()));
}

TEST(TcpTest, DialFailures) {
  auto ctx = Context::background();
  // A port nobody listens on (taken from a listener that is then closed).
  uint16_t port;
  {
    // The listener leaves scope at the closing brace, so only its port number is kept.
    auto l = listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->port();
  }
  auto refused = dial_tcp(ctx, "127.0.0.1", port, 2000ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), std::errc::connection_refused));
  EXPECT_EQ(refused.error().text().rfind(sprintf("dial tcp 127.0.0.1:%d: ", port), 0), 0u) << refused.error().text();

  // The control hook sees the socket before connecting; its failure is the
  // dial's failure.
  auto l = listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int seen_fd = -1;
  const Error veto("no mark");
  // The hook records the descriptor it was given and then fails, and the dial must return that
  // same error.
  auto vetoed = dial_tcp(ctx, "127.0.0.1", (*l)->port(), 2000ms, [&](int fd) -> Status {
    seen_fd = fd;
    return fail(veto);
  });
  EXPECT_GE(seen_fd, 0);
  ASSERT_FALSE(vetoed);
  EXPECT_TRUE(is(vetoed.error(), veto));

  // A host name is not a literal address, so listen_tcp fails.
  auto bad = listen_tcp("not-an-ip", 0);
  EXPECT_FALSE(bad);
}

TEST(TcpTest, DialTimesOutOnAFullBacklog) {
  // A listening socket nobody accepts from, with a backlog of 0: once its
  // queue is full, Linux drops further SYNs, so a connect hangs.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);

  auto ctx = Context::background();
  std::vector<std::unique_ptr<Conn>> fillers;
  Result<std::unique_ptr<Conn>> res = fail(Error("unset"));
  // Makes up to eight dials of 200 ms each and keeps the ones that succeed open in fillers so the
  // queue stays full. The first dial that fails ends the loop.
  for (int i = 0; i < 8; ++i) {
    res = dial_tcp(ctx, "127.0.0.1", port, 200ms);
    if (!res) break;
    fillers.push_back(std::move(*res));
  }
  ::close(lfd);
  ASSERT_FALSE(res) << "the backlog never filled";
  EXPECT_TRUE(is(res.error(), ErrTimeout())) << res.error().text();
}

}  // namespace
}  // namespace zenmar::base
