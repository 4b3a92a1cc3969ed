/*
 * Tests Ring, an indexed queue, in two ways: a seeded random mix of operations is checked after
 * every step against a std::deque model, and a queue kept at a fixed size is cycled to show its
 * storage does not grow.
 */
#include "kcp/ring.h"

#include <deque>
#include <memory>
#include <random>

#include <gtest/gtest.h>

namespace zenmar::kcp {
namespace {

// Random pushes, inserts, front pops and range erases checked against
// std::deque, across wrap-around of the storage and growth; unique_ptr
// values show that removed entries are really released, not left behind.
TEST(Ring, MatchesDequeUnderRandomOperations) {
  // A fixed seed replays the same operations on every run, so a failure reported by step and index
  // can be reproduced.
  std::mt19937 rng(7);
  Ring<std::unique_ptr<int>> ring;
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 4);
    // An empty model always takes a push, because the range erase below takes rng() % model.size()
    // and needs a nonzero size.
    if (op == 0 || model.empty()) {
      ring.push_back(std::make_unique<int>(next));
      model.push_back(next++);
    } else if (op == 1) {
      // pos runs from 0 to size, so inserting just past the last entry is covered too.
      std::size_t pos = rng() % (model.size() + 1);
      ring.insert(pos, std::make_unique<int>(next));
      model.insert(model.begin() + static_cast<long>(pos), next++);
    } else if (op == 2) {
      std::size_t n = rng() % (model.size() + 1);
      ring.pop_front(n);
      model.erase(model.begin(), model.begin() + static_cast<long>(n));
    } else {
      std::size_t first = rng() % model.size();
      // n is at most size - first, so the erased range never runs past the end; n may be 0.
      std::size_t n = rng() % (model.size() - first + 1);
      ring.erase(first, n);
      model.erase(model.begin() + static_cast<long>(first), model.begin() + static_cast<long>(first + n));
    }
    ASSERT_EQ(ring.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      ASSERT_TRUE(ring[i]) << "step " << step << " index " << i;
      ASSERT_EQ(*ring[i], model[i]) << "step " << step << " index " << i;
    }
    // Clearing above 300 entries keeps the per-step check short and also exercises clear().
    if (model.size() > 300) {
      ring.clear();
      model.clear();
    }
  }
}

TEST(Ring, SteadyUseKeepsItsStorage) {
  Ring<int> ring;
  for (int i = 0; i < 100; ++i) ring.push_back(i);
  // After 100 pushes the capacity is recorded; each round pops 10 and pushes 10, so the size stays
  // 100 and a grown capacity would mean the freed room is not reused.
  std::size_t cap = ring.capacity();
  for (int round = 0; round < 10000; ++round) {
    ring.pop_front(10);
    for (int i = 0; i < 10; ++i) ring.push_back(i);
  }
  EXPECT_EQ(ring.capacity(), cap);
  EXPECT_EQ(ring.size(), 100u);
}

}  // namespace
}  // namespace zenmar::kcp
