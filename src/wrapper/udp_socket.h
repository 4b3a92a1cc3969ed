// A UDP socket whose blocking calls end on Close(), on a deadline or when
// the caller's context ends (the same rules as base::Conn).
//
// Thread safety: one receiver and one sender may work at the same time;
// Close() and the deadline setters may be called from any thread. The
// descriptor is released by the destructor only, so a number can never be
// reused under a blocked poll().
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace zenmar::wrapper {

// An address of either family, as the kernel takes it.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  bool empty() const { return len == 0; }
  // "ip:port", "[ip6]:port"; "" when empty.
  std::string String() const;
};

class UdpSocket {
 public:
  using time_point = base::Conn::time_point;

  // Takes ownership of a non-blocking UDP socket.
  static Result<std::unique_ptr<UdpSocket>> Adopt(int fd);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // One datagram (truncated to the buffer, as the kernel does) and its
  // source. A connected socket reports an ICMP refusal from its peer as
  // "connection refused".
  Result<std::size_t> ReadFrom(const Context& ctx, std::span<uint8_t> buf, SockAddr* from);
  // Sends one datagram on the connected socket.
  Status Write(const Context& ctx, std::span<const uint8_t> data);
  // Sends one datagram to `to`. A connected socket refuses with EISCONN
  // (Linux itself would send to any address given; the refusal keeps a
  // connected socket talking to its peer only).
  Status WriteTo(const Context& ctx, std::span<const uint8_t> data, const SockAddr& to);

  // Idempotent; ends blocked calls with base::ErrNetClosed().
  Status Close();
  void SetReadDeadline(time_point t);
  void SetWriteDeadline(time_point t);

  std::string LocalAddr() const;
  std::string RemoteAddr() const;  // "" when not connected
  int native_handle() const { return fd_; }

 private:
  UdpSocket(int fd, int read_kick, int write_kick, bool connected)
      : fd_(fd), read_kick_(read_kick), write_kick_(write_kick), connected_(connected) {}
  Status send(const Context& ctx, std::span<const uint8_t> data, const SockAddr* to);

  const int fd_, read_kick_, write_kick_;
  const bool connected_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0}, write_deadline_{0};  // ns of the steady clock; 0: none
  std::mutex read_mu_, write_mu_;
};

// Resolves "host:port" ("[v6]:port" too) and returns a UDP socket connected
// to the first address of the answer. Errors are those of the resolver or
// the system.
Result<std::unique_ptr<UdpSocket>> DialUDP(const std::string& hostport);

// Splits "host:port" / "[v6]:port" into its parts; fails on a missing port.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport);

}  // namespace zenmar::wrapper
