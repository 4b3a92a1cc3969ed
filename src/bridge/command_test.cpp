#include "bridge/command.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/errc.h"
#include "base/task.h"
#include "bridge/testing/test_util.h"

namespace zenmar::bridge {
namespace {

using namespace testing;

TEST(Cmd, EncodeDecode) {
  EXPECT_EQ(S(*EncodeCmd("ping", {})), "ping:");
  Bytes abc = B("a:b:c"), colon = B(":");
  auto d = DecodeCmd(abc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "a");
  EXPECT_EQ(S(d->data), "b:c");
  auto empty = DecodeCmd(colon);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_TRUE(empty->data.empty());
  auto bad = DecodeCmd(B("nocolon"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "decode cmd fail");
  EXPECT_EQ(replyCmd("ping", 'r'), "r$ping");
  EXPECT_EQ(formatErr(errorf("x: %w", base::ErrNetClosed())), "close");
  EXPECT_EQ(formatErr(Error("boom")), "boom");
}

// The first request of a connection, byte for byte, and how each reply the
// node may send ends it.
TEST(Command, PingRequestBytesAndReplyParsing) {
  const Bytes want_request = {0x11, 0x40, 0x00, 0x01, 0x00, 0x05, 0xFF, 0xFA, 0x70, 0x69, 0x6E, 0x67, 0x3A};
  struct Case {
    std::string reply;
    bool ok;
    std::string want;  // data, or the error text
  } cases[] = {
      {"r$ping:", true, ""},
      {"r$ping:data:with:colons", true, "data:with:colons"},
      {"e$ping:boom", false, "boom"},
      {"r$pong:", false, "reply error: r$pong"},
      {"x$ping:", false, "no valid reply: x$ping"},
      {"ping:", false, "no valid reply: ping"},  // no kind
      {"p:", false, "reply error: p"},
      {"nocolon", false, "decode cmd fail"},
  };
  for (auto& c : cases) {
    HookCapture hooks;
    auto [a, node] = base::pipe();
    auto conn = std::make_shared<ConnImpl>(std::move(a), Ignore(), [](Conn&) {});
    conn->Start(Context::background());
    Command cmd(conn);
    Result<Bytes> got = base::fail(Error("not run"));
    base::Task t = base::go([&] { got = cmd.request(Context::background(), "ping", {}, 0); });
    Bytes req(13);
    ASSERT_TRUE(base::read_full(Context::background(), *node, req));
    EXPECT_EQ(req, want_request);
    Bytes reply = Frame(0x11C00001, c.reply);
    if (c.reply == "r$ping:") {
      EXPECT_EQ(reply, (Bytes{0x11, 0xC0, 0x00, 0x01, 0x00, 0x07, 0xFF, 0xF8, 0x72, 0x24, 0x70, 0x69, 0x6E, 0x67, 0x3A}));
    }
    ASSERT_TRUE(node->write(reply));
    t.join();
    EXPECT_EQ(got.has_value(), c.ok) << c.reply;
    if (got)
      EXPECT_EQ(S(*got), c.want) << c.reply;
    else
      EXPECT_EQ(got.error().text(), c.want) << c.reply;
    conn->Close();
  }
}

// Commands from the node: answered with the tagged reply; handler failures
// go back as "e", never end the connection.
TEST(CmdHandler, AnswersRequestsAndRunsPlainCommandsUnanswered) {
  HookCapture hooks;
  std::atomic<int> plain_runs{0};
  auto handler = [&](const Context&, Conn&, std::string_view name, std::span<const uint8_t> data) -> Result<Bytes> {
    if (name == "echo") return Bytes(data.begin(), data.end());
    if (name == "fail") return base::fail(Error("boom"));
    if (name == "close") return base::fail(errorf("closed by server: %w", base::ErrNetClosed()));
    if (name == "note") ++plain_runs;
    return Bytes{};
  };
  auto [a, node] = base::pipe();
  auto conn = std::make_shared<ConnImpl>(std::move(a), CmdHandler(handler, "test"), [](Conn&) {});
  conn->Start(Context::background());

  ASSERT_TRUE(node->write(Frame(0x11000009, "note:")));  // plain message: runs, no reply
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"echo:a:b", "r$echo:a:b"},
      {"fail:", "e$fail:boom"},
      {"close:", "e$close:close"},
      {"hello:", "r$hello:"},
  };
  uint32_t n = 0x11400010;
  for (auto& c : cases) {
    ASSERT_TRUE(node->write(Frame(n, c.request)));
    auto rep = ReadFrame(*node);
    ASSERT_TRUE(rep) << c.request;
    EXPECT_EQ(rep->id, n | kReplyFlag);
    EXPECT_EQ(S(rep->payload), c.reply);
    ++n;
  }
  EXPECT_TRUE(hooks.WaitFor("exec cmd fail: test: boom"));
  // A command without ":" is logged and dropped; the connection goes on.
  ASSERT_TRUE(node->write(Frame(0x11400020, "nocolon")));
  EXPECT_TRUE(hooks.WaitFor("decode cmd fail: decode cmd fail"));
  ASSERT_TRUE(node->write(Frame(0x11400021, "echo:x")));
  auto rep = ReadFrame(*node);
  ASSERT_TRUE(rep);
  EXPECT_EQ(S(rep->payload), "r$echo:x");
  EXPECT_EQ(conn->Type(), kTypeFramed);
  conn->Close();
  conn->Wait();
  // Every command runs on a task of its own, in no set order: the plain one
  // has surely run only once the connection's tasks are joined.
  EXPECT_EQ(plain_runs, 1);
}

// With tasks run inline, each command runs on Serve's own thread and is
// answered before the next frame is read: the order of the replies is the
// order of the requests, even when an earlier command takes longer.
TEST(CmdHandler, InlineTasksRunOnTheServingThreadInOrder) {
  std::thread::id serving, ran_on;
  auto handler = [&](const Context&, Conn&, std::string_view name, std::span<const uint8_t>) -> Result<Bytes> {
    ran_on = std::this_thread::get_id();
    if (name == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Bytes(name.begin(), name.end());
  };
  auto [a, node] = base::pipe();
  auto conn = std::make_shared<ConnImpl>(std::move(a), CmdHandler(handler, "test"), [](Conn&) {});
  conn->RunTasksInline();
  Result<Bytes> first = base::fail(Error("not read")), second = base::fail(Error("not read"));
  base::Task peer = base::go([&] {
    Bytes in = Frame(0x11400001, "slow:");
    Bytes more = Frame(0x11400002, "fast:");
    in.insert(in.end(), more.begin(), more.end());
    ASSERT_TRUE(node->write(in));
    for (auto* got : {&first, &second}) {
      auto f = ReadFrame(*node);
      if (f) *got = f->payload;
    }
    (void)node->close();
  });
  serving = std::this_thread::get_id();
  EXPECT_FALSE(conn->Serve(Context::background()));  // the node hung up
  peer.join();
  EXPECT_EQ(ran_on, serving);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(S(*first), "r$slow:slow");
  EXPECT_EQ(S(*second), "r$fast:fast");
  EXPECT_EQ(conn->PendingRequests(), 0u);
}

// Requests in flight on both sides at once over loopback TCP, replies in
// any order.
TEST(Command, ManyConcurrentRequestsOverTcp) {
  auto ln = base::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::shared_ptr<ConnImpl> server;
  base::Task acc = base::go([&] {
    auto c = (*ln)->accept(Context::background());
    ASSERT_TRUE(c);
    server = std::make_shared<ConnImpl>(
        std::move(*c), CmdHandler([](const Context&, Conn&, std::string_view, std::span<const uint8_t> d) -> Result<Bytes> {
          return Bytes(d.rbegin(), d.rend());
        }),
        [](Conn&) {});
    server->Start(Context::background());
  });
  auto c = base::dial_tcp(Context::background(), "127.0.0.1", (*ln)->port(), std::chrono::seconds(5));
  ASSERT_TRUE(c);
  acc.join();
  auto client = std::make_shared<ConnImpl>(std::move(*c), Ignore(), [](Conn&) {});
  client->Start(Context::background());
  Command cmd(client);
  std::vector<base::Task> tasks;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(base::go([&, i] {
      for (int j = 0; j < 50; ++j) {
        std::string d = base::sprintf("%d-%d", i, j);
        auto r = cmd.request(Context::background(), "rev", B(d), 0);
        if (r && S(*r) == std::string(d.rbegin(), d.rend())) ++good;
      }
    }));
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(good, 400);
  EXPECT_EQ(client->PendingRequests(), 0u);
  client->Close();
  server->Close();
  client->Wait();
  server->Wait();
}

}  // namespace
}  // namespace zenmar::bridge
