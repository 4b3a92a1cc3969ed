// UdpBind: the plain UDP binding of the WireGuard device, one IPv4 and one
// IPv6 socket on the same port (used by the standalone zenmar-wg program
// and by tests; the agent brings its own binding).
//
// Batches go through recvmmsg/sendmmsg. Several datagrams of one size for
// one endpoint leave as a single UDP_SEGMENT (GSO) send; received
// coalesced buffers (UDP_GRO) are split by their segment size. When the
// kernel refuses either, the binding falls back to plain datagrams (a GSO
// send failing with EIO is retried once without it, and GSO stays off).
// Socket buffers are 7 MiB (forced past the sysctl limits as root).
//
// Endpoints are "a.b.c.d:port" and "[v6]:port" texts.
//
// Thread safety: as for Bind. Close wakes blocked receive functions; the
// sockets themselves are released when the last receive function and the
// last Send that use them are gone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "wg/bind.h"

namespace zenmar::wg {

class UdpBind final : public Bind {
 public:
  struct Options {
    bool gso = true;
    bool gro = true;
  };
  UdpBind();
  explicit UdpBind(Options options);
  ~UdpBind() override;

  Result<OpenResult> Open(uint16_t port) override;
  Status Close() override;
  Status SetMark(uint32_t mark) override;
  Status Send(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  std::size_t BatchSize() const override { return kBatchSize; }

  // Datagrams per recvmmsg/sendmmsg call.
  static constexpr std::size_t kBatchSize = 128;

  // Whether offloads are in use (after the kernel had its say).
  bool gso_enabled() const { return gso_.load(std::memory_order_relaxed); }
  bool gro_enabled() const;

  struct Sockets;

 private:
  std::shared_ptr<Sockets> sockets() const;

  Options options_;
  std::atomic<bool> gso_{true};
  mutable std::mutex mu_;
  std::shared_ptr<Sockets> sockets_;
  uint32_t mark_ = 0;
};

}  // namespace zenmar::wg
