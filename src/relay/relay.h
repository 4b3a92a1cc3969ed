// Relay channel: packets to and from other members through one relay node,
// each a plain bridge message that starts with the 14-byte relay header.
//
// All relay channels of the agent share two queues the agent creates: a
// channel offers itself on the receive queue once for every packet it
// holds and lends the oldest to whoever takes it (ReadFrom); every open
// channel takes messages from the send queue and writes them (writer loop).
//
// Receiving: the connection's reader thread reads each packet for this
// member straight into the channel's ring of held packets, holds it and
// offers the channel; ReadFrom copies the oldest held packet into the
// caller's buffer and returns at once, without waking the reader thread,
// which meanwhile reads on. When the ring is full (HeldPackets::kMaxHeld
// packets, or no room for the next) the reader thread stops reading, so TCP
// pushes back on the node, and resumes once readers have taken half. Both
// queues store a few dozen entries: on this hand-off path a thread
// wake-up per packet costs more than everything else the packet needs.
// Source addresses come from a small per-channel cache and the ring is made
// once per opening, so the channel allocates nothing per packet. The writer
// sends the messages the send queue holds at hand in one stream write:
// each frame is left in the connection's buffer and the buffer is flushed
// when the queue has no more.
//
// Lifecycle: closed -> Open -> open -> Close or loss of the connection
// (close handler: heartbeat stopped, channel Disabled). Either way the
// writer ends: a channel without a live connection takes nothing from the
// shared send queue (a message it holds when the connection goes is put
// back for the other channels) until it is reopened. Every Open first
// retires the previous opening:
// its writer and heartbeat loop are stopped and joined, so reconnecting
// does not accumulate tasks. When an opening ends, the packets it holds
// and their offers on the receive queue are dropped, and readers waiting
// on it are answered with an error.
//
// Ownership and threads: held by shared_ptr (it offers itself on the
// receive queue). Open and Close are called by the owning node connection
// (serialised by it); ReadFrom, WriteTo and the accessors from any thread.
// The destructor closes and joins everything; do not drop the last
// reference on one of the channel's own tasks (the owner keeps one while
// offers on the receive queue may still be dropped).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include "base/blocking_queue.h"
#include "base/buffer_pool.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "bridge/command.h"
#include "bridge/conn.h"
#include "heartbeat/heartbeat.h"
#include "relay/header.h"
#include "uniaddr/uniaddr.h"

namespace zenmar::relay {

using AddrPtr = std::shared_ptr<const uniaddr::UniAddr>;

// "relay not enabled"
const Error& ErrRelayNotEnabled();

// The answer to one read request.
struct MsgReply {
  std::size_t N = 0;           // bytes placed in the reader's buffer
  AddrPtr Addr;                // the sender (port 1)
  std::optional<Error> Err;    // read error, if any
};

// The packets an opening holds for readers, oldest first, in one ring of
// bytes made once per opening (room for two of the largest packets, the
// size the channel's two packet buffers used to take). A packet is read
// from the stream straight into the ring and taken out by one copy.
class HeldPackets {
 public:
  static constexpr std::size_t kRingBytes = 2 * kMaxPacket;
  static constexpr std::size_t kMaxHeld = 64;

  HeldPackets();
  // Reader thread: room for the next packet of n <= kMaxPacket bytes, at
  // the ring's end; waits while the held packets leave no room (and is let
  // in again once readers have taken them down to half, so a reader thread
  // ahead of its readers is not woken for every packet). Empty once closed.
  std::optional<std::span<uint8_t>> Reserve(std::size_t n);
  // Reserve without waiting: empty at once when there is no room now (or
  // once closed). For a harness that holds and takes on one thread.
  std::optional<std::span<uint8_t>> TryReserve(std::size_t n);
  // Reader thread: holds the first n bytes of the room Reserve gave as the
  // newest packet, with its source and read error. False once closed (the
  // packet is dropped).
  bool Hold(std::size_t n, AddrPtr addr, std::optional<Error> err);
  // Drops the newest packet if no reader took it (its offer failed).
  void DropNewest();
  // Waits for a held packet and copies the oldest into buf (cut to buf's size).
  MsgReply Take(std::span<uint8_t> buf);
  // Drops the held packets; waiting and later Takes fail with `err`,
  // Reserves and Holds fail.
  void Close(const Error& err);

 private:
  struct Held {
    std::size_t at = 0, len = 0;  // where in the ring
    MsgReply reply;               // N = len
  };
  Held& newest() { return held_[(first_ + count_ - 1) % kMaxHeld]; }
  // Where n bytes fit after the newest packet (or at the ring's start).
  std::optional<std::size_t> room_locked(std::size_t n);

