/*
 * Wraps a non-blocking UDP descriptor so that reads and writes block in poll() until data moves,
 * the socket is closed, a deadline passes or the caller's context ends. Each receive or send runs
 * a loop: it checks closure, context and deadline, tries the non-blocking call, and on EAGAIN
 * waits in wait_fd. That wait watches the socket, a per-direction eventfd and the context's wake
 * descriptor. Close() and the deadline setters write to those eventfds, so a blocked poll returns
 * and the loop re-reads the shared atomics. Address formatting, host:port splitting and a
 * resolver-based dial complete the file.
 */
#include "wrapper/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/errc.h"
#include "base/format.h"

namespace zenmar::wrapper {

namespace {

using time_point = UdpSocket::time_point;

// Deadlines live in atomics as raw tick counts of the clock's duration; these two convert both
// ways without rescaling.
int64_t to_ns(time_point t) { return t.time_since_epoch().count(); }
time_point from_ns(int64_t ns) { return time_point(time_point::duration(ns)); }

// Adds one to the eventfd counter, which wakes any poll() on it; only EINTR is retried, and other
// failures are ignored.
void kick(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Reading an eventfd resets its counter to zero, so the next poll() blocks again until a new kick.
void drain(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Callers act only on timeout; ready, retry and cancelled all send them back to the top of their
// loop, where closure, context and deadline are checked again.
enum class Wait { ready, retry, timeout, cancelled };

// Waits for `events` on fd, a kick (close, new deadline), the context or the
// deadline.
Wait wait_fd(int fd, short events, int kick_fd, const Context& ctx, time_point deadline) {
  // -1 makes poll() wait with no limit when there is no deadline.
  int timeout_ms = -1;
  if (deadline != base::Conn::kNoDeadline) {
    auto left = deadline - Context::Clock::now();
    if (left <= time_point::duration::zero()) return Wait::timeout;
    // Rounded up: waking a little late is fine, early would spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap keeps the value within int; a longer wait ends as retry and the caller polls again.
    // A deadline 1.2 ms away gives a 2 ms timeout.
    timeout_ms = ms > 3'600'000 ? 3'600'000 : static_cast<int>(ms);
  }
  // The slot order sets the priority below: a context wake beats a kick, and a kick beats
  // readiness of the socket.
  pollfd fds[3] = {{fd, events, 0}, {kick_fd, POLLIN, 0}, {ctx.wake_fd(), POLLIN, 0}};
  int rc = ::poll(fds, 3, timeout_ms);
  // A failed poll (EINTR, for example) counts as retry, so the caller re-checks its state.
  if (rc < 0) return Wait::retry;
  if (fds[2].revents) return Wait::cancelled;
  if (fds[1].revents) {
    // The kick is consumed here, so one Close() or deadline change wakes one poll; the caller then
    // sees the new state through the atomics.
    drain(kick_fd);
    return Wait::retry;
  }
  if (fds[0].revents) return Wait::ready;
  return Wait::retry;
}

// IPv4 becomes "a.b.c.d:port", IPv6 is bracketed, and any other family gives "".
std::string format(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return base::sprintf("%s:%d", host, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return base::sprintf("[%s]:%d", host, ntohs(in6.sin6_port));
  }
  return "";
}

// Serves both LocalAddr and RemoteAddr; a failing call, such as getpeername on an unconnected
// socket, yields "".
std::string sock_name(int fd, bool peer) {
  SockAddr a;
  a.len = sizeof a.ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len);
  return rc == 0 ? format(a.ss) : "";
}

}  // namespace

std::string SockAddr::String() const { return empty() ? "" : format(ss); }

// Owns fd in every outcome: on failure it is closed along with whichever eventfd was created.
Result<std::unique_ptr<UdpSocket>> UdpSocket::Adopt(int fd) {
  int rk = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int wk = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (rk < 0 || wk < 0) {
    // errno is saved before the close() calls, which may overwrite it.
    int err = errno;
    ::close(fd);
    if (rk >= 0) ::close(rk);
    if (wk >= 0) ::close(wk);
    return base::fail(Error::from_errno(err, "eventfd"));
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // Connectedness is asked of the kernel once; WriteTo relies on it to refuse explicit
  // destinations.
  const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, rk, wk, connected));
}

UdpSocket::~UdpSocket() {
  ::close(fd_);
  ::close(read_kick_);
  ::close(write_kick_);
}

Result<std::size_t> UdpSocket::ReadFrom(const Context& ctx, std::span<uint8_t> buf, SockAddr* from) {
  // The lock is held across waits, so concurrent readers queue up; writers use their own mutex and
  // are not held back.
  std::lock_guard serial(read_mu_);
  for (;;) {
    if (closed_.load()) return base::fail(base::ErrNetClosed());
    if (ctx.done()) return base::fail(ctx.err());
    // Reloaded on every pass, so a SetReadDeadline made during a wait takes effect after its kick.
    auto deadline = from_ns(read_deadline_.load());
    if (deadline != base::Conn::kNoDeadline && Context::Clock::now() >= deadline)
      return base::fail(base::ErrTimeout());
    SockAddr src;
    src.len = sizeof src.ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src.ss), &src.len);
    if (n >= 0) {
      if (from) *from = src;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // A failure that races Close() is reported as closed rather than as the raw errno.
    if (closed_.load()) return base::fail(base::ErrNetClosed());
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(Error::from_errno(errno, "read"));
    if (wait_fd(fd_, POLLIN, read_kick_, ctx, deadline) == Wait::timeout) return base::fail(base::ErrTimeout());
  }
}

