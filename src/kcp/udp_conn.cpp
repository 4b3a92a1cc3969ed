/*
 * Wraps a UDP socket as a DatagramConn. Listen resolves and binds the address, enlarges the
 * buffers and pairs the socket with an eventfd. ReadFrom polls both descriptors, so Close only
 * sets closed_ and signals the eventfd to end blocked and later reads; the destructor closes both
 * descriptors. UdpAddr keeps the raw sockaddr for sendto along with its printed form.
 */
#include "kcp/udp_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errc.h"
#include "base/format.h"

namespace zenmar::kcp {

UdpAddr::UdpAddr(const sockaddr* sa, socklen_t len) : len_(len) {
  std::memcpy(&ss_, sa, std::min<std::size_t>(len, sizeof ss_));
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss_);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    text_ = base::sprintf("[%s]:%d", ip, ntohs(a->sin6_port));
  } else {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss_);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    text_ = base::sprintf("%s:%d", ip, ntohs(a->sin_port));
  }
}

base::Result<std::shared_ptr<const UdpAddr>> ResolveUDPAddr(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // The family is left zero (AF_UNSPEC), so a name may resolve to IPv4 or IPv6; only the first
  // result in getaddrinfo's order is used.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::fail(base::errorf("resolve %s: %s", host, gai_strerror(rc)));
  }
  auto addr = std::make_shared<const UdpAddr>(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return addr;
}

namespace {
// The forcing option ignores net.core.rmem_max/wmem_max but needs
// CAP_NET_ADMIN; the plain one is capped by those limits. Failures leave
// the system's default, which still works, only with more loss.
void set_buffer(int fd, int force_opt, int opt, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) == 0) return;
  (void)setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}
}  // namespace

UdpDatagramConn::UdpDatagramConn(int fd, int wakefd, std::shared_ptr<const UdpAddr> local)
    : fd_(fd), wakefd_(wakefd), local_(std::move(local)) {}

base::Result<std::shared_ptr<UdpDatagramConn>> UdpDatagramConn::Listen(const std::string& host, uint16_t port) {
  auto bind_addr = ResolveUDPAddr(host, port);
  if (!bind_addr) return base::fail(bind_addr.error());
  const auto& a = **bind_addr;
  int fd = socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::from_errno(errno, "socket"));
  if (bind(fd, a.sa(), a.len()) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::Error::from_errno(e, "bind"));
  }
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kSocketBufferSize);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSocketBufferSize);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0 the kernel picks the port, so the local address is read back from the socket
  // rather than taken from bind_addr.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The eventfd is never read, so once Close signals it, it stays readable for every later poll.
  int wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::Error::from_errno(e, "eventfd"));
  }
  return std::make_shared<UdpDatagramConn>(fd, wakefd,
                                         std::make_shared<const UdpAddr>(reinterpret_cast<sockaddr*>(&ss), len));
}

UdpDatagramConn::~UdpDatagramConn() {
  ::close(fd_);
  ::close(wakefd_);
}

base::Result<DatagramConn::Packet> UdpDatagramConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    time_point deadline;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::fail(base::ErrNetClosed());
      // The deadline is copied under the lock and polled without it, so SetReadDeadline and Close
      // never wait for a blocked reader.
      deadline = rd_;
    }
    int timeout = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::fail(base::ErrTimeout());
      // Woken at least every second to pick up a changed deadline.
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 1000));
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
    int rc = poll(p, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::from_errno(errno, "poll"));
    }
    // The wake descriptor is checked first, so after Close a read fails even with datagrams
    // waiting.
    if (p[1].revents != 0) return base::fail(base::ErrNetClosed());
    // rc == 0 is a poll timeout, and looping rechecks the deadline. POLLERR is let through so that
    // recvfrom reports or clears the pending socket error.
    if (rc == 0 || !(p[0].revents & (POLLIN | POLLERR))) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // MSG_DONTWAIT: if another reader took the datagram between poll and here, recvfrom returns
    // EAGAIN and the loop polls again instead of blocking past Close or the deadline.
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      // ICMP errors of earlier sends surface here on Linux; they are about
      // a peer, not about this socket.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
      return base::fail(base::Error::from_errno(errno, "recvfrom"));
    }
    return Packet{static_cast<std::size_t>(n),
                  std::make_shared<const UdpAddr>(reinterpret_cast<sockaddr*>(&ss), len)};
  }
}

base::Status UdpDatagramConn::WriteTo(std::span<const uint8_t> datagram, const PacketAddr& to) {
  // Only a UdpAddr carries a sockaddr, so any other PacketAddr, such as MemAddr, fails.
  auto* a = dynamic_cast<const UdpAddr*>(&to);
  if (!a) return base::fail(base::errorf("write to %s: not a UDP address", to.String()));
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail(base::ErrNetClosed());
  }
  for (;;) {
    ssize_t n = sendto(fd_, datagram.data(), datagram.size(), 0, a->sa(), a->len());
    if (n >= 0) return base::ok();
    if (errno == EINTR) continue;
    // A full socket buffer loses the datagram like the network would; KCP
    // retransmits it.
    if (errno == EAGAIN || errno == ENOBUFS) return base::ok();
    return base::fail(base::Error::from_errno(errno, "sendto"));
  }
}

base::Status UdpDatagramConn::Close() {
  std::lock_guard lock(mu_);
  // A repeated Close returns before writing, so the eventfd is signalled once.
  if (closed_) return base::ok();
  closed_ = true;
  uint64_t one = 1;
  (void)!write(wakefd_, &one, sizeof one);
  return base::ok();
}

void UdpDatagramConn::SetReadDeadline(time_point t) {
  std::lock_guard lock(mu_);
  // No wakeup is sent: a reader blocked in poll sees the new deadline when its current poll, of at
  // most about one second, returns.
  rd_ = t;
}

}  // namespace zenmar::kcp