  std::mutex mu_;
  std::condition_variable readers_;  // a packet is held, or closed
  std::condition_variable holder_;   // room again, or closed
  int readers_waiting_ = 0;
  bool holder_waiting_ = false;
  std::size_t holder_needs_ = 0;
  std::optional<Error> closed_;
  std::unique_ptr<uint8_t[]> ring_;
  std::array<Held, kMaxHeld> held_;
  std::size_t first_ = 0, count_ = 0, bytes_ = 0;  // held packets and their bytes
  std::size_t reserved_at_ = 0;
};

// A packet for any node's relay channel. Buf, when set, owns the bytes P
// views (a pooled copy); the channel that takes the message owns it.
struct SendMsg {
  std::span<const uint8_t> P;
  base::BufferPool::Buffer Buf;
  AddrPtr Addr;
};

class PacketConn;
// The agent's two shared queues. Each stores a few dozen entries, so that a
// producer that is ahead of its consumer hands packets over without a
// thread wake-up per packet; order is kept and a full queue still holds the
// producer back.
inline constexpr std::size_t kReceiveQueueDepth = 256;
inline constexpr std::size_t kSendQueueDepth = 64;
class ReceiveQueue : public base::BlockingQueue<std::shared_ptr<PacketConn>> {
 public:
  ReceiveQueue() : BlockingQueue(kReceiveQueueDepth) {}
};
class SendQueue : public base::BlockingQueue<SendMsg> {
 public:
  SendQueue() : BlockingQueue(kSendQueueDepth) {}
};

struct Options {
  logger::Logs logs;
  // Heartbeat ticks and the writer's retry waits.
  base::Clock* clock = &base::system_clock();
  // Open starts neither the heartbeat nor the writer: the channel only
  // receives. For a harness that feeds frames to the connection's Serve
  // on its own thread (fuzzers), so an opening costs no threads.
  bool receive_only = false;
};

class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  // Writer retry schedule while the connection lives: up to kSendAttempts
  // attempts per message; after the n-th failure, when n > kQuickRetries,
  // wait n milliseconds (4995 ms in all before the message is dropped).
  // Losing the connection ends the retries at once.
  static constexpr int kSendAttempts = 100;
  static constexpr int kQuickRetries = 10;

  explicit PacketConn(Options options = {});
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // Installs the channel's handlers on `conn` (whose Serve the caller runs),
  // starts its heartbeat and writer loop.
  Status Open(const Context& ctx, uint64_t id, const uniaddr::UniAddr& laddr, std::shared_ptr<ReceiveQueue> rq,
              std::shared_ptr<SendQueue> sq, std::shared_ptr<bridge::ConnImpl> conn);

  // Copies the packet the channel holds (taken from the receive queue)
  // into buf, cut to buf's size; waits while none is held. Fails with a
  // closed-connection error once the opening has ended.
  MsgReply ReadFrom(std::span<uint8_t> buf);
  // One relay message to `dst`; returns the packet length.
  proto::Counted WriteTo(std::span<const uint8_t> packet, const uniaddr::UniAddr& dst);
  Status Close();

  AddrPtr LocalAddr() const;
  uint64_t ID() const { return id_.load(); }
  bool Disabled() const;
  std::chrono::steady_clock::duration RTT() const { return std::chrono::steady_clock::duration(rtt_.load()); }
  Status SetDeadline(std::chrono::steady_clock::time_point) { return base::ok(); }
  Status SetReadDeadline(std::chrono::steady_clock::time_point) { return base::ok(); }
  Status SetWriteDeadline(std::chrono::steady_clock::time_point) { return base::ok(); }

 private:
  struct Opening;
  Status recvfunc(Opening& o, const Context& ctx, bridge::Conn& c, proto::Reader& payload, const bridge::Reply* reply);
  void writeloop(Opening& o);
  // Returns a message the writer took but could not send to the send queue.
  void handback(Opening& o, SendMsg msg);
  proto::Counted write(std::span<const uint8_t> packet, const uniaddr::UniAddr& dst, bool flush);
  void flush();  // what write(..., false) left in the connection's buffer
  void retire(const std::shared_ptr<Opening>& o);
  AddrPtr source(uint64_t peer_id);

  Options opt_;
  std::atomic<uint64_t> id_{0};
  std::atomic<int64_t> rtt_{0};

  mutable std::shared_mutex mu_;  // guards conn_, laddr_, opening_
  std::shared_ptr<bridge::ConnImpl> conn_;
  AddrPtr laddr_;
  std::shared_ptr<Opening> opening_;

  std::mutex open_mu_;  // serialises Open, Close and the destructor

  // Source addresses seen lately; used only on the reader's thread.
  static constexpr std::size_t kSourceCache = 8;
  std::array<std::pair<uint64_t, AddrPtr>, kSourceCache> sources_{};
  std::size_t next_source_ = 0;
  std::mutex sources_mu_;  // readers of different openings may overlap briefly
};

}  // namespace zenmar::relay
