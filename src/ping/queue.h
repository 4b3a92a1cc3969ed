// Queue<Dest>: pings to destinations of one kind, and the answers to the
// probes that arrive from them.
//
// Two instances exist per agent: destinations are UDP addresses
// (netip::AddrPort, probes go over the shared socket) or PeerNode pairs
// (probes go through that relay node to that member). Nothing else differs.
//
// A ping is a probe with a fresh transaction identifier; the pong that
// echoes the identifier completes it with the round-trip time, measured on
// the queue's clock from before the probe was built until the pong was
// handed over. Any number of pings may be outstanding at once.
//
// Two forms:
//   - StartPing(dst, self, timeout, done): asynchronous. No thread waits:
//     the deadline is a timer on the TimerQueue, and a pong completes the
//     ping from ReceivePkt's thread. `done` runs exactly once when
//     StartPing returned ok (never when it failed), either on the thread
//     that calls ReceivePkt with the pong, on the timer thread with
//     ErrDeadlineExceeded(), or on the thread calling Close() with
//     ErrQueueClosed(). It must be short and must not block; hand longer
//     work to a WorkerPool.
//   - Ping(ctx, dst, self): blocks until the pong arrives or ctx ends (then
//     ctx's error); no timeout of its own.
// The waiter is registered before the probe leaves, so a pong that comes
// back faster than the sender returns still finds it.
//
// ReceivePkt answers a ping with a pong (one send) and hands a pong to its
// waiter; it never waits for a waiter.
//
// Thread safety: every member may be called from any thread. The queue's
// lock is never held while sending or while a callback runs. The TimerQueue
// must outlive the Queue; the destructor closes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/blocking_queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/timer_queue.h"
#include "logger/logger.h"
#include "ping/probe.h"

namespace zenmar::ping {

// The target of a probe through a relay node.
struct PeerNode {
  uint64_t NodeID = 0;
  uint64_t PeerID = 0;
  bool operator==(const PeerNode&) const = default;
  std::string String() const { return base::sprintf("{%d %d}", NodeID, PeerID); }
};

// "ping queue closed": the queue was closed while the ping was outstanding.
const Error& ErrQueueClosed();

using stun::TxIDHash;

template <class Dest>
class Queue {
 public:
  using duration = base::Clock::duration;
  using time_point = base::Clock::time_point;
  // Transmits one probe; returns the bytes sent.
  using SendFn = std::function<Result<std::size_t>(std::span<const uint8_t> packet, const Dest& dst)>;
  // The round-trip time, or why there is none.
  using Done = std::function<void(Result<duration>)>;

