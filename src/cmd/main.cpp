// The zenmar process: options, logging, version check, login, then the
// agent; every way out after logging has started goes through cmd::exit
// (status 0), except Ctrl+C at the password prompt, which returns quietly.

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "cmd/color.h"
#include "cmd/control_service.h"
#include "cmd/device_id.h"
#include "cmd/exit.h"
#include "cmd/login.h"
#include "cmd/options.h"
#include "cmd/password.h"
#include "cmd/status_feed.h"
#include "logger/logger.h"
#include "peer/agent.h"
#include "settings/build_settings.h"
#include "term/from_report.h"
#include "term/status_file.h"
#include "term/term_view.h"

namespace zenmar::cmd {
namespace {

std::string getenv_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The control API base URL: the build setting, or ZENMAR_API_URL when set
// and non-empty (self-hosted control services, tests).
std::string api_base_url() {
  std::string url = getenv_text("ZENMAR_API_URL");
  return url.empty() ? std::string(settings::kAPIBaseURL) : url;
}

// SIGINT and SIGTERM shut the agent down. The handler only wakes the
// watcher (an eventfd write is async-signal-safe); the watcher, a thread of
// its own, calls Shutdown, which tears the interface, routes and rules down.
int g_signal_fd = -1;

void handle_signal(int) {
  const uint64_t one = 1;
  if (g_signal_fd >= 0) (void)!::write(g_signal_fd, &one, sizeof one);
}

class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_signal) {
    signal_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_signal_fd = signal_fd_;
    struct sigaction sa {};
    sa.sa_handler = handle_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    task_ = base::go([this, on_signal = std::move(on_signal)] {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          uint64_t n = 0;
          (void)!::read(signal_fd_, &n, sizeof n);
          logger::Notice("signal received, shutting down");
          on_signal();
        }
      }
    });
  }
  ~SignalWatch() {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    task_.join();
  }

 private:
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  base::Task task_;
};

// Writes status.json after every pass. A failure is logged when it starts
// and when it ends, not once a second.
StatusFeed::Sink status_file_sink(std::string dir) {
  return [dir = std::move(dir), failing = false](const term::ViewModel& vm) mutable {
    auto st = term::WriteStatusFile(dir, vm);
    if (!st && !failing) logger::Warn("write status file fail: %v", st.error());
    if (st && failing) logger::Notice("status file written again");
    failing = !st;
  };
}

// Runs the logged-in session until it ends and says how the process ends.
//
// The status view exists unless in background mode (-debug 7) or when
// NewTermView fails (no terminal; it has printed why), and the agent then
// runs without it. However the session ends, the view is shut down and the
// terminal restored before anything else is printed: the view's Ctrl+C
// restores it before shutting the agent down; a signal shuts the view down
// before the agent; a shutdown from a node reaches the view through
// OnExiting before "Exiting..."; and a session that ended on its own has
// the view shut down here before the exit routine.
ExitRequest run_session(const Context& ctx, const std::shared_ptr<api::Client>& client,
                        const Options& options) {
  auto agent = peer::Agent::New(client, options.background());
  std::unique_ptr<term::TermView> view;
  if (!options.background()) {
    std::weak_ptr<peer::Agent> weak = agent;
    auto made = term::NewTermView(ctx, [weak] {
      if (auto a = weak.lock()) a->Shutdown();
    });
    if (made) view = std::move(*made);
  }
  // Called from the teardown task and the signal watcher as well; both are
  // done before the view is destroyed (the agent's destructor joins its
  // teardown, and it goes first). After the view's Ctrl+C the teardown runs
  // it while on_quit waits: the view is already restored, so it returns at
  // once.
  auto close_view = [v = view.get()] {
    if (v) v->Shutdown();
  };
  agent->OnExiting(close_view);

  std::vector<StatusFeed::Sink> sinks{status_file_sink(options.log_path)};
  if (view) sinks.push_back([v = view.get()](const term::ViewModel& vm) { v->Update(vm); });
  StatusFeed feed(
      ctx, agent->State().Change(),
      [&agent, &ctx] {
        return term::FromReport(agent->Profile(), agent->PeerReport(ctx), std::chrono::system_clock::now());
      },
      std::move(sinks));

  Status result;
  {
    SignalWatch watch([&agent, close_view] {
      close_view();
      agent->Shutdown();
    });
    result = agent->Start(ctx);
    feed.Close();
    close_view();
    // A session that ended on its own (a failed first report, a device that
    // could not be made) may have put part of the data path up already.
    agent->Stop();
  }
  agent.reset();
  view.reset();
  if (!result && !base::is(result.error(), base::ErrCanceled())) return ExitRequest{result.error().text()};
  return ExitRequest{};
}

int run(int argc, char** argv) {
  // A peer that closes a TLS or TCP stream while we write must give an error
  // value, not kill the process.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const ParsedArgs parsed = parseArgs(args, getenv_text);
  if (parsed.exit) exit(*parsed.exit);
  const Options& options = parsed.options;

  // The log level travels as one byte; out-of-range values are clamped.
  const auto level = static_cast<uint8_t>(std::clamp<int64_t>(options.debug, 0, 255));
  if (auto st = logger::InitLogger(options.log_path, level, "hourly", "24"); !st) {
    exit(st.error().text(), false);
  }

  const Context root = Context::background().child();
  auto client = api::Client::New(api_base_url());
  ControlService service(client);
  Console console{std::cin, std::cout, StdoutPainter(), host_name(),
                  [] { return ReadPassword(STDIN_FILENO, std::cin, std::cout); }};

  auto checked = check(root, service, console);
  if (!checked) {
    logger::Error("check update fail: %v", checked.error());
    exit("Check update fail, Please check network", false);
  }
  if (*checked) exit(**checked);

  auto token = getToken(root, service, options, console, ParseDeviceID);
  if (!token) {
    // Ctrl+C at the password prompt (or the end of standard input): end
    // quietly, without the exit routine's texts.
    logger::Notice("login dialogue ended: %v", token.error());
    root.cancel();
    logger::Shutdown();
    std::cout.flush();
    return 0;
  }
  if (const auto* request = std::get_if<ExitRequest>(&*token)) exit(*request);
  client->SetToken(std::get<std::string>(*token));

  exit(run_session(root, client, options));
}

}  // namespace
}  // namespace zenmar::cmd

int main(int argc, char** argv) { return zenmar::cmd::run(argc, argv); }
