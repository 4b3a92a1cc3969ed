/*
 * Provides the UDP socket the port mapper uses. listenPacket opens a nonblocking IPv4 datagram
 * socket bound to a "host:port" address. UdpSocket sends, receives under a read deadline, and can
 * be closed from another thread. Each receive first tries a nonblocking recvfrom; when nothing is
 * queued, it waits in poll on both the socket and an eventfd until data arrives, the deadline
 * passes or close() wakes it. ContextCloser ties a socket to a context, so the socket closes when
 * the context ends.
 */
#include "portmapper/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>

#include "base/errc.h"
#include "base/format.h"
#include "interfaces/socket_policy.h"

namespace zenmar::portmapper {
namespace {

// A blocked recv_from waits in poll() on the socket and an eventfd that
// close() signals, so closing never races with a thread inside the socket
// call; the descriptors themselves are closed on destruction.
class UdpSocket final : public PacketSocket {
 public:
  UdpSocket(int fd, int wakefd) : fd_(fd), wakefd_(wakefd) {}
  ~UdpSocket() override {
    ::close(fd_);
    ::close(wakefd_);
  }

  Status send_to(std::span<const uint8_t> data, const netip::AddrPort& to) override {
    // Sends after close() fail with ErrNetClosed.
    if (closed_.load()) return base::fail(base::ErrNetClosed());
    sockaddr_storage ss{};
    socklen_t len = to.to_sockaddr(&ss);
    // to_sockaddr returns 0 for an address it cannot express, which fails here before any system
    // call.
    if (len == 0) return base::fail(base::errorf("sendto: invalid address %q", to.String()));
    for (;;) {
      // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE; EINTR retries the send.
      ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) return base::ok();
      if (errno == EINTR) continue;
      return base::fail(Error::from_errno(errno, "sendto"));
    }
  }

  Result<std::pair<std::size_t, netip::AddrPort>> recv_from(std::span<uint8_t> buf) override {
    for (;;) {
      // This check runs on every turn of the loop, so a close() that woke poll ends the wait here.
      if (closed_.load()) return base::fail(base::ErrNetClosed());
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        auto from = netip::AddrPort::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        // IPv4-mapped source addresses become plain IPv4, so they compare equal to an IPv4 gateway
        // address.
        from = netip::AddrPort(from.addr().unmap(), from.port());
        return std::pair<std::size_t, netip::AddrPort>(static_cast<std::size_t>(n), from);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(Error::from_errno(errno, "recvfrom"));

      int timeout_ms = -1;
      time_point deadline;
      {
        std::lock_guard lock(mu_);
        deadline = deadline_;
      }
      // A zero deadline means waiting without limit (timeout -1). Otherwise 1.2 ms left gives a 2
      // ms poll, and when poll times out, the next turn finds the deadline passed and returns
      // ErrTimeout.
      if (deadline != time_point{}) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return base::fail(base::ErrTimeout());
        // Round up so that a wake-up never comes before the deadline.
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
      int rc = ::poll(fds, 2, timeout_ms);
      if (rc < 0 && errno != EINTR) return base::fail(Error::from_errno(errno, "poll"));
    }
  }

  void set_read_deadline(time_point t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }

  void close() override {
    // exchange makes close idempotent. Only the first call writes to the eventfd, whose counter
    // then stays nonzero and keeps waking poll.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wakefd_, &one, sizeof one);
  }

 private:
  const int fd_;
  const int wakefd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  time_point deadline_{};
};

}  // namespace

Result<std::unique_ptr<PacketSocket>> listenPacket(const Context& ctx, std::string_view network,
                                                   std::string_view address) {
  if (ctx.done()) return base::fail(ctx.err());
  // Only "udp4" is accepted.
  if (network != "udp4") return base::fail(base::errorf("listen %s: unsupported network", network));
  // "host:port", host empty for every local address.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::fail(base::errorf("listen %s: missing port", address));
  // The last colon splits host from port. For ":0" the host is empty, which leaves sin_addr zero
  // (any local address), and port 0 lets the kernel pick a free port.
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  uint16_t port = 0;
  // Since the whole text must be consumed, from_chars rejects an out-of-range port such as 70000
  // and trailing text such as "12a".
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) {
    return base::fail(base::errorf("listen %s: invalid port", address));
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (!host.empty() && ::inet_pton(AF_INET, std::string(host).c_str(), &sin.sin_addr) != 1) {
    return base::fail(base::errorf("listen %s: invalid address", address));
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(Error::from_errno(errno, "socket"));
  // The socket policy hook sees the descriptor before bind, and a failure there closes the
  // descriptor.
  if (auto st = interfaces::controlC(network, address, fd); !st) {
    ::close(fd);
    return base::fail(st.error());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return base::fail(Error::from_errno(e, "bind"));
  }
  int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    int e = errno;
    ::close(fd);
    return base::fail(Error::from_errno(e, "eventfd"));
  }
  return std::unique_ptr<PacketSocket>(std::make_unique<UdpSocket>(fd, wakefd));
}

ContextCloser::ContextCloser(const Context& ctx, PacketSocket& sock) {
  // The callback holds a reference to sock, so the socket must outlive the registration kept in
  // reg_.
  reg_ = ctx.on_done([&sock] { sock.close(); });
}

}  // namespace zenmar::portmapper
