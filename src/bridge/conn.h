// Bridge connection: one upgraded stream to a relay node turned into a
// multiplexed channel of plain messages, requests and replies (frames of
// proto/frame.h), which can later be switched to a raw stream.
//
// Identifier word of a bridge frame (bit 31 = most significant):
//   31..24  0x11 on frames this side sends; ignored on receipt
//   23      reply flag
//   22      request flag
//   21..20  connection type the sender asks the receiver to switch to
//   19..0   message number
// A frame with the request flag and no reply flag is a request (answered
// with the same identifier plus the reply flag); with both flags it is a
// reply, matched to the waiting request; without the request flag a plain
// message.
//
// Connection types: 0 framed (Serve reads frames; Send and requests work),
// 1 raw (Serve has stopped; Read, Write and Splice work), 2 closed. The
// type only rises.
//
// Ownership and threads: a ConnImpl is held by a shared_ptr of its owner.
// Serve is its only reader (run on a task of its own, e.g. with Start). The
// receive handler runs on Serve's thread; command bodies and blocked reply
// deliveries run on tasks the connection owns (Go); the destructor joins
// them, so the owner must drop its last reference outside the connection's
// own handlers. Any thread may Send, request, reply or Close; Close runs the
// close handler once, on the calling thread. No lock is held across a
// network wait except the write lock, which covers exactly one frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/blocking_queue.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "proto/frame.h"
#include "proto/stream.h"

namespace zenmar::bridge {

using Bytes = std::vector<uint8_t>;

// Connection types.
inline constexpr uint32_t kTypeFramed = 0;
inline constexpr uint32_t kTypeRaw = 1;
inline constexpr uint32_t kTypeClosed = 2;

// Identifier bits.
inline constexpr uint32_t kTopByte = 0x11000000;
inline constexpr uint32_t kReplyFlag = 0x00800000;
inline constexpr uint32_t kRequestFlag = 0x00400000;
inline constexpr uint32_t kTypeShift = 20;
inline constexpr uint32_t kTypeBits = 0x00300000;
inline constexpr uint32_t kNumberMask = 0x000FFFFF;

inline uint32_t MessageID(uint32_t n) { return kTopByte | (n & kNumberMask); }
inline uint32_t RequestID(uint32_t type, uint32_t n) {
  return kTopByte | kRequestFlag | ((type & 3) << kTypeShift) | (n & kNumberMask);
}

// "conn type error", "unexpected EOF", "handle is nil" (plain sentinels;
// test with is()). A raw read or write in the wrong mode wraps
// base::ErrClosedPipe(); the closed-connection error is base::ErrNetClosed().
const Error& ErrConnType();
const Error& ErrUnexpectedEOF();

// The per-connection message-number counter shared by plain messages and
// requests: values run 1, 2, ..., 16777214, 1, ... (a value reaching
// 0xFFFFFF resets the counter). Frames carry only its low 20 bits, so
// numbers repeat every 2^20 uses; they need to be distinct only among
// requests in flight.
class MsgID {
 public:
  explicit MsgID(uint32_t start = 0) : v_(start) {}
  uint32_t Next();

 private:
  std::atomic<uint32_t> v_;
};

class Conn;

// Sends its bytes as the reply frame of one request.
using Reply = std::function<Status(std::span<const uint8_t>)>;
// (context, connection, payload, reply function or null for plain messages).
using HandlerReceive = std::function<Status(const Context&, Conn&, proto::Reader&, const Reply*)>;
using HandlerClose = std::function<void(Conn&)>;
// Wraps a stream; a chain is applied in list order around the buffered
// reader/writer for every framed read and write once installed.
using MiddleWare = std::function<std::shared_ptr<proto::StreamReader>(std::shared_ptr<proto::StreamReader>)>;

struct SpliceResult {
  uint64_t out = 0;  // from the other stream to the node
  uint64_t in = 0;   // from the node to the other stream, buffered bytes included
  Status status;
};

// The operations of a bridge connection.
class Conn {
 public:
  using time_point = base::Conn::time_point;
  virtual ~Conn() = default;

  virtual Status Close() = 0;
  // A null handler is a programming error (std::invalid_argument "handle is nil").
  virtual void HandleClosed(HandlerClose h) = 0;
  virtual void HandleReceive(HandlerReceive h) = 0;
  virtual std::string LocalAddr() const = 0;
  // Nothing in the agent installs middleware; this implementation refuses
  // it (logs and ignores) rather than carry an unused per-frame chain.
  virtual void RWMiddleWare(std::vector<MiddleWare> m) = 0;
  virtual Result<std::size_t> Read(std::span<uint8_t> buf) = 0;
  virtual std::string RemoteAddr() const = 0;
  // A request with connection type 0.
  virtual Result<Bytes> Request(const Context& ctx, std::span<const uint8_t> payload) = 0;
  // One plain message; returns the payload bytes written.
  virtual proto::Counted Send(proto::Buffers buffers) = 0;
  virtual Status SetDeadline(time_point t) = 0;
  virtual Status SetReadDeadline(time_point t) = 0;
  virtual Status SetWriteDeadline(time_point t) = 0;
  // Copies both ways between the raw node stream and `other` until both
  // directions end; then closes `other` and this connection.
  virtual SpliceResult Splice(const Context& ctx, base::Conn& other) = 0;
  virtual uint32_t Type() const = 0;
  virtual Status Write(std::span<const uint8_t> data) = 0;

