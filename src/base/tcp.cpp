// TCP streams and listeners on non-blocking sockets. Every blocking step is
// a poll() on the socket, a per-direction "kick" eventfd (close and
// deadline changes) and the caller's context wake fd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/conn.h"
#include "base/format.h"

namespace zenmar::base {

namespace {

using time_point = Conn::time_point;

std::string format_address(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return sprintf("%s:%d", host, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return sprintf("[%s]:%d", host, ntohs(in6.sin6_port));
  }
  return "unknown";
}

// Queries the socket's own name or its peer's name. A failed query yields "unknown" rather than an
// error, so building a TcpConn cannot fail on it.
std::string sock_name(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? format_address(ss) : "unknown";
}

// A colon can only come from an IPv6 literal, so ("::1", 22) becomes "[::1]:22", while
// ("example.org", 22) stays "example.org:22".
std::string host_port(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return sprintf("[%s]:%d", host, port);
  return sprintf("%s:%d", host, port);
}

// Deadlines are held as nanosecond counts so they fit in atomics that another thread can change
// while a read or write is blocked.
int64_t to_ns(time_point t) { return t.time_since_epoch().count(); }
time_point from_ns(int64_t ns) { return time_point(time_point::duration(ns)); }

// Each write adds one to the eventfd counter, which wakes any poll() watching it for POLLIN.
void kick(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// A single read resets the eventfd counter to zero, so a kick that has already been handled does
// not wake the next poll().
void drain(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Only timeout ends an operation directly; for any other result the caller loops and checks
// closed, context and deadline again itself.
enum class Wait { ready, retry, timeout, cancelled };

// Waits for `events` on fd, a kick, the context, or the deadline (zero: none).
Wait wait_fd(int fd, short events, int kick_fd, const Context& ctx, time_point deadline) {
  // The deadline is turned into a poll timeout of whole milliseconds, capped at one hour so it
  // fits in an int. Deadlines further away simply come back as retry and are recomputed.
  int timeout_ms = -1;
  if (deadline != Conn::kNoDeadline) {
    auto left = deadline - Context::Clock::now();
    if (left <= time_point::duration::zero()) return Wait::timeout;
    // Rounded up: waking a little late is fine, early would spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timeout_ms = ms > 3'600'000 ? 3'600'000 : static_cast<int>(ms);
  }
  pollfd fds[3] = {{fd, events, 0}, {kick_fd, POLLIN, 0}, {ctx.wake_fd(), POLLIN, 0}};
  int rc = ::poll(fds, 3, timeout_ms);
  if (rc < 0) return Wait::retry;  // EINTR
  // The context is checked first, so a cancellation is reported even when the socket is also ready
  // at the same moment.
  if (fds[2].revents) return Wait::cancelled;
  if (fds[1].revents) {
    drain(kick_fd);
    return Wait::retry;  // closed or new deadline: the caller looks again
  }
  if (fds[0].revents) return Wait::ready;
  return Wait::retry;  // poll's timeout: the caller checks the deadline
}

int new_eventfd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Every blocking operation loops over a nonblocking syscall and wait_fd. Close and deadline
// changes only set state and kick, and the woken loop acts on them. Reads and writes run under
// separate mutexes, so one reader and one writer can block at the same time.
class TcpConn final : public Conn {
 public:
  TcpConn(int fd, int read_kick, int write_kick)
      : fd_(fd), read_kick_(read_kick), write_kick_(write_kick),
        local_(sock_name(fd, false)), remote_(sock_name(fd, true)) {}

  ~TcpConn() override {
    // The descriptor is released only here, when no operation can be using
    // it: closing it earlier would let another socket reuse the number
    // under a blocked poll().
    ::close(fd_);
    ::close(read_kick_);
    ::close(write_kick_);
  }

  Result<std::size_t> read(const Context& ctx, std::span<uint8_t> buf) override {
    // An empty buffer returns 0 without touching the socket; otherwise recv returning 0 is
    // reported as EOF.
    if (buf.empty()) return 0;
    std::lock_guard serial(read_mu_);
    for (;;) {
      if (closed_.load()) return fail(ErrNetClosed());
      if (ctx.done()) return fail(ctx.err());
      auto deadline = from_ns(read_deadline_.load());
      if (deadline != kNoDeadline && Context::Clock::now() >= deadline) return fail(ErrTimeout());
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      // After close() has shut down the socket, recv reports end of stream; checking this first
      // reports it as closed rather than EOF.
      if (closed_.load()) return fail(ErrNetClosed());  // our own shutdown() ended it
      if (n == 0) return fail(ErrEOF());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::from_errno(errno, "read"));
      // A cancelled context or a kick makes the loop run again, and the checks at its top turn
      // that into the right error.
      if (wait_fd(fd_, POLLIN, read_kick_, ctx, deadline) == Wait::timeout) return fail(ErrTimeout());
    }
  }

  // Returns ok only after every byte has gone out; a short send just advances `done` and tries
  // again. MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE.
  Status write(const Context& ctx, std::span<const uint8_t> data) override {
    std::lock_guard serial(write_mu_);
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return fail(ErrNetClosed());
      if (ctx.done()) return fail(ctx.err());
      auto deadline = from_ns(write_deadline_.load());
      if (deadline != kNoDeadline && Context::Clock::now() >= deadline) return fail(ErrTimeout());
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (closed_.load()) return fail(ErrNetClosed());
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::from_errno(errno, "write"));
      if (wait_fd(fd_, POLLOUT, write_kick_, ctx, deadline) == Wait::timeout) return fail(ErrTimeout());
    }
    return ok();
  }