  Queue(SendFn send, base::TimerQueue& timers, logger::Logf debug = logger::Debug)
      : s_(std::make_shared<State>(std::move(send), timers, std::move(debug))) {}
  ~Queue() { Close(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  Status StartPing(const Dest& dst, uint64_t self, duration timeout, Done done) {
    return start(dst, self, timeout, std::move(done), nullptr);
  }

  Result<duration> Ping(const Context& ctx, const Dest& dst, uint64_t self) {
    auto box = std::make_shared<base::BlockingQueue<Result<duration>>>(1);
    TxID tx;
    auto st = start(dst, self, std::nullopt, [box](Result<duration> r) { (void)box->try_push(std::move(r)); }, &tx);
    if (!st) return base::fail(st.error());
    auto got = box->pop(ctx);
    if (got) return std::move(*got);
    // The context ended. Withdraw the waiter; if a pong (or Close) took it
    // first, its result is being handed over right now: take that.
    if (s_->withdraw(tx)) return base::fail(got.error());
    auto late = box->pop(Context::background());
    return late ? std::move(*late) : base::fail(late.error());
  }

  // For every datagram that Is() accepted, with the source it came from.
  // Returns the sender's peer id read from the probe.
  Result<uint64_t> ReceivePkt(const Context& ctx, std::span<const uint8_t> packet, const Dest& src, uint64_t self) {
    (void)ctx;  // nothing here waits
    auto& s = *s_;
    s.debug("receive ping/pong pkt: %v", src);
    auto p = Decode(packet);
    if (!p) return base::fail(base::errorf("read packet fail, pkt: %x, err: %w", packet, p.error()));
    s.debug("receive ping/pong data: %d %d %x %d %x", p->lead, p->kind, std::span<const uint8_t>(p->magic), p->reserved,
            std::span<const uint8_t>(p->tx));
    if (p->is_pong()) {
      s.debug("receive pong msg from: %v", src);
      if (!s.complete(p->tx)) s.debug("txid not found: %x", std::span<const uint8_t>(p->tx));
    } else {
      s.debug("receive ping send pong to %v", src);
      auto pong = Encode(Kind::Pong, p->tx, self);
      if (auto sent = s.send(pong, src); !sent) {
        return base::fail(base::errorf("send packet fail, err: %w", sent.error()));
      }
    }
    return p->sender;
  }

  // Pings waiting for their pong.
  std::size_t Outstanding() const {
    std::lock_guard lock(s_->mu);
    return s_->list.size();
  }

  // Idempotent. Completes every outstanding ping with ErrQueueClosed();
  // later pings fail with it at once. It does not wait for a `done` that a
  // pong or a deadline took just before and that is still running on
  // another thread: what `done` touches must stay valid for it (capture a
  // shared_ptr or a weak_ptr of it, not a raw pointer to the owner).
  void Close() {
    std::vector<Waiter> gone;
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      for (auto& [tx, w] : s_->list) gone.push_back(std::move(w));
      s_->list.clear();
    }
    for (auto& w : gone) {
      s_->timers.cancel(w.timer);
      w.done(base::fail(ErrQueueClosed()));
    }
  }

 private:
  struct Waiter {
    time_point start;
    Done done;
    base::TimerQueue::TimerId timer;  // none for blocking pings
  };
  // Shared with the deadline timers, which may fire after the Queue is gone.
  struct State {
    State(SendFn send_fn, base::TimerQueue& tq, logger::Logf log)
        : send(std::move(send_fn)), timers(tq), clock(tq.clock()), debug(std::move(log)) {}
    SendFn send;
    base::TimerQueue& timers;
    base::Clock& clock;
    logger::Logf debug;
    std::mutex mu;
    std::unordered_map<TxID, Waiter, TxIDHash> list;
    bool closed = false;

    std::optional<Waiter> take(const TxID& tx) {
      std::lock_guard lock(mu);
      auto it = list.find(tx);
      if (it == list.end()) return std::nullopt;
      Waiter w = std::move(it->second);
      list.erase(it);
      return w;
    }
    // A pong: true when a waiter took it.
    bool complete(const TxID& tx) {
      auto w = take(tx);
      if (!w) return false;
      const duration rtt = clock.now() - w->start;
      if (w->timer) timers.cancel(w->timer);
      w->done(rtt);
      return true;
    }
    // Removes a waiter without completing it; false when it was gone.
    bool withdraw(const TxID& tx) {
      auto w = take(tx);
      if (w && w->timer) timers.cancel(w->timer);
      return w.has_value();
    }
  };

  Status start(const Dest& dst, uint64_t self, std::optional<duration> timeout, Done done, TxID* tx_out) {
    auto& s = *s_;
    const time_point start = s.clock.now();
    const TxID tx = stun::NewTxID();
    const auto pkt = Encode(Kind::Ping, tx, self);
    s.debug("send ping to: %v, %x", dst, std::span<const uint8_t>(pkt));
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return base::fail(ErrQueueClosed());
      Waiter& w = s.list[tx];
      w.start = start;
      w.done = std::move(done);
      // Added under the lock so that the timer, which takes the lock, always
      // finds the waiter in place; the timer queue never calls back into us
      // while holding its own lock.
      if (timeout) {
        std::weak_ptr<State> weak = s_;
        w.timer = s.timers.add_after(*timeout, [weak, tx] {
          auto st = weak.lock();
          if (!st) return;
          if (auto gone = st->take(tx)) gone->done(base::fail(base::ErrDeadlineExceeded()));
        });
        if (!w.timer) {  // the timer queue is closed: we are shutting down
          s.list.erase(tx);
          return base::fail(ErrQueueClosed());
        }
      }
    }
    if (tx_out) *tx_out = tx;
    auto sent = s.send(pkt, dst);
    if (!sent) {
      // Nothing can answer a probe that never left; unless the deadline
      // already took the waiter (then `done` has its result), it goes.
      if (s.withdraw(tx)) return base::fail(sent.error());
    }
    return base::ok();
  }

  std::shared_ptr<State> s_;
};

}  // namespace zenmar::ping

template <>
struct std::hash<zenmar::ping::PeerNode> {
  std::size_t operator()(const zenmar::ping::PeerNode& p) const {
    return std::hash<uint64_t>()(p.NodeID * 0x9E3779B97F4A7C15ull ^ p.PeerID);
  }
};
