// The exchange logic of Socket, against a socketpair that plays the kernel:
// answers are queued before the request is sent (the sequence number of the
// next request is known), then the request the Socket sent is inspected.
#include "netlink/socket.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/bytes.h"
#include "base/errc.h"

namespace zenmar::netlink {
namespace {

// Stands in for the kernel within one test. conn_fd goes to Socket::adopt, which then owns and
// closes it. The test keeps peer_ to queue answers and to read the request.
class FakeKernel {
 public:
  FakeKernel() {
    int sv[2];
    // SOCK_DGRAM keeps message boundaries, so each datagram() call arrives as one receive on the
    // Socket, just as a netlink datagram would.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    conn_fd = sv[0];
    peer_ = sv[1];
  }
  ~FakeKernel() { ::close(peer_); }

  // One datagram made of these messages.
  void datagram(const std::vector<std::vector<uint8_t>>& msgs) {
    // Several messages are joined into one datagram, so a test can check that execute walks every
    // message of a single receive.
    std::vector<uint8_t> d;
    for (const auto& m : msgs) d.insert(d.end(), m.begin(), m.end());
    ASSERT_EQ(::send(peer_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
  // Sends the bytes unchanged, for answers whose headers were altered after finish().
  void raw(std::vector<uint8_t> d) { ASSERT_EQ(::send(peer_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size())); }

  std::vector<uint8_t> request() {
    std::vector<uint8_t> buf(65536);
    // With MSG_DONTWAIT, an empty result means the Socket sent nothing, and the test does not
    // block.
    ssize_t n = ::recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }

  int conn_fd = -1;

 private:
  int peer_ = -1;
};

// The default NLM_F_MULTI marks one part of a multi-part answer. Passing 0 makes a lone answer
// that ends a plain request.
std::vector<uint8_t> data_msg(uint32_t seq, uint16_t type, uint32_t value, uint16_t flags = NLM_F_MULTI) {
  MessageBuilder b(type, flags);
  b.u32(value);
  return b.finish(seq);
}
// The 4-byte payload is the error code that execute reads from DONE. A negative errno such as
// -EBUSY fails the dump.
std::vector<uint8_t> done_msg(uint32_t seq, int32_t err = 0) {
  MessageBuilder b(NLMSG_DONE, NLM_F_MULTI);
  b.u32(static_cast<uint32_t>(err));
  return b.finish(seq);
}
// Code 0 is an acknowledgement. A negative errno fails the exchange, and the error carries that
// errno's identity.
std::vector<uint8_t> error_msg(uint32_t seq, int32_t err) {
  MessageBuilder b(NLMSG_ERROR, 0);
  b.u32(static_cast<uint32_t>(err));
  b.raw(std::vector<uint8_t>(16, 0));  // the echoed request header
  return b.finish(seq);
}

// Reads back the value that data_msg wrote first in the payload.
uint32_t value_of(const Message& m) { return ByteReader(m.payload).u32ne(); }

TEST(Socket, DumpAcrossDatagramsSkipsStaleAnswers) {
  FakeKernel k;
  Socket c = Socket::adopt(k.conn_fd);
  // Answers are queued before execute runs, so the test must learn the sequence number the request
  // will carry.
  uint32_t seq = c.next_seq();
  // The message with seq - 1 shares a datagram with a current one. It must be skipped, while value
  // 1 from the same receive is still delivered.
  k.datagram({data_msg(seq - 1, 100, 666), data_msg(seq, 100, 1)});  // first: left from an older exchange
  k.datagram({data_msg(seq, 100, 2), data_msg(seq, 100, 3)});
  k.datagram({done_msg(seq)});
  std::vector<uint32_t> got;
  MessageBuilder req(100, NLM_F_REQUEST | NLM_F_DUMP);
  auto st = c.execute(req, [&](const Message& m) {
    got.push_back(value_of(m));
    return ok();
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3}));

  auto sent = k.request();
  MessageReader r(sent);
  Message m;
  ASSERT_TRUE(r.next(m));
  EXPECT_EQ(m.seq, seq);
  EXPECT_EQ(m.type, 100);
  EXPECT_EQ(m.flags, NLM_F_REQUEST | NLM_F_DUMP);
  // execute used up one number, so the next request carries seq + 1.
  EXPECT_EQ(c.next_seq(), seq + 1);
}

TEST(Socket, AcknowledgementsAndErrors) {
  struct Case {
    const char* name;
    int32_t code;   // in the NLMSG_ERROR answer
    bool success;
    std::errc errc;
  };
  std::vector<Case> cases = {
      {"ack", 0, true, {}},
      {"file exists", -EEXIST, false, std::errc::file_exists},
      {"no such process", -ESRCH, false, std::errc::no_such_process},
      {"no such file", -ENOENT, false, std::errc::no_such_file_or_directory},
  };
  // Each case gets a fresh kernel and Socket, so one case's answer cannot reach another.
  for (const auto& tc : cases) {
    FakeKernel k;
    Socket c = Socket::adopt(k.conn_fd);
    k.datagram({error_msg(c.next_seq(), tc.code)});
    auto st = c.execute(MessageBuilder(16, NLM_F_REQUEST | NLM_F_ACK));
    EXPECT_EQ(static_cast<bool>(st), tc.success) << tc.name;
    if (!tc.success) {
      EXPECT_TRUE(base::is(st.error(), tc.errc)) << tc.name << ": " << st.error().text();
    }
  }
}

TEST(Socket, SingleAnswerEndsAPlainRequest) {
  FakeKernel k;
  Socket c = Socket::adopt(k.conn_fd);
  uint32_t seq = c.next_seq();
  // Flags 0 (no NLM_F_MULTI), on a request with neither NLM_F_DUMP nor NLM_F_ACK. execute returns
  // after this first message.
  k.datagram({data_msg(seq, 24, 42, 0)});
  k.datagram({data_msg(seq, 24, 43, 0)});  // must stay unread by this exchange
  int calls = 0;
  ASSERT_TRUE(c.execute(MessageBuilder(26, NLM_F_REQUEST), [&](const Message& m) {
    ++calls;
    EXPECT_EQ(value_of(m), 42u);
    return ok();
  }));
  EXPECT_EQ(calls, 1);

  // The leftover has the old sequence number: the next exchange skips it.
  k.datagram({error_msg(c.next_seq(), 0)});
  // The leftover 43 is read first here and dropped for its stale seq. The ack then ends the
  // exchange without a callback, so calls stays 1.
  EXPECT_TRUE(c.execute(MessageBuilder(16, NLM_F_REQUEST | NLM_F_ACK), [&](const Message&) {
    ++calls;
    return ok();
  }));
  EXPECT_EQ(calls, 1);
}

TEST(Socket, FailedDumpsAndMalformedAnswers) {
  {
    FakeKernel k;
    Socket c = Socket::adopt(k.conn_fd);
    // The data message is delivered before DONE reports -EBUSY. The exchange still fails with that
    // errno.
    k.datagram({data_msg(c.next_seq(), 100, 1), done_msg(c.next_seq(), -EBUSY)});
    auto st = c.execute(MessageBuilder(100, NLM_F_REQUEST | NLM_F_DUMP), [](const Message&) { return ok(); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), std::errc::device_or_resource_busy));
  }
  {
    FakeKernel k;
    Socket c = Socket::adopt(k.conn_fd);
    auto bad = data_msg(c.next_seq(), 100, 1);
    // Overwrites nlmsg_len, the header's first field. The reader then stops and execute reports
    // the datagram as malformed.
    ByteWriter(std::span<uint8_t>(bad).first(4)).u32ne(4096);  // claims more than was sent
    k.raw(bad);
    auto st = c.execute(MessageBuilder(100, NLM_F_REQUEST | NLM_F_DUMP), [](const Message&) { return ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "netlink: malformed answer");
  }
  {
    // A callback failure is returned once the whole dump has been read.
    FakeKernel k;
    Socket c = Socket::adopt(k.conn_fd);
    uint32_t seq = c.next_seq();
    k.datagram({data_msg(seq, 100, 1), data_msg(seq, 100, 2), done_msg(seq)});
    int calls = 0;
    auto st = c.execute(MessageBuilder(100, NLM_F_REQUEST | NLM_F_DUMP), [&](const Message&) -> Status {
      ++calls;
      // Fails on the first record. execute keeps reading up to DONE but makes no further calls.
      return fail(Error("bad record"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "bad record");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(k.request().size() > 0);
    // Nothing of that dump is left queued for the next exchange.
    k.datagram({error_msg(c.next_seq(), 0)});
    // Succeeds only if the failed dump consumed the second record and DONE.
    EXPECT_TRUE(c.execute(MessageBuilder(16, NLM_F_REQUEST | NLM_F_ACK)));
  }
}

TEST(Socket, RefusesOversizedRequestAndClosedConnection) {
  FakeKernel k;
  Socket c = Socket::adopt(k.conn_fd);
  MessageBuilder big(16, NLM_F_REQUEST);
  // 70000 bytes cannot fit a 16-bit attribute length. So request.ok() is false and execute returns
  // before sending anything.
  big.attr(1, std::vector<uint8_t>(70000));
  EXPECT_FALSE(c.execute(big));
  EXPECT_TRUE(k.request().empty());
  c.close();
  // close() set the descriptor to -1, so execute now fails with EBADF.
  auto st = c.execute(MessageBuilder(16, NLM_F_REQUEST));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), std::errc::bad_file_descriptor));
}

}  // namespace
}  // namespace zenmar::netlink
