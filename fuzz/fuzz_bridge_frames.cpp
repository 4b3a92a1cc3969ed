// Fuzzes the bridge connection's frame handler: the input is the byte
// stream a node sends (frames of every kind, type bits, replies to unknown
// requests, commands with and without ":"), fed through an in-memory pipe to
// a connection serving commands, while one request of its own waits for a
// reply. The connection must end when the stream ends, without a crash, a
// hang or a leaked task (all are joined before returning).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/conn.h"
#include "base/task.h"
#include "bridge/command.h"
#include "bridge/log.h"

using namespace zenmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    bridge::SetLogHooks(logger::Logf(), logger::Logf());
    proto::SetInfoLog(logger::Logf());
    return true;
  }();
  (void)quiet;
  // Named, not a structured binding: clang 14 cannot capture those in lambdas.
  auto ends = base::pipe();
  auto a = std::move(ends.first);
  auto node = std::move(ends.second);
  auto conn = std::make_shared<bridge::ConnImpl>(
      std::move(a),
      bridge::CmdHandler([](const Context&, bridge::Conn&, std::string_view name,
                            std::span<const uint8_t> d) -> Result<bridge::Bytes> {
        if (name == "fail") return base::fail(Error("fail"));
        return bridge::Bytes(d.begin(), d.end());
      }),
      [](bridge::Conn&) {});
  conn->Start(Context::background());
  bridge::Command cmd(conn);
  base::Task requester = base::go([&] {
    (void)cmd.request(Context::background().with_timeout(std::chrono::milliseconds(20)), "ping", {}, 0);
  });
  // Drains what the connection writes (replies, the request) so its writes
  // never block on the synchronous pipe.
  base::Task drain = base::go([&] {
    uint8_t buf[4096];
    while (node->read(buf)) {
    }
  });
  (void)node->write(std::span<const uint8_t>(data, size));
  (void)node->close_write();
  requester.join();
  (void)conn->Close();
  (void)node->close();
  drain.join();
  conn->Wait();
  return 0;
}
