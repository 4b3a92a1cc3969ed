// Fuzzes command parsing: DecodeCmd of any bytes, and the reply parsing of
// Command.request fed with the input as the node's reply payload.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/conn.h"
#include "base/task.h"
#include "bridge/command.h"
#include "bridge/log.h"

using namespace zenmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    bridge::SetLogHooks(logger::Logf(), logger::Logf());
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);
  if (auto c = bridge::DecodeCmd(in)) {
    if (c->name.size() + 1 + c->data.size() != size) std::abort();
    auto again = bridge::EncodeCmd(c->name, c->data);
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  }
  if (size > 65535) return 0;

  // Named, not a structured binding: clang 14 cannot capture those in lambdas.
  auto ends = base::pipe();
  auto a = std::move(ends.first);
  auto node = std::move(ends.second);
  auto conn = std::make_shared<bridge::ConnImpl>(
      std::move(a), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
      [](bridge::Conn&) {});
  conn->Start(Context::background());
  bridge::Command cmd(conn);
  Result<bridge::Bytes> got = base::fail(Error("not run"));
  base::Task t = base::go([&] { got = cmd.request(Context::background().with_timeout(std::chrono::seconds(5)), "ping", {}, 0); });
  uint8_t req[13];
  if (base::read_full(Context::background(), *node, req)) {
    auto h = proto::Header(0x11C00001, size);
    (void)node->write(*h);
    (void)node->write(in);
  }
  t.join();
  // Success only for a reply tagged r$ping.
  if (got && !(size >= 7 && std::equal(data, data + 7, reinterpret_cast<const uint8_t*>("r$ping:")))) std::abort();
  (void)conn->Close();
  (void)node->close();
  conn->Wait();
  return 0;
}
