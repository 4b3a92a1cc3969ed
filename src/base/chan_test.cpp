/*
 * Tests Chan from several threads. An unbuffered send completes only on hand-off, and a send whose
 * context ends takes its value back. A done context still succeeds when no wait is needed. Other
 * tests cover try operations against waiting partners, buffer order and fullness, close draining
 * buffered values before failing, and move-only values. A stress run counts every delivered value.
 * Tasks are joined before their results are checked.
 */
#include "base/chan.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/task.h"

namespace zenmar::base {
namespace {

using namespace std::chrono_literals;

// Deadline for waits that are expected to succeed; only a hang reaches it.
constexpr auto kSoon = 10s;

TEST(ChanTest, UnbufferedSendReturnsOnlyAfterTheHandOff) {
  Chan<int> ch;
  auto ctx = Context::background();
  std::atomic<bool> returned{false};
  Task sender = go([&] {
    EXPECT_TRUE(ch.send(ctx, 42));
    returned = true;
  });
  // Gives the sender time to block. It cannot have returned yet, because no recv has run.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load());  // nobody took it yet
  EXPECT_EQ(ch.size(), 0u);       // and it is not parked in a buffer
  auto got = ch.recv(ctx.with_timeout(kSoon));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);
  // Join before reading the flag, which is set only after send returns on the other thread.
  sender.join();
  EXPECT_TRUE(returned.load());
}

TEST(ChanTest, TimedOutSendWithdrawsItsValue) {
  Chan<int> ch;
  auto root = Context::background();
  // No receiver ever comes, so the 20ms deadline ends while the send is parked.
  auto st = ch.send(root.with_timeout(20ms), 7);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrDeadlineExceeded()));

  // Nothing is left behind for a later receiver.
  auto got = ch.try_recv();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrWouldBlock()));
  // A blocking recv finds nothing either and waits out its own 20ms deadline.
  auto late = ch.recv(root.with_timeout(20ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded()));

  // Cancellation with a cause from another thread withdraws it as well.
  auto ctx = root.child();
  Task canceller = go([ctx] {
    std::this_thread::sleep_for(10ms);
    // The cause given to cancel is the error text that the blocked send returns.
    ctx.cancel(Error("shutdown"));
  });
  st = ch.send(ctx, 8);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "shutdown");
  // try_recv failing shows that value 8 was withdrawn too.
  EXPECT_FALSE(ch.try_recv());
}

TEST(ChanTest, AlreadyDoneContextFailsWithoutPartner) {
  Chan<int> ch(1);
  auto ctx = Context::background();
  ctx.cancel();
  // The free slot takes the value before the done context is checked. The next send finds the slot
  // full and fails with ErrCanceled instead of waiting.
  EXPECT_TRUE(ch.send(ctx, 1));  // room in the buffer: no need to wait
  EXPECT_TRUE(is(ch.send(ctx, 2).error(), ErrCanceled()));
  EXPECT_EQ(*ch.recv(ctx), 1);  // a value there: no need to wait
  EXPECT_TRUE(is(ch.recv(ctx).error(), ErrCanceled()));
}

TEST(ChanTest, TryOperations) {
  auto ctx = Context::background();
  Chan<int> unbuffered;
  EXPECT_TRUE(is(unbuffered.try_send(1).error(), ErrWouldBlock()));  // no receiver waiting
  EXPECT_TRUE(is(unbuffered.try_recv().error(), ErrWouldBlock()));

  // A waiting receiver takes a try_send at once.
  Result<int> got = fail(Error("unset"));
  Task receiver = go([&] { got = unbuffered.recv(ctx.with_timeout(kSoon)); });
  Status st = fail(Error("unset"));
  // Retries for up to about 2s (2000 × 1ms) until the receiver has parked. Each earlier try fails
  // with ErrWouldBlock and drops its 5, so only the try that finds the receiver delivers.
  for (int i = 0; i < 2000 && !st; ++i) {
    st = unbuffered.try_send(5);
    if (!st) std::this_thread::sleep_for(1ms);
  }
  receiver.join();
  ASSERT_TRUE(st);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5);

  // A waiting sender is taken by try_recv.
  Task sender = go([&] { EXPECT_TRUE(unbuffered.send(ctx.with_timeout(kSoon), 6)); });
  Result<int> taken = fail(Error("unset"));
  for (int i = 0; i < 2000 && !taken; ++i) {
    taken = unbuffered.try_recv();
    if (!taken) std::this_thread::sleep_for(1ms);
  }
  sender.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 6);
}

TEST(ChanTest, BufferedKeepsOrderAndBlocksWhenFull) {
  auto ctx = Context::background();
  Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.send(ctx, 2));
  // Values 1 and 2 fill both slots, so try_send and a 10ms send of 3 both fail, and the buffer
  // stays at two.
  EXPECT_TRUE(is(ch.try_send(3).error(), ErrWouldBlock()));
  EXPECT_TRUE(is(ch.send(ctx.with_timeout(10ms), 3).error(), ErrDeadlineExceeded()));
  EXPECT_EQ(ch.size(), 2u);

  // A blocked sender's value moves into the buffer behind the others.
  Task sender = go([&] { EXPECT_TRUE(ch.send(ctx.with_timeout(kSoon), 4)); });
  std::this_thread::sleep_for(20ms);  // usually parked by now; the order holds either way
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(*ch.recv(ctx.with_timeout(kSoon)));
  sender.join();
  // Taking 1 moves the parked sender's 4 into the freed slot behind 2. A sender that had not
  // parked yet just finds free room later, so the order is still 1, 2, 4.
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4}));
}

