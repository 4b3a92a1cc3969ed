/*
 * Tests Guarded and ConcurrentMap under concurrent use. Tasks are kept in vectors whose
 * destruction joins them, so each check after a block sees all the work done.
 */
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrent_map.h"
#include "base/guarded.h"
#include "base/task.h"

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

TEST(GuardedTest, ConcurrentEditsAreSerialized) {
  Guarded<std::map<int, int>> table;
  {
    std::vector<Task> tasks;
    for (int t = 0; t < 4; ++t)
      tasks.push_back(go([&] {
        // i % 10 spreads each task's 1000 increments over ten keys, so each key gets 4 × 100 = 400
        // and the total is 4000.
        for (int i = 0; i < 1000; ++i) table.with([&](auto& m) { m[i % 10]++; });
      }));
  }
  int total = table.read([](const auto& m) {
    int n = 0;
    for (auto& [k, v] : m) n += v;
    return n;
  });
  EXPECT_EQ(total, 4000);
  EXPECT_EQ(table.copy().at(3), 400);
  table.set({});
  EXPECT_TRUE(table.copy().empty());
}

TEST(GuardedTest, SharedMutexLetsReadersOverlap) {
  // Each reader waits inside read() until the other one is inside too: this
  // completes only when reads really share the lock.
  Guarded<int, std::shared_mutex> value(5);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped[2] = {false, false};
  std::vector<Task> readers;
  for (int r = 0; r < 2; ++r) {
    readers.push_back(go([&, r] {
      value.read([&](const int&) {
        inside++;
        auto until = std::chrono::steady_clock::now() + 5s;
        while (inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        overlapped[r] = inside.load() == 2;
      });
    }));
  }
  // Clearing the vector joins both readers before the check.
  readers.clear();
  EXPECT_TRUE(overlapped[0] && overlapped[1]);
  value.with([](int& v) { v++; });
  EXPECT_EQ(value.copy(), 6);
}

TEST(ConcurrentMapTest, Operations) {
  ConcurrentMap<uint64_t, std::string> m;
  EXPECT_EQ(m.load(1), std::nullopt);
  m.store(1, "a");
  m.store(1, "b");  // replaces
  EXPECT_EQ(m.load(1), "b");
  EXPECT_TRUE(m.contains(1));

  // load_or_store returns the value now in the map and whether it was already there; the second
  // call keeps "c" and ignores "d".
  auto [v1, loaded1] = m.load_or_store(2, "c");
  EXPECT_EQ(v1, "c");
  EXPECT_FALSE(loaded1);
  auto [v2, loaded2] = m.load_or_store(2, "d");
  EXPECT_EQ(v2, "c");
  EXPECT_TRUE(loaded2);

  int made = 0;
  auto make = [&] {
    made++;
    return std::string("e");
  };
  // make runs only when the key is absent, so the second call loads without calling it.
  EXPECT_EQ(m.load_or_create(3, make), std::make_pair(std::string("e"), false));
  EXPECT_EQ(m.load_or_create(3, make), std::make_pair(std::string("e"), true));
  EXPECT_EQ(made, 1);

  EXPECT_EQ(m.size(), 3u);
  // erase_if_equal removes only when the stored value matches; erase returns the removed value, or
  // nullopt once the key is gone.
  EXPECT_FALSE(m.erase_if_equal(3, "x"));
  EXPECT_TRUE(m.erase_if_equal(3, "e"));
  EXPECT_EQ(m.erase(1), "b");
  EXPECT_EQ(m.erase(1), std::nullopt);
  EXPECT_EQ(m.size(), 1u);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
}

TEST(ConcurrentMapTest, ForEachRunsWithoutLocksOnASnapshot) {
  ConcurrentMap<int, int> m;
  for (int i = 0; i < 100; ++i) m.store(i, i * i);
  std::set<int> seen;
  m.for_each([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * k);
    seen.insert(k);
    m.erase(k);           // using the map from fn must not deadlock
    m.store(k + 1000, 0);  // nor show up in this walk
  });
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(*seen.rbegin(), 99);
  // Each original key was erased and 100 new keys stored, so the size stays 100 and the walk saw
  // no key above 99.
  EXPECT_EQ(m.size(), 100u);

  int visited = 0;
  // Returning false from fn stops the walk: the fifth call returns false, so visited ends at 5.
  m.for_each([&](const int&, const int&) { return ++visited < 5; });
  EXPECT_EQ(visited, 5);
}

TEST(ConcurrentMapTest, LoadOrStoreHasOneWinnerPerKey) {
  ConcurrentMap<int, int> m;
  constexpr int kThreads = 4, kKeys = 200;
  std::vector<std::vector<int>> observed(kThreads, std::vector<int>(kKeys));
  std::atomic<int> stored{0};
  {
    std::vector<Task> tasks;
    for (int t = 0; t < kThreads; ++t)
      tasks.push_back(go([&, t] {
        for (int k = 0; k < kKeys; ++k) {
          auto [v, loaded] = m.load_or_store(k, t);
          if (!loaded) stored++;
          observed[t][k] = v;
        }
      }));
  }
  // Each of the 200 keys is stored by exactly one task, and every task read back that winner's
  // value.
  EXPECT_EQ(stored.load(), kKeys);
  for (int k = 0; k < kKeys; ++k)
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(observed[t][k], observed[0][k]);
}

}  // namespace
}  // namespace zenmar::base
