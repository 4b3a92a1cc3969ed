#include "cmd/status_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace zenmar::cmd {
namespace {

using namespace std::chrono_literals;

// Records what the sinks were given, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST(StatusFeed, EveryPassBuildsOneModelForEachSinkInOrder) {
  auto passes = std::make_shared<base::Chan<int>>(0);
  Journal j;
  int built = 0;
  StatusFeed feed(
      Context::background(), passes,
      [&] {
        term::ViewModel vm;
        vm.account = "pass " + std::to_string(++built);
        return vm;
      },
      {[&](const term::ViewModel& vm) { j.add("view " + vm.account); },
       [&](const term::ViewModel& vm) { j.add("file " + vm.account); }});
  const Context ctx = Context::background().with_timeout(5s);
  // Unbuffered: each send returns once the feed took the value, so the
  // second pass is seen only after the first was served.
  ASSERT_TRUE(passes->send(ctx, 1));
  ASSERT_TRUE(passes->send(ctx, 0));  // a settings pass counts as well
  passes->close();                    // the session loop ended
  feed.Close();
  EXPECT_EQ(j.get(), (std::vector<std::string>{"view pass 1", "file pass 1", "view pass 2", "file pass 2"}));
}

// The session loop offers its signal without waiting: while a sink is busy
// the offer fails at once instead of holding the pass up.
TEST(StatusFeed, ABusySinkNeverHoldsThePassUp) {
  auto passes = std::make_shared<base::Chan<int>>(0);
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<int> served{0};
  StatusFeed feed(Context::background(), passes, [] { return term::ViewModel{}; },
                  {[&](const term::ViewModel&) {
                    std::lock_guard wait(gate);
                    ++served;
                  }});
  ASSERT_TRUE(passes->send(Context::background().with_timeout(5s), 1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(passes->try_send(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  held.unlock();
  passes->close();
  feed.Close();
  EXPECT_EQ(served.load(), 1);
}

// Close ends a feed that waits for a pass that never comes (the session
// loop still runs) and leaves the caller's context alone.
TEST(StatusFeed, CloseEndsAWaitingFeed) {
  auto passes = std::make_shared<base::Chan<int>>(0);
  const Context parent = Context::background().child();
  int built = 0;
  StatusFeed feed(parent, passes, [&] { ++built; return term::ViewModel{}; }, {});
  feed.Close();
  feed.Close();
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(parent.done());
}

}  // namespace
}  // namespace zenmar::cmd
