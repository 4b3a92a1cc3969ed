/*
 * Serves the relay node's admin socket, a Unix stream socket on which each connection carries one
 * request line and gets one answer line. Listen checks for a running node on the path, replaces
 * any stale socket file and builds the server; its constructor starts a task running loop, which
 * accepts clients one at a time and hands each to one. one reads the line, passes it to
 * AdminAnswer and sends the result back. AdminAnswer splits the line into words and turns them
 * into calls on the Hub (Devices, Command, OpenPipe), returning "ok ..." or "error ..." text. The
 * destructor cancels ctx_ to stop the loop, joins the task and removes the socket file.
 */
#include "admin.h"

#include <charconv>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "log.h"

namespace zenmar::lab {

namespace {

// An admin request is one short line; a client that sends nothing is
// dropped after this long.
constexpr int kAdminReadTimeoutMs = 5000;
// Most bytes read before the request is answered; a longer request is cut off at this size and
// answered as it stands.
constexpr std::size_t kMaxAdminLine = 8192;

// Splits on runs of spaces, tabs and carriage returns and drops empty words, e.g. "  pipe 7\tx\r"
// gives "pipe", "7", "x". The views point into `line`, so they are valid only while its storage
// lives.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t\r");
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

// The whole text must be decimal digits: "12a", "-3", "" and "0" are all refused, so a device id
// is never zero.
Result<uint64_t> parse_id(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v == 0) {
    return base::fail(errorf("bad device id %q", text));
  }
  return v;
}

}  // namespace

// "[::1]:80" gives ("::1", 80) and "host:8080" gives ("host", 8080). Port 0 is accepted, and an
// empty host or port is refused.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The closing bracket must be followed directly by ':' and at least one more character, so
    // "[::1]" and "[::1]x" are refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return base::fail(errorf("bad address %q", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so an unbracketed "::1:80" still yields host "::1" and port 80.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::fail(errorf("bad address %q (want HOST:PORT)", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || p != port.data() + port.size() || v > 65535 || host.empty()) {
    return base::fail(errorf("bad address %q", text));
  }
  return std::make_pair(std::string(host), static_cast<uint16_t>(v));
}

std::string AdminAnswer(Hub& hub, uint64_t node_id, std::string_view line) {
  auto f = fields(line);
  if (f.empty()) return "error empty request";
  const std::string_view verb = f[0];
  if (verb == "status" && f.size() == 1) {
    nlohmann::ordered_json j;
    j["node_id"] = node_id;
    j["devices"] = nlohmann::ordered_json::array();
    for (const auto& d : hub.Devices()) {
      j["devices"].push_back({{"id", d.id},
                              {"subnet", d.subnet},
                              {"session", d.session},
                              {"remote", d.remote},
                              {"version", d.version},
                              {"command", d.command},
                              {"relay", d.relay}});
    }
    return "ok " + j.dump();
  }
  // The verb itself becomes the command name sent to the device, with empty data; the device's
  // answer comes back as "r DATA" or "e TEXT" after "ok".
  if ((verb == "close" || verb == "renew") && f.size() == 2) {
    auto id = parse_id(f[1]);
    if (!id) return "error " + id.error().text();
    auto r = hub.Command(*id, verb, "");
    if (!r) return "error " + r.error().text();
    return "ok " + *r;
  }
  if (verb == "pipe" && f.size() >= 4) {
    auto id = parse_id(f[1]);
    if (!id) return "error " + id.error().text();
    auto hp = SplitHostPort(f[2]);
    if (!hp) return "error " + hp.error().text();
    auto dst = define::URL::parse(f[3]);
    if (!dst || dst->empty()) return base::sprintf("error bad destination URL %q", f[3]);
    define::URL src;
    if (f.size() >= 5 && f[4] != "-") {
      auto s = define::URL::parse(f[4]);
      if (!s) return base::sprintf("error bad source URL %q", f[4]);
      src = *s;
    }
    define::Options options;
    for (std::size_t i = 5; i < f.size(); ++i) {
      const auto eq = f[i].find('=');
      // An empty key ("=x") or a word without '=' is refused; an empty value ("k=") is accepted.
      if (eq == 0 || eq == std::string_view::npos) return base::sprintf("error bad option %q (want KEY=VALUE)", f[i]);
      options.Set(std::string(f[i].substr(0, eq)), std::string(f[i].substr(eq + 1)));
    }
    auto r = hub.OpenPipe(*id, *dst, src, options, hp->first, hp->second);
    if (!r) return "error " + r.error().text();
    return "ok " + *r;
  }
  return base::sprintf("error unknown request %q", line);
}

Result<std::unique_ptr<AdminServer>> AdminServer::Listen(const std::string& path, Hub& hub, uint64_t node_id) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return base::fail(errorf("admin socket path too long: %s", path));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(Error::from_errno(errno, "admin socket"));
  // A socket file that still answers belongs to a running node: two nodes
  // on one lab directory would overwrite each other's files.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::close(fd);
    return base::fail(errorf("another relay node is running (%s answers)", path));
  }
  ::close(fd);
  // A fresh socket is used for bind, because the probe socket has already been through a connect
  // attempt.
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(Error::from_errno(errno, "admin socket"));
  ::unlink(path.c_str());
  // With this umask, bind creates the socket file with mode 0600. The old mask is restored right
  // after, because umask affects the whole process.
  const mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    // errno is saved first, because close may overwrite it.
    int e = errno;
    ::close(fd);
    return base::fail(errorf("admin socket %s: %w", path, Error::from_errno(e)));
  }
  return std::unique_ptr<AdminServer>(new AdminServer(fd, path, hub, node_id));
}

AdminServer::AdminServer(int fd, std::string path, Hub& hub, uint64_t node_id)
    : fd_(fd), path_(std::move(path)), hub_(hub), node_id_(node_id) {
  // The task starts only after every member is set, since loop reads fd_, hub_ and ctx_.
  task_ = base::go([this] { loop(); });
}

AdminServer::~AdminServer() {
  // Cancelling wakes loop's poll through ctx_'s wake fd. The join comes before close and unlink,
  // so loop never uses a closed descriptor.
  ctx_.cancel();
  if (task_.joinable()) task_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void AdminServer::loop() {
  while (!ctx_.done()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx_.wake_fd(), POLLIN, 0}};
    // Blocks with no timeout until a client connects or ctx_ is cancelled. Any poll error other
    // than EINTR ends the loop for good.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake-up that came only from ctx_ goes back to the while test, which then exits.
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Requests are served one at a time: the admin is one person or one
    // test, and the longest request (a command) is bounded by its timeout.
    one(c);
    ::close(c);
  }
}

void AdminServer::one(int fd) {
  std::string line;
  char buf[512];
  while (line.find('\n') == std::string::npos && line.size() < kMaxAdminLine) {
    pollfd pfd{fd, POLLIN, 0};
    // A client that stays silent for kAdminReadTimeoutMs gets no answer at all. End of file or a
    // read error instead stops reading and answers what has arrived.
    if (::poll(&pfd, 1, kAdminReadTimeoutMs) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Only the first line counts: anything after its line feed is ignored. With no line feed at all,
  // the whole text is taken.
  line = line.substr(0, line.find('\n'));
  std::string answer = AdminAnswer(hub_, node_id_, line) + "\n";
  // The answer is logged without its trailing line feed, and the request with passwords removed.
  Log("admin: %s -> %s", WithoutPasswords(line), answer.substr(0, answer.size() - 1));
  std::string_view rest = answer;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a client that has already gone away produce an error here instead of
    // SIGPIPE ending the node.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zenmar::lab
