// Fuzzes the KCP listener's input step (demultiplexing by source address,
// conversation identifiers of plain and FEC packets, replacement on
// sequence number 0, the accept queue limit) and the sessions it feeds.
//
// Input: records of [source byte][op byte][u16 le length][bytes]. Op bit 0
// set: accept one waiting session and read from it without waiting; bit 1:
// also close it. The datagram goes to the input step from source
// "s<source byte>". Invariants: at most one session per source, the accept
// queue never beyond its limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kcp/testing/mem_conn.h"
#include "kcp/sess.h"

using namespace zenmar::kcp;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto net = MemNetwork::create();
  auto conn = net->Listen("srv");
  auto l = Listener::ServeConn(10, 0, conn);
  std::vector<std::shared_ptr<UDPSession>> accepted;
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 4) {
    const uint8_t src = in[0], op = in[1];
    std::size_t len = static_cast<std::size_t>(in[2] | (in[3] << 8));
    in = in.subspan(4);
    len = std::min(len, in.size());
    l->packet_input(in.first(len), std::make_shared<MemAddr>("s" + std::to_string(src)));
    in = in.subspan(len);
    if (op & 1) {
      l->SetDeadline(std::chrono::steady_clock::now());
      if (auto s = l->AcceptKCP()) {
        uint8_t buf[256];
        (*s)->SetReadDeadline(std::chrono::steady_clock::now());
        (void)(*s)->Read(buf);
        if (op & 2) {
          (void)(*s)->Close();
        } else {
          accepted.push_back(*s);
        }
      }
    }
    check(l->session_count() <= 256);
    check(l->accept_backlog() <= kAcceptBacklog);
  }
  for (auto& s : accepted) (void)s->Close();
  for (;;) {
    l->SetDeadline(std::chrono::steady_clock::now());
    auto s = l->AcceptKCP();
    if (!s) break;
    (void)(*s)->Close();
  }
  (void)l->Close();
  (void)conn->Close();
  return 0;
}
