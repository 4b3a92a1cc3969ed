// UdpDatagramConn: DatagramConn over a UDP socket (zenmar-kcpcat, tests).
//
// The address text form is "ip:port" ("[ip6]:port" for IPv6). A blocked
// ReadFrom waits in poll() on the socket and an eventfd that Close()
// signals, so closing never races with a thread inside the socket call;
// the socket itself is closed on destruction.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kcp/datagram_conn.h"

namespace zenmar::kcp {

class UdpAddr final : public PacketAddr {
 public:
  UdpAddr(const sockaddr* sa, socklen_t len);
  std::string String() const override { return text_; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t len() const { return len_; }
  int family() const { return ss_.ss_family; }

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
  std::string text_;
};

// A literal or a name, and a port; the first address found.
base::Result<std::shared_ptr<const UdpAddr>> ResolveUDPAddr(const std::string& host, uint16_t port);

// Receive and send buffer of every UdpDatagramConn socket, as the agent's
// own UDP socket has: 7 MiB. A session without congestion control sends a
// whole window in one burst, which a default-sized (~208 KiB) receive
// buffer overruns even on a loss-free link.
inline constexpr int kSocketBufferSize = 7 * 1024 * 1024;

class UdpDatagramConn final : public DatagramConn {
 public:
  // Binds host:port (a literal; port 0: the system picks), with socket
  // buffers of kSocketBufferSize: forced past the system limit where the
  // process may (CAP_NET_ADMIN), else as large as the limit allows.
  static base::Result<std::shared_ptr<UdpDatagramConn>> Listen(const std::string& host, uint16_t port);
  ~UdpDatagramConn() override;

  base::Result<Packet> ReadFrom(std::span<uint8_t> buf) override;
  base::Status WriteTo(std::span<const uint8_t> datagram, const PacketAddr& to) override;
  base::Status Close() override;
  AddrPtr LocalAddr() const override { return local_; }
  void SetReadDeadline(time_point t) override;
  void SetWriteDeadline(time_point) override {}

  UdpDatagramConn(int fd, int wakefd, std::shared_ptr<const UdpAddr> local);

 private:
  const int fd_;
  const int wakefd_;
  std::shared_ptr<const UdpAddr> local_;
  mutable std::mutex mu_;
  bool closed_ = false;
  time_point rd_{};
};

}  // namespace zenmar::kcp
