#include "api/testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zenmar::api::testing {

namespace {

// Reads and writes over a plain socket or a TLS session.
struct Stream {
  int fd;
  SSL* ssl;
  // Returns a byte count, or zero or less once the peer has closed or the read failed; callers
  // treat both as the end of input.
  long read(char* buf, size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // Loops because send or SSL_write may take only part of the data. MSG_NOSIGNAL keeps a vanished
  // peer from raising SIGPIPE on a plain socket. Returns false at the first write that moves
  // nothing.
  bool write_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      long n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                   : ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

// Strips trailing spaces and carriage returns but only leading spaces, so ' text/plain\r' becomes
// 'text/plain'.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Reads until the blank line that ends the headers, then splits the request line at its first and
// last space. For 'POST /x HTTP/1.1', sp1 is 4 and sp2 is 7, so the target is '/x'. A request line
// with fewer than two spaces, or a connection that ends early, gives no request. Bytes read past
// the headers begin the body.
std::optional<RecordedRequest> read_request(Stream& stream) {
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = stream.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  RecordedRequest request;
  const std::string head = data.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Header lines start after the request line; a head that has no CRLF has no headers.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    // Lines without a colon are skipped. A repeated name keeps its last value, and the map
    // compares names without regard to case.
    if (colon != std::string::npos) request.headers[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    pos = end + 2;
  }
  size_t length = 0;
  if (auto it = request.headers.find("Content-Length"); it != request.headers.end()) {
    // A missing or non-numeric Content-Length counts as zero, so the body is only what arrived
    // together with the headers.
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    long n = stream.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    request.body.append(buf, static_cast<size_t>(n));
  }
  return request;
}

}  // namespace

TestServer::TestServer(Handler handler, std::optional<TLSFiles> tls) : handler_(std::move(handler)) {
  // OpenSSL writes with plain write(): a client that hangs up (e.g. after
  // refusing our certificate) would otherwise kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Throws std::runtime_error when the certificate, the key or the listening socket below cannot
  // be set up.
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load certificate or key");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // The destructor writes to this eventfd to end the acceptor's blocking poll.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters. stopping_ is set before any wake-up, so both the acceptor and the Hang predicate
// see it. The acceptor is joined before the workers, so workers_ no longer grows while it is
// walked.
TestServer::~TestServer() {
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // unblocks readers
  }
  stop_cv_.notify_all();
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestServer::url(const std::string& path) const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy taken under the lock; requests recorded afterwards do not change it.
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stopping_) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted at accept, before any handshake or read, so connections whose TLS handshake is
    // refused are counted too.
    ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves exactly one request, then closes the connection.
void TestServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
      // Empties this thread's OpenSSL error queue after the failed handshake.
      ERR_clear_error();
      ready = false;
    }
  }
  if (ready) {
    Stream stream{fd, ssl};
    if (auto request = read_request(stream)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      const Reply reply = handler_(*request);
      // Hang keeps the worker here until the destructor sets stopping_ and notifies. Close matches
      // neither branch, so the socket is closed without a byte written.
      if (reply.mode == Reply::Mode::Hang) {
        std::unique_lock lock(mutex_);
        stop_cv_.wait(lock, [this] { return stopping_.load(); });
      } else if (reply.mode == Reply::Mode::Answer) {
        // The reason phrase is always 'Status' and the type always JSON. Content-Length and
        // 'Connection: close' tell the client where the answer ends.
        std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n" +
                             "Content-Type: application/json\r\n" +
                             "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                             "Connection: close\r\n\r\n" + reply.body;
        stream.write_all(answer);
      }
    }
    if (ssl) SSL_shutdown(ssl);
  }
  if (ssl) SSL_free(ssl);
  std::lock_guard lock(mutex_);
  // Removal and close both happen under the lock, so the destructor's shutdown loop sees only
  // descriptors that are still open.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace zenmar::api::testing
