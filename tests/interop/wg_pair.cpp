/*
 * Builds a two-namespace WireGuard test rig and the probes the tests run against it. The WgPair
 * constructor makes a scratch directory and two namespaces joined by a veth carrying IPv4 and IPv6
 * addresses. start() then forks each program under `ip netns exec`, waits for its UAPI socket, and
 * sets key, listen port, MTU and tunnel addresses through wg and ip. Every failure goes through
 * fail(), which keeps only the first reason, and the destructor undoes what its flags and fields
 * record. wg_set and wg_show shell out to wg inside a namespace, uapi_get talks to the socket
 * directly, and tcp_echo and ping send traffic through the tunnel.
 */
#include "interop/wg_pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace zenmar::interop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Gives each pair made in this process its own number n, which goes into namespace and interface
// names so that successive pairs do not collide.
std::atomic<int> g_pairs{0};

std::string sock_path(const std::string& ifname) { return "/var/run/wireguard/" + ifname + ".sock"; }

// Polls every 50 ms until the limit passes, then checks once more, so a condition that turns true
// right at the deadline still counts.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Without these timeouts a blocking recv or send could hang the test for good; return values are
// not checked.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
// that would kill the test binary; a zero-byte send also counts as failure.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// stderr is merged into the same text, and all output is read before pclose. Returns -1 when popen
// fails or the shell did not exit normally, for instance when it was killed by a signal.
int sh(const std::string& cmd, std::string* out) {
  std::string full = cmd + " 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (!f) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  int rc = pclose(f);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// EVP_EncodeBlock writes 4 characters per 3 bytes plus a NUL and returns the length without it; a
// 32-byte key, for example, becomes 44 characters ending in one '='.
std::string base64(const key::Raw& k) {
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Checks run in order (root, tools, each program by name or path, TUN device) and the first
// missing one is reported.
std::string missing_prerequisites(const std::string& ours, const std::string& theirs) {
  if (geteuid() != 0) return "needs root (network namespaces, TUN devices)";
  for (const char* tool : {"ip", "wg", "ping"}) {
    if (sh(std::string("command -v ") + tool) != 0) return std::string("needs ") + tool;
  }
  for (const auto& p : {ours, theirs}) {
    if (p.empty()) return "no WireGuard program under test (zenmar-wg not built; set ZENMAR_WG_UNDER_TEST)";
    if (sh("command -v '" + p + "'") != 0) return "not found: " + p;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  return "";
}

int Side::wg_set(const std::string& args, std::string* out) const {
  return sh("ip netns exec " + ns + " wg set " + ifname + " " + args, out);
}

std::string Side::wg_show(const std::string& what) const {
  std::string out;
  // Any nonzero exit yields "", the same text as an empty answer.
  if (sh("ip netns exec " + ns + " wg show " + ifname + " " + what, &out) != 0) return "";
  return out;
}

// The socket is reached by its filesystem path from the test's own namespace, not from inside the
// side's namespace.
std::string Side::uapi_get() const {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = sock_path(ifname);
  // sa was zero-initialised and the copy stops one byte short, so sun_path stays NUL-terminated
  // even if the path is truncated.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  set_timeouts(fd, 5);
  std::string text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      write_all(fd, reinterpret_cast<const uint8_t*>("get=1\n\n"), 7)) {
    char buf[4096];
    // The answer ends with "errno=N" and an empty line.
    while (text.find("errno=") == std::string::npos || text.find("\n\n", text.find("errno=")) == std::string::npos) {
      // A timeout (5 s), an error or the peer closing ends the loop early, and the partial text is
      // returned.
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return text;
}

bool Side::alive() {
  if (pid <= 0) return false;
  int status = 0;
  // WNOHANG reaps the child if it has exited; clearing pid keeps later calls and stop() from
  // signalling or waiting on a pid that may be reused. An error from waitpid still reports alive.
  if (waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

std::string Side::log_text() const {
  // A missing log file gives an empty string.
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

WgPair::WgPair(const std::string& program_a, const std::string& program_b) {
  // fetch_add returns the previous value, so the first pair gets n = 0.
  int n = g_pairs.fetch_add(1);
  std::string id = std::to_string(getpid()) + "-" + std::to_string(n);
  char tmpl[] = "/tmp/zenmar-interop-XXXXXX";
  if (!mkdtemp(tmpl)) {
    fail("mkdtemp failed");
    return;
  }
  dir_ = tmpl;
  auto init = [&](Side& s, const std::string& program, char tag, int host) {
    s.program = program;
    s.ns = "zi-" + id + "-" + tag;
    // At most 15 characters: "zi" + up to 7 digits of pid + tag + counter.
    s.ifname = "zi" + std::to_string(getpid()) + tag + std::to_string(n % 100);
    // For pid 4242 and n = 3, side a gets "zi4242a3" for its interface and "zv4242a3" for its
    // veth.
    s.veth = "zv" + std::to_string(getpid()) + tag + std::to_string(n % 100);
    s.underlay4 = "192.168.201." + std::to_string(host);
    s.underlay6 = "fd01:201::" + std::to_string(host);
    s.tunnel4 = "10.201.0." + std::to_string(host);
    s.tunnel6 = "fd99:201::" + std::to_string(host);
    s.priv = key::Private::New();
    s.log = dir_ + "/" + tag + ".log";
  };
  init(a, program_a, 'a', 1);
  init(b, program_b, 'b', 2);

  // Each flag is set only after its namespace exists, so the destructor deletes only what was
  // made.
  if (sh("ip netns add " + a.ns) != 0) {
    fail("ip netns add " + a.ns + " failed");
    return;
  }
  ns_a_ = true;
  if (sh("ip netns add " + b.ns) != 0) {
    fail("ip netns add " + b.ns + " failed");
    return;
  }
  ns_b_ = true;
  std::string out;
  // The veth is created in a's namespace, and its peer end is placed straight into b's.
  if (sh("ip -n " + a.ns + " link add " + a.veth + " type veth peer name " + b.veth + " netns " + b.ns, &out) != 0) {
    fail("veth: " + out);
    return;
  }
  for (Side* s : {&a, &b}) {
    std::string ipn = "ip -n " + s->ns + " ";
    // nodad skips duplicate address detection, so the IPv6 address is usable at once rather than
    // staying tentative.
    if (sh(ipn + "link set lo up", &out) != 0 || sh(ipn + "link set " + s->veth + " up", &out) != 0 ||
        sh(ipn + "addr add " + s->underlay4 + "/24 dev " + s->veth, &out) != 0 ||
        sh(ipn + "addr add " + s->underlay6 + "/64 dev " + s->veth + " nodad", &out) != 0) {
      fail("underlay of " + s->ns + ": " + out);
      return;
    }
  }
  // If a fails to start, b is never started; ok_ becomes true only when everything succeeded.
  if (!start(a) || !start(b)) return;
  ok_ = true;
}

// Programs are stopped before their namespaces are deleted; deleting a namespace removes its veth
// end and TUN device.
WgPair::~WgPair() {
  stop(a);
  stop(b);
  if (ns_a_) sh("ip netns del " + a.ns);
  if (ns_b_) sh("ip netns del " + b.ns);
  if (!dir_.empty()) sh("rm -rf '" + dir_ + "'");
}

// Returns false so that callers can write `return fail(...)`.
bool WgPair::fail(const std::string& why) {
  ok_ = false;
  if (why_.empty()) why_ = why;
  return false;
}

std::string WgPair::file(const std::string& text) {
  std::string path = dir_ + "/f" + std::to_string(files_++);
  // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
  std::ofstream(path) << text << "\n";
  chmod(path.c_str(), 0600);
  return path;
}

bool WgPair::start(Side& s) {
  ::unlink(sock_path(s.ifname).c_str());
  pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // If the log cannot be opened, the child writes to the test's own stdout and stderr.
    int fd = open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    // `ip netns exec` enters the namespace and execs the program, so the
    // child's pid stays the program's.
    execlp("ip", "ip", "netns", "exec", s.ns.c_str(), s.program.c_str(), "-f", s.ifname.c_str(),
           static_cast<char*>(nullptr));
    // Reached only if exec fails; the exit lets alive() end the wait below early.
    _exit(127);
  }
  s.pid = pid;
  std::string sock = sock_path(s.ifname);
  // Stops waiting as soon as the socket exists or the child has exited, whichever comes first.
  bool up = wait_for(
      [&] {
        struct stat st {};
        return !s.alive() || (stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
      },
      10s);
  if (!up || !s.alive()) return fail(s.program + " did not come up in " + s.ns + ": " + s.log_text());
  std::string out;
  std::string ipn = "ip -n " + s.ns + " ";
  // The private key reaches wg through a file in the scratch directory.
  if (s.wg_set("listen-port 51820 private-key " + file(base64(s.priv.raw())), &out) != 0)
    return fail("wg set on " + s.ifname + ": " + out);
  if (sh(ipn + "link set " + s.ifname + " mtu 1420", &out) != 0 ||
      sh(ipn + "addr add " + s.tunnel4 + "/24 dev " + s.ifname, &out) != 0 ||
      sh(ipn + "addr add " + s.tunnel6 + "/64 dev " + s.ifname + " nodad", &out) != 0 ||
      sh(ipn + "link set " + s.ifname + " up", &out) != 0)
    return fail("tunnel interface " + s.ifname + ": " + out);
  return true;
}

void WgPair::stop(Side& s) {
  // SIGTERM first, with up to 3 s for alive() to reap the child; only then SIGKILL and a blocking
  // wait.
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    if (!wait_for([&] { return !s.alive(); }, 3s)) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, nullptr, 0);
      s.pid = -1;
    }
  }
  // The socket is unlinked even after a clean exit, in case the program left it behind.
  if (!s.ifname.empty()) ::unlink(sock_path(s.ifname).c_str());
}

bool WgPair::add_peer(const Side& from, const Side& to, const std::string& extra) {
  std::string out;
  int rc = from.wg_set("peer " + base64(to.priv.Public().raw()) + " allowed-ips " + to.tunnel4 + "/32," +
                           to.tunnel6 + "/128 " + extra,
                       &out);
  // A failed peer command also marks the whole pair not ok.
  if (rc != 0) fail("wg set peer on " + from.ifname + ": " + out);
  return rc == 0;
}

int socket_in(const std::string& ns, int family, int type) {
  int fd = -1;
  // setns on a thread of its own, so that no other thread of the test
  // changes namespace.
  std::thread t([&] {
    // setns changes only the calling thread's namespace, and the socket keeps the namespace it was
    // made in. fd is written here and read only after join; it stays -1 if the namespace cannot be
    // opened or entered.
    int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) return;
    if (setns(target, CLONE_NEWNET) == 0) fd = socket(family, type | SOCK_CLOEXEC, 0);
    close(target);
  });
  t.join();
  return fd;
}

bool tcp_echo(const Side& client, const Side& server, bool ipv6, size_t bytes, int timeout_s, std::string* why) {
  int family = ipv6 ? AF_INET6 : AF_INET;
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, server.tunnel6.c_str(), &s6->sin6_addr);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    inet_pton(AF_INET, server.tunnel4.c_str(), &s4->sin_addr);
    len = sizeof *s4;
  }
  // ss has port 0, so the kernel picks a free port; getsockname below writes it back into ss, and
  // the client connects there.
  int lfd = socket_in(server.ns, family, SOCK_STREAM);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(lfd, 1) != 0) {
    *why = std::string("server socket: ") + std::strerror(errno);
    if (lfd >= 0) close(lfd);
    return false;
  }
  getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len);

  // The server echoes everything until the client half-closes.
  std::thread echo([&] {
    pollfd p{lfd, POLLIN, 0};
    // Bounds the wait for the client's connection to timeout_s.
    if (poll(&p, 1, timeout_s * 1000) <= 0) return;
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    set_timeouts(c, timeout_s);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      // Ends when the client half-closes (recv returns 0), on timeout or on error.
      if (n <= 0 || !write_all(c, buf.data(), static_cast<size_t>(n))) break;
    }
    close(c);
  });

  std::vector<uint8_t> data(bytes);
  // i*7 alone would repeat every 256 bytes; adding i/251 shifts the sequence. For example, i = 251
  // gives 1758, stored as 222.
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> back;
  back.reserve(bytes);
  int fd = socket_in(client.ns, family, SOCK_STREAM);
  bool connected = false;
  if (fd >= 0) {
    set_timeouts(fd, timeout_s);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (!connected) *why = std::string("connect: ") + std::strerror(errno);
  } else {
    *why = "client socket failed";
  }
  if (connected) {
    // Writing on its own thread while this one reads keeps both directions moving. The half-close
    // afterwards ends the server's loop, and the server then closes, which ends the read loop
    // here.
    std::thread writer([&] {
      write_all(fd, data.data(), data.size());
      shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + n);
    }
    writer.join();
    if (back.size() != bytes) *why = "echoed " + std::to_string(back.size()) + " of " + std::to_string(bytes) + " bytes";
  }
  if (fd >= 0) close(fd);
  // Ends the echo thread's wait for a connection that will not come.
  if (!connected) shutdown(lfd, SHUT_RDWR);
  echo.join();
  close(lfd);
  // A length mismatch was already reported above; this covers same-length data with wrong content.
  if (connected && back.size() == bytes && back != data) *why = "echoed bytes differ";
  return connected && back == data;
}

bool ping(const Side& from, const Side& to, bool ipv6, int count, int deadline_s) {
  // -w bounds the whole run; with both -c and -w given, ping exits 0 only if all count replies
  // arrive before the deadline.
  std::string cmd = "ip netns exec " + from.ns + " ping " + (ipv6 ? "-6 " : "-4 ") + "-q -c " +
                    std::to_string(count) + " -i 0.2 -w " + std::to_string(deadline_s) + " " +
                    (ipv6 ? to.tunnel6 : to.tunnel4);
  return sh(cmd) == 0;
}

}  // namespace zenmar::interop
