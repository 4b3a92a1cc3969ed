// The configuration socket of a userspace WireGuard interface, as the
// stock tools expect it: a UNIX stream socket at
// /var/run/wireguard/IFNAME.sock (mode 0600, directory 0755) speaking
//
//   "get=1\n\n"           -> the dump, then "errno=0\n\n"
//   "set=1\n" lines "\n"  -> "errno=N\n\n" (0, -22 for a bad line, -98 when
//                            the listen port is taken)
//
// several requests per connection; any other operation closes it.
//
// Thread safety: one thread accepts, one thread serves each connection;
// the handlers are called from those threads. Close (idempotent, also the
// destructor) stops accepting, ends every connection and removes the
// socket file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"

namespace zenmar::wg {

inline constexpr std::string_view kSocketDirectory = "/var/run/wireguard";

// "/var/run/wireguard/IFNAME.sock"
std::string uapi_socket_path(std::string_view ifname, std::string_view directory = kSocketDirectory);

struct UapiHandlers {
  std::function<Status(std::string_view body)> set;
  std::function<std::string()> get;
};

// A request body larger than this closes the connection (a setconf of
// thousands of peers is a few hundred KiB).
inline constexpr std::size_t kUapiMaxRequest = 4 << 20;
// Longest line accepted (a key, "=", a value: far below this).
inline constexpr std::size_t kUapiMaxLine = 64 << 10;

// One connection's protocol, without I/O: bytes in, answers out. The
// server feeds it what it reads; the fuzzer feeds it anything.
class UapiSession {
 public:
  explicit UapiSession(const UapiHandlers& handlers) : handlers_(handlers) {}
  // Consumes received bytes; appends answers to *out. Returns false once the
  // connection must close (unknown operation, overlong line or request):
  // the answers already in *out are still sent.
  bool feed(std::string_view bytes, std::string* out);

 private:
  bool line(std::string_view line, std::string* out);

  const UapiHandlers& handlers_;
  enum class State { Idle, Get, Set } state_ = State::Idle;
  std::string partial_;  // an unfinished line
  std::string body_;     // the lines of a set request so far
};

class UapiServer {
 public:
  // Creates the directory when missing, refuses a socket another process
  // still answers on, replaces a stale one, and starts accepting.
  static Result<std::unique_ptr<UapiServer>> Listen(std::string path, UapiHandlers handlers);
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  void Close();
  const std::string& path() const { return path_; }

 private:
  UapiServer(std::string path, int fd, UapiHandlers handlers);
  void accept_loop();
  // How long accept waits after running out of file descriptors: the
  // configuration socket can wait, the CPU should not spin meanwhile.
  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};
  void serve(int fd);

  struct Client {  // one accepted configuration client
    int fd = -1;
    bool done = false;
    base::Task task;
  };

  std::string path_;
  int fd_;
  UapiHandlers handlers_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool closed_ = false;
  std::list<Client> conns_;
  base::Task accept_task_;
};

}  // namespace zenmar::wg