  Status close() override {
    // Only the first call does the work; later calls return ok and kick nothing.
    if (closed_.exchange(true)) return ok();
    // Sends FIN now and wakes anything blocked on the socket; the number
    // itself is released by the destructor.
    ::shutdown(fd_, SHUT_RDWR);
    kick(read_kick_);
    kick(write_kick_);
    return ok();
  }

  // Half-closes the connection: the peer sees EOF while reads on this side keep working.
  Status close_write() override {
    if (closed_.load()) return fail(ErrNetClosed());
    if (::shutdown(fd_, SHUT_WR) < 0) return fail(Error::from_errno(errno, "close write"));
    return ok();
  }

  // The kick wakes a read blocked in poll() so that it recomputes its timeout from the new
  // deadline.
  void set_read_deadline(time_point t) override {
    read_deadline_.store(to_ns(t));
    kick(read_kick_);
  }
  void set_write_deadline(time_point t) override {
    write_deadline_.store(to_ns(t));
    kick(write_kick_);
  }

  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }
  int native_handle() const override { return fd_; }

 private:
  const int fd_, read_kick_, write_kick_;
  const std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0}, write_deadline_{0};  // ns since the steady epoch; 0: none
  std::mutex read_mu_, write_mu_;
};

// Wraps a connected socket; takes ownership of fd.
Result<std::unique_ptr<Conn>> make_conn(int fd) {
  int one = 1;
  // Small frames (commands, heartbeats) must not wait for Nagle's delay.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rk = new_eventfd(), wk = new_eventfd();
  if (rk < 0 || wk < 0) {
    int err = errno;
    ::close(fd);
    if (rk >= 0) ::close(rk);
    if (wk >= 0) ::close(wk);
    return fail(Error::from_errno(err, "eventfd"));
  }
  return std::unique_ptr<Conn>(new TcpConn(fd, rk, wk));
}