  // Runs fn on a task owned by the connection (joined when it is destroyed).
  virtual void Go(std::function<void()> fn) = 0;
};

// The table of requests waiting for their replies.
class reply {
 public:
  using Queue = base::BlockingQueue<std::shared_ptr<Bytes>>;
  // Registers a queue under the request identifier built from the next
  // message number, calls send(identifier) and waits for the reply or the
  // end of ctx.
  Result<Bytes> Exec(const Context& ctx, uint32_t type, const std::function<Status(uint32_t)>& send);
  // The queue waiting for this reply identifier (reply flag ignored), if any.
  std::shared_ptr<Queue> Lookup(uint32_t id) const;
  uint32_t NextMsgID() { return msgid_.Next(); }
  std::size_t Pending() const;

 private:
  mutable std::shared_mutex mu_;
  MsgID msgid_;
  std::unordered_map<uint32_t, std::shared_ptr<Queue>> queue_;
};

class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  // How long a reply waits for its requester once the requester is not
  // ready at once; after that the reply is dropped.
  static constexpr std::chrono::seconds kReplyHandOff{1};
  // After one splice direction ends, the other direction's source gets a
  // read deadline this far ahead, so a half-closed pipe cannot linger.
  static constexpr std::chrono::seconds kSpliceLinger{60};

  ConnImpl(std::unique_ptr<base::Conn> stream, HandlerReceive on_receive, HandlerClose on_close,
           std::size_t buffer_size = proto::kDefaultBufferSize);
  ~ConnImpl() override;
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  // The frame reader loop: runs until the stream fails (the connection is
  // then closed and the error returned), the context ends (closed; the
  // context's error), or the type rises above 0 (success; nothing closed).
  Status Serve(const Context& ctx);
  // Runs Serve on a task owned by the connection; on_end gets its result.
  void Start(const Context& ctx, std::function<void(const Status&)> on_end = {});
  // Raises the type to `type` when higher.
  void Upgrade(uint32_t type);
  Result<Bytes> request(const Context& ctx, std::span<const uint8_t> payload, uint32_t type);
  proto::Counted send(uint32_t id, proto::Buffers buffers, bool flush = true);

  Status Close() override;
  void HandleClosed(HandlerClose h) override;
  void HandleReceive(HandlerReceive h) override;
  std::string LocalAddr() const override { return stream_->local_address(); }
  void RWMiddleWare(std::vector<MiddleWare> m) override;
  Result<std::size_t> Read(std::span<uint8_t> buf) override;
  std::string RemoteAddr() const override { return stream_->remote_address(); }
  Result<Bytes> Request(const Context& ctx, std::span<const uint8_t> payload) override {
    return request(ctx, payload, kTypeFramed);
  }
  proto::Counted Send(proto::Buffers buffers) override;
  // Send that leaves the frame in the write buffer (pushed out when the
  // buffer fills, by the next Send or by Flush): for a writer that has more
  // frames right behind this one and flushes once after the last.
  proto::Counted SendDeferred(proto::Buffers buffers);
  Status Flush();
  Status SetDeadline(time_point t) override;
  Status SetReadDeadline(time_point t) override;
  Status SetWriteDeadline(time_point t) override;
  SpliceResult Splice(const Context& ctx, base::Conn& other) override;
  uint32_t Type() const override { return type_.load(); }
  Status Write(std::span<const uint8_t> data) override;
  void Go(std::function<void()> fn) override;

  // From now on every task of the connection (command bodies, reply
  // deliveries) runs at once on the thread that starts it, which for
  // frames is Serve's: for a harness that calls Serve on its own thread
  // with handlers that never block (fuzzers), so one input costs no thread
  // hand-off. Call before Serve starts. A reply that overtook its requester
  // is dropped instead of handed over, since nothing else could run
  // meanwhile to take it.
  void RunTasksInline() { inline_tasks_.store(true); }

  // Requests waiting for a reply (tests, diagnostics).
  std::size_t PendingRequests() const { return replying_.Pending(); }
  // Joins every task the connection started; not from one of them.
  void Wait() { tasks_.JoinAll(); }

 private:
  Status on_frame(const Context& ctx, uint32_t id, proto::Reader& payload);
  Status type_error(uint32_t type);
  void raise_type(uint32_t type);

  std::unique_ptr<base::Conn> stream_;
  proto::ConnStream io_;
  proto::BufReader rd_;
  proto::BufWriter wr_;
  std::mutex wlock_;
  std::atomic<uint32_t> type_{kTypeFramed};
  std::atomic<bool> closed_{false};
  std::atomic<bool> inline_tasks_{false};
  reply replying_;

  mutable std::mutex handlers_mu_;
  std::shared_ptr<const HandlerReceive> on_receive_;
  std::shared_ptr<const HandlerClose> on_close_;
  // Cancelled by Close: the context handlers and command bodies run under.
  Context life_ = Context::background().child();
  std::vector<Context::Registration> life_links_;  // guarded by handlers_mu_

  base::TaskList tasks_;  // last member: joined before the rest is destroyed
};

}  // namespace zenmar::bridge
