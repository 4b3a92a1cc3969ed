#include "wg/uapi_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/format.h"

namespace zenmar::wg {
namespace {

std::string errno_line(const Status& st) {
  if (st) return "errno=0\n\n";
  if (is(st.error(), std::errc::address_in_use)) return base::sprintf("errno=%d\n\n", -EADDRINUSE);
  return base::sprintf("errno=%d\n\n", -EINVAL);
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string uapi_socket_path(std::string_view ifname, std::string_view directory) {
  return base::sprintf("%s/%s.sock", directory, ifname);
}

Result<std::unique_ptr<UapiServer>> UapiServer::Listen(std::string path, UapiHandlers handlers) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return base::fail(errorf("socket path too long: %q", path));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return base::fail(Error::from_errno(errno, base::sprintf("mkdir %s", dir)));
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(Error::from_errno(errno, "socket"));
  // A socket file left by a process that is gone is replaced; one that
  // still answers belongs to a running interface.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::close(fd);
    return base::fail(errorf("%s: address already in use", path));
  }
  ::close(fd);
  unlink(path.c_str());
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(Error::from_errno(errno, "socket"));
  // The socket file takes the mode of the socket's inode (less the umask)
  // when bind creates it, so it never exists with more than 0600 and the
  // process-wide umask, which other threads use, stays untouched.
  if (fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(Error::from_errno(e, "fchmod socket"));
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(Error::from_errno(e, base::sprintf("bind %s", path)));
  }
  if (listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    unlink(path.c_str());
    return base::fail(Error::from_errno(e, "listen"));
  }
  return std::unique_ptr<UapiServer>(new UapiServer(std::move(path), fd, std::move(handlers)));
}

UapiServer::UapiServer(std::string path, int fd, UapiHandlers handlers)
    : path_(std::move(path)), fd_(fd), handlers_(std::move(handlers)) {
  accept_task_ = base::go([this] { accept_loop(); });
}

UapiServer::~UapiServer() { Close(); }

void UapiServer::Close() {
  std::list<Client> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    wake_.notify_all();          // and the pause after running out of descriptors
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
  }
  accept_task_.join();
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    c.task.join();
    ::close(c.fd);
  }
  ::close(fd_);
  unlink(path_.c_str());
}

void UapiServer::accept_loop() {
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::unique_lock lock(mu_);
    if (closed_) {
      if (c >= 0) ::close(c);
      return;
    }
    // Connections that ended are reaped here.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->task.join();
        ::close(it->fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (c < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // The waiting connection stays queued, so accept() would fail again
        // at once: pause until descriptors may have been freed (or Close).
        wake_.wait_for(lock, kAcceptRetryPause, [this] { return closed_; });
        continue;
      }
      return;
    }
    auto& conn = conns_.emplace_back();
    conn.fd = c;
    Client* self = &conn;
    conn.task = base::go([this, self] {
      serve(self->fd);
      // The client sees the end at once; the descriptor is closed when reaped.
      ::shutdown(self->fd, SHUT_RDWR);
      std::lock_guard l(mu_);
      self->done = true;
    });
  }
}

void UapiServer::serve(int fd) {
  UapiSession session(handlers_);
  char buf[4096];
  std::string answers;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    answers.clear();
    bool more = session.feed(std::string_view(buf, static_cast<std::size_t>(n)), &answers);
    if (!write_all(fd, answers) || !more) return;
  }
}

bool UapiSession::feed(std::string_view bytes, std::string* out) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return partial_.size() <= kUapiMaxLine;
    }
    bool more;
    if (partial_.empty()) {
      more = line(bytes.substr(0, nl), out);
    } else {
      partial_.append(bytes.substr(0, nl));
      more = partial_.size() <= kUapiMaxLine && line(partial_, out);
      partial_.clear();
    }
    if (!more) return false;
    bytes.remove_prefix(nl + 1);
  }
  return true;
}

bool UapiSession::line(std::string_view l, std::string* out) {
  switch (state_) {
    case State::Idle:
      if (l == "get=1") {
        state_ = State::Get;
        return true;
      }
      if (l == "set=1") {
        state_ = State::Set;
        body_.clear();
        return true;
      }
      return false;  // an unknown operation gets no answer
    case State::Get:
      // The request ends with an empty line.
      if (!l.empty()) return true;
      state_ = State::Idle;
      if (handlers_.get) out->append(handlers_.get());
      out->append("errno=0\n\n");
      return true;
    case State::Set:
      if (!l.empty()) {
        body_.append(l).push_back('\n');
        return body_.size() <= kUapiMaxRequest;
      }
      state_ = State::Idle;
      out->append(errno_line(handlers_.set ? handlers_.set(body_) : Status(base::fail(Error("read-only")))));
      body_.clear();
      return true;
  }
  return false;
}

}  // namespace zenmar::wg
