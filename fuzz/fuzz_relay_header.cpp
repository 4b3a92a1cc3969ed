// Fuzzes the relay header check and the relay receive path: Is() over any
// bytes, then the input as the payload of a relay frame arriving on an open
// relay channel with a reader ready for it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/conn.h"
#include "base/task.h"
#include "bridge/log.h"
#include "relay/relay.h"

using namespace zenmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    bridge::SetLogHooks(logger::Logf(), logger::Logf());
    proto::SetInfoLog(logger::Logf());
    return true;
  }();
  (void)quiet;
  relay::Logs none{logger::Logf(), logger::Logf(), logger::Logf()};
  std::span<const uint8_t> in(data, size);
  if (auto a = relay::Is(in, none)) {
    if (size < relay::kHeaderSize || a->dst[0] != 0x68 || a->src[1] != 0xA3) std::abort();
  }
  if (size > 65535) return 0;

  // Named, not a structured binding: clang 14 cannot capture those in lambdas.
  auto ends = base::pipe();
  auto a = std::move(ends.first);
  auto node = std::move(ends.second);
  auto recvq = std::make_shared<relay::ReceiveQueue>();
  auto sendq = std::make_shared<relay::SendQueue>();
  auto pc = std::make_shared<relay::PacketConn>(relay::Options{none});
  auto conn = std::make_shared<bridge::ConnImpl>(
      std::move(a), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
      [](bridge::Conn&) {});
  auto ctx = Context::background().child();
  (void)pc->Open(ctx, 1, uniaddr::ParsePeerIDPort(42, 1), recvq, sendq, conn);
  conn->Start(ctx);
  base::Task reader = base::go([&] {
    auto ch = recvq->pop(Context::background().with_timeout(std::chrono::milliseconds(200)));
    if (!ch) return;
    uint8_t buf[1500];
    auto r = (*ch)->ReadFrom(buf);
    if (r.N > sizeof buf || (r.N > 0 && !r.Addr)) std::abort();
  });
  auto h = proto::Header(0x11000001, size);
  (void)node->write(*h);
  (void)node->write(in);
  reader.join();
  (void)node->close();
  recvq->close();
  sendq->close();
  ctx.cancel();
  pc.reset();
  return 0;
}
