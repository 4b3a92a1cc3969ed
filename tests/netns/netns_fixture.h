// Network namespaces for tests against the real kernel.
//
// Each Netns is a fresh namespace "zm-<pid>-<n>" made with `ip netns add`
// and deleted with `ip netns del` when the object goes (and, for anything a
// failing test left, at process exit). Code under test runs inside it on a
// thread of its own that entered the namespace (run()); checks read the
// kernel's state with the ip command (ip()). Nothing here touches the
// host's own namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <thread>
#include <optional>
#include <type_traits>

namespace zenmar::testing {

// Runs a shell command; returns its exit status and puts stdout+stderr
// into *out when given.
int sh(const std::string& cmd, std::string* out = nullptr);

class Netns {
 public:
  // True when namespaces can be made here (root, ip netns works); else a
  // reason in *why.
  static bool available(std::string* why);

  Netns();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }

  // `ip -n NAME <args>`; the output (stdout and stderr), and the status in *rc.
  std::string ip(const std::string& args, int* rc = nullptr) const;
  // A shell command run inside the namespace (`ip netns exec NAME sh -c`).
  std::string exec(const std::string& cmd, int* rc = nullptr) const;

  // Calls fn on a thread that entered the namespace and returns its result.
  template <class F>
  auto run(F fn) const -> decltype(fn()) {
    using R = decltype(fn());
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        try {
          enter();
          fn();
        } catch (...) {
          error = std::current_exception();
        }
      });
      t.join();
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> result;
      std::thread t([&] {
        try {
          enter();
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
      });
      t.join();
      if (error) std::rethrow_exception(error);
      return std::move(*result);
    }
  }

 private:
  void enter() const;  // throws when setns fails
  std::string name_;
  bool ok_ = false;
};

}  // namespace zenmar::testing