// The control hook sees the socket before connect, so options it sets apply to the handshake. When
// connect does not finish at once, the socket becoming writable signals the outcome and SO_ERROR
// holds the result.
Result<std::unique_ptr<Conn>> connect_one(const Context& ctx, const addrinfo& ai, std::chrono::milliseconds timeout,
                                          const SocketControl& control) {
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(Error::from_errno(errno, "socket"));
  if (control) {
    if (auto st = control(fd); !st) {
      ::close(fd);
      return fail(st.error());
    }
  }
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return make_conn(fd);
  if (errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, "connect"));
  }
  // A timeout of zero or less means the connect waits with no deadline, bounded only by the
  // context.
  time_point deadline = timeout.count() > 0 ? Context::Clock::now() + timeout : Conn::kNoDeadline;
  for (;;) {
    // No kick fd (-1: poll skips it): nothing else interrupts a connect.
    Wait w = wait_fd(fd, POLLOUT, -1, ctx, deadline);
    // A retry from wait_fd (EINTR or the hourly cap) just polls again.
    if (w == Wait::ready) break;
    if (w == Wait::timeout || w == Wait::cancelled) {
      ::close(fd);
      if (w == Wait::cancelled) return fail(ctx.err());
      return fail(ErrTimeout());
    }
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return fail(Error::from_errno(err, "connect"));
  }
  return make_conn(fd);
}

// Like TcpConn, it wakes a blocked accept through a kick eventfd and releases its descriptors only
// in the destructor.
class TcpListenerImpl final : public TcpListener {
 public:
  TcpListenerImpl(int fd, int kick_fd) : fd_(fd), kick_(kick_fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    address_ = format_address(ss);
    // The listener's port is read back from the socket, so binding to port 0 reports the port the
    // kernel actually chose.
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  ~TcpListenerImpl() override {
    ::close(fd_);
    ::close(kick_);
  }

  Result<std::unique_ptr<Conn>> accept(const Context& ctx) override {
    std::lock_guard serial(accept_mu_);
    for (;;) {
      if (closed_.load()) return fail(ErrNetClosed());
      if (ctx.done()) return fail(ctx.err());
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return make_conn(fd);
      // ECONNABORTED means a client went away before being accepted, so the loop takes the next
      // one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (closed_.load()) return fail(ErrNetClosed());
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::from_errno(errno, "accept"));
      // The wait result is not inspected: the checks at the top of the loop report a close or a
      // cancellation.
      wait_fd(fd_, POLLIN, kick_, ctx, Conn::kNoDeadline);
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);  // stops new connections from queueing
    kick(kick_);
  }

  std::string address() const override { return address_; }
  uint16_t port() const override { return port_; }

 private:
  const int fd_, kick_;
  std::string address_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex accept_mu_;
};

}  // namespace

// Resolves the host, then tries each returned address in turn with the timeout applied per
// address. The first connection that succeeds wins; otherwise the error of the last attempt is
// wrapped with the target.
Result<std::unique_ptr<Conn>> dial_tcp(const Context& ctx, const std::string& host, uint16_t port,
                                       std::chrono::milliseconds timeout, const SocketControl& control) {
  const std::string target = host_port(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return fail(errorf("dial tcp %s: lookup %s: %s", target, host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);

  Error last("no address");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto conn = connect_one(ctx, *ai, timeout, control);
    if (conn) return conn;
    last = conn.error();
    // A cancelled context ends the search; trying the remaining addresses would only fail the same
    // way.
    if (ctx.done()) break;
  }
  return fail(errorf("dial tcp %s: %w", target, last));
}

// Takes only numeric IPv4 or IPv6 literals and does no name lookup, so "localhost" is refused.
Result<std::unique_ptr<TcpListener>> listen_tcp(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in&>(ss).sin_addr) == 1) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    len = sizeof in;
  } else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr) == 1) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    len = sizeof in6;
  } else {
    return fail(errorf("listen tcp %s: not an IP address", host_port(host, port)));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(errorf("listen tcp %s: %w", host_port(host, port), Error::from_errno(errno, "socket")));
  int one = 1;
  // SO_REUSEADDR lets a restarted listener bind even while connections from the previous run are
  // still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPV6_V6ONLY keeps an IPv6 listener from also taking IPv4 connections on the same port.
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // 128: the kernel's usual default ceiling (somaxconn) on small systems.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, 128) < 0) {
    int err = errno;
    ::close(fd);
    return fail(errorf("listen tcp %s: %w", host_port(host, port), Error::from_errno(err)));
  }
  int k = new_eventfd();
  if (k < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, "eventfd"));
  }
  return std::unique_ptr<TcpListener>(new TcpListenerImpl(fd, k));
}

}  // namespace zenmar::base
