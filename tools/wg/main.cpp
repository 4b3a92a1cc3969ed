// zenmar-wg: a userspace WireGuard interface, driven by the stock wg tool.
//
//   zenmar-wg [-f|--foreground] IFNAME
//
// Creates the TUN interface IFNAME, serves the configuration protocol on
// /var/run/wireguard/IFNAME.sock and moves packets until the interface is
// deleted or the process gets SIGINT or SIGTERM. Without -f it detaches:
// the parent exits 0 once the interface and its socket exist (1 when they
// could not be made). LOG_LEVEL=verbose|debug, error (the default) or
// silent chooses what goes to stderr.
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "logger/logger.h"
#include "tun/tun.h"
#include "wg/tunnel.h"
#include "wg/uapi_server.h"
#include "wg/udp_bind.h"

namespace {

using namespace zenmar;

// The stock userspace implementation's default: 1500 minus the 80 bytes of
// IPv6, UDP and WireGuard overhead.
constexpr int kDefaultMTU = 1420;

enum class Level { Silent, Error, Verbose };

Level level_from_env() {
  const char* v = std::getenv("LOG_LEVEL");
  if (!v) return Level::Error;
  std::string_view s(v);
  if (s == "verbose" || s == "debug") return Level::Verbose;
  if (s == "silent") return Level::Silent;
  return Level::Error;
}

logger::Logf stderr_log(std::string tag, std::string ifname) {
  return logger::Logf([tag = std::move(tag), ifname = std::move(ifname)](
                          const logger::SourceLocation&, std::string_view format,
                          std::span<const base::FormatArg> args) {
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = base::sprintf("%s: %s: (%s) %s\n", tag, stamp, ifname, base::vformat(format, args));
    (void)!write(STDERR_FILENO, line.data(), line.size());
  });
}

void usage(FILE* out) {
  std::fprintf(out, "Usage: zenmar-wg [-f/--foreground] INTERFACE-NAME\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "-f" || a == "--foreground") {
      foreground = true;
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (name.empty() && !a.starts_with("-")) {
      name = a;
    } else {
      usage(stderr);
      return 1;
    }
  }
  if (name.empty()) {
    usage(stderr);
    return 1;
  }
  if (const char* fg = std::getenv("WG_PROCESS_FOREGROUND"); fg && std::string_view(fg) == "1") foreground = true;

  Level level = level_from_env();
  auto log = logger::Logs::Discard();
  if (level >= Level::Error) log.Error = stderr_log("ERROR", name);
  if (level >= Level::Verbose) log.Debug = stderr_log("DEBUG", name);

  // Detaching happens before any thread exists. The child reports through
  // the pipe once the interface and its socket are there.
  int ready = -1;
  if (!foreground) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("pipe");
      return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid > 0) {
      close(fds[1]);
      char byte = 0;
      ssize_t n;
      do n = read(fds[0], &byte, 1);
      while (n < 0 && errno == EINTR);
      return n == 1 ? 0 : 1;
    }
    close(fds[0]);
    ready = fds[1];
    setsid();
    if (int null = open("/dev/null", O_RDWR); null >= 0) {
      dup2(null, STDIN_FILENO);
      if (level == Level::Silent) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      if (null > STDERR_FILENO) close(null);
    }
  }

  // Signals are taken by the main thread only (every thread inherits the mask).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // the TUN device vanished
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  tun::Options options;
  options.mtu = kDefaultMTU;
  auto made = tun::New(name, options);
  if (!made) {
    log.Error("Failed to create TUN device: %v", made.error());
    return 1;
  }
  std::string ifname = made->name;
  log.Debug("Starting zenmar-wg");

  pthread_t main_thread = pthread_self();
  wg::Tunnel tunnel(std::move(made->device), std::make_unique<wg::UdpBind>(), log,
                    [main_thread] { pthread_kill(main_thread, SIGUSR1); });
  auto server = wg::UapiServer::Listen(
      wg::uapi_socket_path(ifname),
      wg::UapiHandlers{[&tunnel](std::string_view body) { return tunnel.IpcSet(body); },
                       [&tunnel] { return tunnel.IpcGet(); }});
  if (!server) {
    log.Error("Failed to listen on UAPI socket: %v", server.error());
    tunnel.Close();
    return 1;
  }
  if (ready >= 0) {
    char byte = 1;
    (void)!write(ready, &byte, 1);
    close(ready);
  }
  log.Debug("UAPI listener started");

  // Runs until a signal, or until the interface is gone (the TUN read
  // fails, or the name no longer resolves: checked once a second).
  for (;;) {
    timespec second{1, 0};
    int sig = sigtimedwait(&signals, nullptr, &second);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGUSR1 || if_nametoindex(ifname.c_str()) == 0) {
      log.Debug("Interface removed");
      break;
    }
  }
  (*server)->Close();
  tunnel.Close();
  log.Debug("Shutting down");
  return 0;
}
