// term_view_probe: the status view with a fixed view model, for the tmux
// test (term_view_tmux_test.py).
//
//   term_view_probe run START_DELAY_MS   the view; the blocks appear after
//                                        the delay; Ctrl+C ends it
//   term_view_probe layout W H           prints the expected screen rows
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "term/layout.h"
#include "term/term_view.h"

using namespace zenmar;
using namespace std::chrono_literals;

namespace {

term::ViewModel fixed_model() {
  term::ViewModel vm = term::NewViewModel();
  vm.started = true;
  vm.account = "user@example.com";
  vm.balance = 10.5;
  vm.flow_quota = 10241;
  vm.device_id = 11;
  vm.device_name = "路由器";
  vm.subnet = term::SubnetView{"办公室", "10.20.0.0/16"};
  vm.ipv4 = "10.20.0.11";
  vm.ipv6 = "fd00::b";
  vm.public_key = std::string(64, 'a');
  vm.pass_time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  vm.members = {
      {7, "笔记本", "10.20.0.7", term::Path::Offline, std::nullopt, 0, 0, 0},
      {3, "nas", "10.20.0.3", term::Path::P2P, 20ms, 1536, 999, 0},
      {5, "phone", "10.20.0.5", term::Path::Relay, 1500ms, 5 << 20, 1000, 2},
  };
  return vm;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "layout" && argc == 4) {
    term::Grid g = term::Layout(fixed_model(), std::atoi(argv[2]), std::atoi(argv[3]), 0);
    for (int y = 0; y < g.height(); ++y) std::printf("%s\n", g.text(y).c_str());
    return 0;
  }
  if (mode != "run" || argc != 3) {
    std::fprintf(stderr, "usage: term_view_probe run START_DELAY_MS | layout W H\n");
    return 2;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  Context ctx = Context::background().child();
  auto view = term::NewTermView(ctx, [&] {
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  });
  if (!view) return 1;  // the error is on standard error already

  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(std::atoi(argv[2])), [&] { return quit; });
  }
  (*view)->Update(fixed_model());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return quit; });
  }
  // As main does after the agent stopped: the screen is back before the
  // closing lines are printed.
  (*view)->Shutdown();
  std::printf("\n\nExiting...\nBye~\n");
  std::fflush(stdout);
  view->reset();
  return 0;
}
