// Heartbeat: keeps a command channel to a relay node honest.
//
// Every PingInterval the heartbeat sends the command "ping" as a request and
// gives it PingTimeout to be answered ("r$ping"). An answered ping reports
// its rtt to HandlerPong and clears the count of failed pings; when more
// than PingNotResponseLimit pings in a row failed, the heartbeat closes the
// channel, whose close handler tells the owner that its node is gone.
//
// Time comes from a base::Clock, the pings' deadlines included, so the
// counting and closing rules run on a FakeClock in tests. Ticks are
// absolute (start + k * interval): a late wake-up does not shift the later
// ones.
//
// Threads: Start runs the loop on the calling thread (the owner starts it on
// a task of its own and joins that task); each ping runs on a task the
// heartbeat owns, joined before Start returns. Stop may be called from any
// thread, including from the channel's close handler on a ping's thread;
// it ends a running Start at once. The owner joins Start before destroying
// the heartbeat.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "bridge/command.h"
#include "logger/logger.h"

namespace zenmar::heartbeat {

using Duration = std::chrono::steady_clock::duration;

struct Config {
  Duration PingInterval = std::chrono::seconds(5);
  Duration PingTimeout = std::chrono::seconds(4);
  int PingNotResponseLimit = 3;
  std::function<void(Duration rtt)> HandlerPong;
  // The heartbeat's log lines; standard error when empty.
  logger::Logf LogError;
};

// 5 s, 4 s, 3, no HandlerPong, standard error.
Config DefaultConfig();

// The value a caller may attach to the context (Context::with_value) to be
// named in the two log lines; "<nil>" when absent.
struct Caller {
  std::string name;
};

class Heartbeat {
 public:
  explicit Heartbeat(bridge::Command conn, std::optional<Config> config = std::nullopt,
                     base::Clock& clock = base::system_clock());
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // The ping loop. Returns ok at once when already running, ok when stopped,
  // the context's error when it ends.
  Status Start(const Context& ctx);
  // Stops a running heartbeat; nothing when not running.
  void Stop();

  uint32_t NotRespCount() const { return notRespCount_.load(); }
  bool Alive() const { return alive_.load(); }
  bool Running() const { return starting_.load() == 1; }

 private:
  void ping(const Context& ctx);
  void incNotRespCount(const Context& ctx);
  void reset();

  std::mutex mu_;  // guards run_ and the transitions of starting_
  std::atomic<uint32_t> starting_{0};
  Config config_;
  bridge::Command conn_;
  base::Clock& clock_;
  std::atomic<uint32_t> notRespCount_{0};
  std::atomic<bool> alive_{true};
  Context run_ = Context::background();  // cancelled by Stop: ends the loop and its pings
  base::TaskList pings_;
};

}  // namespace zenmar::heartbeat