Status UdpSocket::Write(const Context& ctx, std::span<const uint8_t> data) { return send(ctx, data, nullptr); }

Status UdpSocket::WriteTo(const Context& ctx, std::span<const uint8_t> data, const SockAddr& to) {
  if (connected_) return base::fail(Error::from_errno(EISCONN, "write to " + to.String()));
  return send(ctx, data, &to);
}

// Shared by Write (to is null, so the connected peer is used) and WriteTo; it mirrors ReadFrom's
// loop with POLLOUT and the write kick.
Status UdpSocket::send(const Context& ctx, std::span<const uint8_t> data, const SockAddr* to) {
  std::lock_guard serial(write_mu_);
  for (;;) {
    if (closed_.load()) return base::fail(base::ErrNetClosed());
    if (ctx.done()) return base::fail(ctx.err());
    auto deadline = from_ns(write_deadline_.load());
    if (deadline != base::Conn::kNoDeadline && Context::Clock::now() >= deadline)
      return base::fail(base::ErrTimeout());
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    ssize_t n = to ? ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to->ss), to->len)
                   : ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return base::ok();
    if (errno == EINTR) continue;
    if (closed_.load()) return base::fail(base::ErrNetClosed());
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(Error::from_errno(errno, "write"));
    if (wait_fd(fd_, POLLOUT, write_kick_, ctx, deadline) == Wait::timeout) return base::fail(base::ErrTimeout());
  }
}

Status UdpSocket::Close() {
  // exchange lets only the first call kick; later calls return ok at once.
  if (closed_.exchange(true)) return base::ok();
  kick(read_kick_);
  kick(write_kick_);
  return base::ok();
}

void UdpSocket::SetReadDeadline(time_point t) {
  read_deadline_.store(to_ns(t));
  // The kick makes a blocked reader leave poll and recompute its timeout from the new value.
  kick(read_kick_);
}

void UdpSocket::SetWriteDeadline(time_point t) {
  write_deadline_.store(to_ns(t));
  kick(write_kick_);
}

std::string UdpSocket::LocalAddr() const { return sock_name(fd_, false); }
std::string UdpSocket::RemoteAddr() const { return sock_name(fd_, true); }

// "[::1]:53" gives "::1" and "53"; "[::1]" fails for a missing port; "a:b:c" fails for too many
// colons; "host:" gives an empty port.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport) {
  auto missing = [&] { return base::fail(base::errorf("address %s: missing port in address", hostport)); };
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return base::fail(base::errorf("address %s: missing ']' in address", hostport));
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') return missing();
    return std::pair{hostport.substr(1, close - 1), hostport.substr(close + 2)};
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return missing();
  if (hostport.find(':') != colon) return base::fail(base::errorf("address %s: too many colons in address", hostport));
  return std::pair{hostport.substr(0, colon), hostport.substr(colon + 1)};
}

Result<std::unique_ptr<UdpSocket>> DialUDP(const std::string& hostport) {
  auto parts = SplitHostPort(hostport);
  if (!parts) return base::fail(parts.error());
  const auto& [host, port] = *parts;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  // An empty host passes null; without AI_PASSIVE, getaddrinfo then answers with a loopback
  // address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return base::fail(base::errorf("lookup %s: %s", hostport, gai_strerror(rc)));
  // Frees the lookup list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  // Only the first entry of the answer is tried.
  int fd = ::socket(list->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return base::fail(Error::from_errno(errno, "socket"));
  if (::connect(fd, list->ai_addr, list->ai_addrlen) < 0) {
    int err = errno;
    ::close(fd);
    SockAddr to;
    std::memcpy(&to.ss, list->ai_addr, list->ai_addrlen);
    to.len = list->ai_addrlen;
    return base::fail(Error::from_errno(err, "dial udp " + to.String()));
  }
  return UdpSocket::Adopt(fd);
}

}  // namespace zenmar::wrapper