TEST(ChanTest, CloseDrainsBufferThenFailsEveryone) {
  auto ctx = Context::background();
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.send(ctx, "a"));
  ASSERT_TRUE(ch.send(ctx, "b"));
  ch.close();
  // Only the first close counts: the failures below still carry ErrChanClosed.
  ch.close(Error("later cause is ignored"));
  EXPECT_TRUE(ch.closed());
  EXPECT_TRUE(is(ch.send(ctx, "c").error(), ErrChanClosed()));
  EXPECT_TRUE(is(ch.try_send("c").error(), ErrChanClosed()));
  // Values buffered before close are still delivered in order, by recv or try_recv, before reads
  // fail.
  EXPECT_EQ(*ch.recv(ctx), "a");
  EXPECT_EQ(*ch.try_recv(), "b");
  EXPECT_TRUE(is(ch.recv(ctx).error(), ErrChanClosed()));
  EXPECT_TRUE(is(ch.try_recv().error(), ErrChanClosed()));
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  auto ctx = Context::background();
  // Two channels, so one task blocks in send and the other in recv, each with a context that never
  // ends; only close can wake them.
  Chan<int> senders_side, receivers_side;
  Status sent = ok();
  Result<int> received = 0;
  Task s = go([&] { sent = senders_side.send(ctx, 1); });
  Task r = go([&] { received = receivers_side.recv(ctx); });
  std::this_thread::sleep_for(20ms);
  senders_side.close();
  receivers_side.close();
  s.join();
  r.join();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(is(sent.error(), ErrChanClosed()));
  ASSERT_FALSE(received);
  EXPECT_TRUE(is(received.error(), ErrChanClosed()));
  EXPECT_FALSE(senders_side.try_recv());  // the refused value did not stay
}

TEST(ChanTest, MoveOnlyValues) {
  auto ctx = Context::background();
  Chan<std::unique_ptr<int>> ch(1);
  // unique_ptr can only be moved, so this builds and passes only if send and recv move T.
  ASSERT_TRUE(ch.send(ctx, std::make_unique<int>(3)));
  auto got = ch.recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 3);
}

// Many senders and receivers with short, varied deadlines: every value that
// a send reported as delivered is received exactly once, and no withdrawn
// value ever shows up.
void hand_off_stress(std::size_t capacity) {
  auto root = Context::background();
  Chan<int> ch(capacity);
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 300;
  std::vector<std::atomic<int>> delivered(kSenders * kPerSender), received(kSenders * kPerSender);
  std::atomic<int> senders_left{kSenders};
  std::vector<Task> tasks;
  for (int s = 0; s < kSenders; ++s) {
    tasks.push_back(go([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        int v = s * kPerSender + i;
        // Every third send gets a 0 to 300µs deadline (50 × (i % 7)), so some time out and
        // withdraw their value; a 0 deadline succeeds only on an immediate hand-off.
        auto ctx = (i % 3 == 0) ? root.with_timeout(std::chrono::microseconds(50 * (i % 7))) : root.child();
        if (ch.send(ctx, v)) delivered[v]++;
      }
      // The last sender to finish closes the channel, and that is the only thing that ends the
      // receivers' loops.
      if (--senders_left == 0) ch.close();
    }));
  }
  for (int r = 0; r < kReceivers; ++r) {
    tasks.push_back(go([&, r] {
      for (int i = 0;; ++i) {
        // Every fourth try gets a 0 to 160µs deadline (40 × (i % 5)), staggered by r. Timeouts are
        // ignored; only ErrChanClosed stops the loop.
        auto ctx = (i % 4 == r % 4) ? root.with_timeout(std::chrono::microseconds(40 * (i % 5))) : root.child();
        auto got = ch.recv(ctx);
        if (got) {
          received[*got]++;
        } else if (is(got.error(), ErrChanClosed())) {
          return;
        }
      }
    }));
  }
  tasks.clear();
  int total = 0;
  for (std::size_t v = 0; v < delivered.size(); ++v) {
    // A withdrawn value must be received 0 times and a delivered one exactly once, so a lost or
    // duplicated value breaks the equality.
    ASSERT_EQ(delivered[v].load(), received[v].load()) << "value " << v;
    total += delivered[v].load();
  }
  // At least one value must get through, so a run in which every send timed out cannot pass.
  EXPECT_GT(total, 0);
}

// The same check runs with a bare hand-off and with an 8-slot buffer, whose values receivers must
// drain after close.
TEST(ChanTest, HandOffStressUnbuffered) { hand_off_stress(0); }
TEST(ChanTest, HandOffStressBuffered) { hand_off_stress(8); }

}  // namespace
}  // namespace zenmar::base
