#include "netlink/socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/format.h"

namespace zenmar::netlink {

namespace {
// A kernel dump message never exceeds 32 KiB (the kernel's own dump buffer
// limit); twice that leaves room for anything an older or newer kernel may
// batch into one datagram.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// The kernel answers within microseconds; this only bounds a wait for an
// answer that will never come.
constexpr int kAnswerTimeoutSeconds = 10;
}  // namespace

Socket::Socket(int fd) : fd_(fd), buf_(kReceiveBuffer) {
  // A start that differs per connection keeps answers to an abandoned
  // exchange of another connection from ever matching.
  seq_ = static_cast<uint32_t>(::time(nullptr)) | 1;
  timeval tv{kAnswerTimeoutSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<Socket> Socket::open(int protocol) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fail(Error::from_errno(errno, "netlink socket"));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "netlink bind"));
  }
  return Socket(fd);
}

Socket Socket::adopt(int fd) { return Socket(fd); }

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), seq_(other.seq_), buf_(std::move(other.buf_)) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    seq_ = other.seq_;
    buf_ = std::move(other.buf_);
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Socket::set_strict_check(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &v, sizeof v) < 0)
    return fail(Error::from_errno(errno, "netlink strict check"));
  return ok();
}

Status Socket::receive(std::size_t& len) {
  for (;;) {
    sockaddr_storage from{};
    iovec iov{buf_.data(), buf_.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &mh, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return fail(errorf("netlink: no answer within %d seconds", kAnswerTimeoutSeconds));
      return fail(Error::from_errno(errno, "netlink receive"));
    }
    if (mh.msg_flags & MSG_TRUNC) return fail(Error("netlink: answer larger than the receive buffer"));
    // Only the kernel (port 0) may answer on a netlink socket; a message from
    // another process is dropped.
    if (from.ss_family == AF_NETLINK && reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid != 0) continue;
    len = static_cast<std::size_t>(n);
    return ok();
  }
}

Status Socket::execute(const MessageBuilder& request, const Callback& on_message) {
  if (fd_ < 0) return fail(Error::from_errno(EBADF, "netlink: connection closed"));
  if (!request.ok()) return fail(Error("netlink: request too large for its length fields"));
  uint32_t seq = seq_++;
  if (seq_ == 0) seq_ = 1;
  auto bytes = MessageBuilder(request).finish(seq);
  for (;;) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), 0);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return fail(Error::from_errno(errno, "netlink send"));
  }

  const bool dump = (request.flags() & NLM_F_DUMP) == NLM_F_DUMP;
  const bool ack = (request.flags() & NLM_F_ACK) != 0;
  Status failed = ok();
  for (;;) {
    std::size_t len = 0;
    if (auto st = receive(len); !st) return st;
    MessageReader reader(std::span<const uint8_t>(buf_.data(), len));
    Message m;
    while (reader.next(m)) {
      if (m.seq != seq) continue;  // left over from an abandoned exchange
      if (m.type == NLMSG_NOOP) continue;
      if (m.type == NLMSG_ERROR) {
        auto code = error_code(m);
        if (!code) return fail(Error("netlink: short error message"));
        if (*code != 0) return fail(Error::from_errno(*code));
        return failed;  // the acknowledgement ends every kind of exchange
      }
      if (m.type == NLMSG_DONE) {
        // A dump that failed midway carries the error in its DONE message.
        if (auto code = error_code(m); code && *code != 0) return fail(Error::from_errno(*code));
        if (m.flags & NLM_F_DUMP_INTR) return fail(Error("netlink: dump interrupted by a concurrent change"));
        if (!ack || dump) return failed;
        continue;
      }
      if (failed && on_message) {
        // After a callback failed the rest of the answer is read but not
        // handed out, so the socket is left clean.
        if (auto st = on_message(m); !st) failed = st;
      }
      if (!dump && !ack && !(m.flags & NLM_F_MULTI)) return failed;
    }
    if (!reader.ok()) return fail(Error("netlink: malformed answer"));
  }
}

}  // namespace zenmar::netlink
