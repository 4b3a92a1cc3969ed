// KCP sessions over one shared packet connection.
//
// A Listener owns the reading side of a DatagramConn: its reader thread
// demultiplexes datagrams by source address (the address's text form) into
// UDPSessions, creates a session for every new peer that opens a
// conversation and queues it for AcceptKCP (at most 128 waiting; the
// datagrams of further new peers are dropped until the queue drains).
// OpenConn creates outgoing sessions. A datagram from a known address with
// another conversation identifier replaces that address's session when it
// carries sequence number 0 (the peer started over) and is dropped
// otherwise.
//
// A UDPSession is a reliable ordered byte stream (or message stream, with
// stream mode off) with blocking Read/Write, deadlines, and a periodic
// update on the process-wide TimedSched that flushes the engine.
//
// Time: the engine, its FEC decoder and the update schedule run on the
// scheduler's clock (TimedSched::Clock(); a FakeClock in tests). Read,
// write and accept deadlines are real-time waits on the steady clock.
//
// Lifetimes: sessions and listeners are shared objects (std::shared_ptr).
// A session stays in its listener's table, and its update keeps running,
// until Close(); after Close() its update ends at its next run (one flush
// interval at most) and drops its reference. The listener's reader runs
// until the packet connection fails: Close() closes the connection only
// when the listener owns it (not with ServeConn), and destroying a listener
// waits for its reader, so close a shared connection first.
//
// Locks: each session's mu serialises every call into its engine, its
// transmit queue and its decoder; writes to the packet connection happen
// under it. The listener's table lock and a session's mu are never held
// together.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/buffer_pool.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/datagram_conn.h"
#include "kcp/sched.h"

namespace zenmar::kcp {

// "io: read/write on closed pipe": an operation on a closed session or
// listener. It is base::ErrClosedPipe().
const base::Error& ErrClosedPipe();
// "timeout": a session or accept deadline passed. Carries the identity of
// base::ErrTimeout().
const base::Error& ErrDeadline();
// "invalid operation": a write deadline on a listener.
const base::Error& ErrInvalidOperation();

// Datagrams shorter than a KCP header are never a conversation's.
inline constexpr std::size_t kMinDatagram = kOverhead;
// New incoming sessions waiting for AcceptKCP.
inline constexpr std::size_t kAcceptBacklog = 128;
// The largest MTU a session accepts: one packet-pool buffer.
inline constexpr int kMaxMtu = static_cast<int>(base::kPacketBufferSize);

class Listener;

class UDPSession : public std::enable_shared_from_this<UDPSession> {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr time_point kNoDeadline{};

  // Made by a Listener (incoming or OpenConn); `sched` runs its update.
  static std::shared_ptr<UDPSession> create(uint32_t conv, int dataShards, int parityShards,
                                            std::weak_ptr<Listener> l, std::shared_ptr<DatagramConn> conn,
                                            AddrPtr remote, TimedSched& sched = SystemTimedSched());
  UDPSession(const UDPSession&) = delete;
  UDPSession& operator=(const UDPSession&) = delete;
  ~UDPSession();

  // Blocks until bytes (stream mode) or one message are there; a message
  // longer than buf is handed out over several calls. Bytes received before
  // Close are still handed out after it. Fails with ErrDeadline(), the
  // connection's read error or, once nothing is left, ErrClosedPipe().
  base::Result<std::size_t> Read(std::span<uint8_t> buf);
  // Queues all of data once the send window has room (never a partial
  // write). Fails with ErrDeadline(), the stored write error or
  // ErrClosedPipe().
  base::Result<std::size_t> Write(std::span<const uint8_t> data);
  base::Result<std::size_t> WriteBuffers(std::span<const std::span<const uint8_t>> pieces);
  // WriteBuffers without waiting for the send window: all pieces are queued
  // at once (the caller bounds what it queues, see send_buffered_bytes).
  // Fails with the stored write error or ErrClosedPipe().
  base::Result<std::size_t> WriteBuffersNoWait(std::span<const std::span<const uint8_t>> pieces);
  // First call: last flush, send buffers released, removed from the
  // listener. Later calls: ErrClosedPipe().
  base::Status Close();

  AddrPtr LocalAddr() const;
  AddrPtr RemoteAddr() const { return remote_; }
  uint32_t GetConv() const { return conv_; }

  void SetDeadline(time_point t);
  void SetReadDeadline(time_point t);
  void SetWriteDeadline(time_point t);

  void SetStreamMode(bool on);
  // On: small writes wait for the next timer flush.
  void SetWriteDelay(bool on);
  // On: acknowledgements leave as soon as input is processed.
  void SetACKNoDelay(bool on);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(int snd, int rcv);
  // False (and no change) above 1500; otherwise the engine decides.
  bool SetMtu(int mtu);

  // One datagram from the listener's reader (kcpInput).
  void kcpInput(std::span<const uint8_t> data);
  // The packet connection failed to read: blocked and later reads get err.
  void notify_read_error(const base::Error& err);

  // Read-only views for tests and the multi link's diagnostics; take mu.
  uint32_t mss() const;
  uint32_t mtu() const;
  int WaitSnd() const;
  // Size of the next whole message the engine holds for Read (< 0: none).
  int PeekSize() const;
  bool closed() const { return die_.load(); }
  // Segment lengths of the send queue (not yet in flight).
  std::vector<std::size_t> queued_segment_sizes() const;
  bool has_fec_decoder() const;
  // Pool bytes held by the segments waiting to be sent or acknowledged
  // (send queue and send buffer): what a peer that stops acknowledging
  // makes us keep.
  std::size_t send_buffered_bytes() const;
  // fn runs whenever a Read may now return without waiting: bytes arrived,
  // a read error, Close, a changed read deadline. It runs under the
  // session's lock and must not call into the session (post work instead).
  // Empty removes it.
  void SetReadNotify(std::function<void()> fn);

 private:
  friend class Listener;
  UDPSession(uint32_t conv, int dataShards, int parityShards, std::weak_ptr<Listener> l,
             std::shared_ptr<DatagramConn> conn, AddrPtr remote, TimedSched& sched);
  // Close() without leaving the listener's table (the listener does that
  // itself when it replaces a session); false when already closed.
  bool close_local();

  void output(std::span<const uint8_t> datagram);  // under mu
  void uncork();                                   // under mu
  std::size_t queue_locked(std::span<const std::span<const uint8_t>> pieces);  // under mu
  void update();
  bool send_window_open() const;  // under mu
  void raise_read();             // under mu
  void raise_write();            // under mu
  void set_write_error(const base::Error& err);  // under mu

  const uint32_t conv_;
  std::weak_ptr<Listener> l_;
  std::shared_ptr<DatagramConn> conn_;
  AddrPtr remote_;
  TimedSched& sched_;
  std::string key_;  // remote_->String(): the key in the listener's table

  mutable std::mutex mu_;
  std::condition_variable read_cv_;   // read event, read error, die, deadline change
  std::condition_variable write_cv_;  // write event, write error, die, deadline change
  std::unique_ptr<KCP> kcp_;
  std::unique_ptr<FecDecoder> fecDecoder_;
  std::vector<RebuiltShard> rebuilt_;  // scratch for the decoder's output
  std::size_t headerSize_ = 0;
  bool ackNoDelay_ = false;
  bool writeDelay_ = false;
  time_point rd_{}, wd_{};
  bool read_event_ = false, write_event_ = false;
  std::optional<base::Error> socketReadError_, socketWriteError_;
  std::atomic<bool> die_{false};
  std::function<void()> read_notify_;

  // recvbuf: the rest of a message larger than the reader's buffer.
  std::vector<uint8_t> recvbuf_;
  std::size_t buf_off_ = 0, buf_len_ = 0;  // bufptr = recvbuf_[buf_off_, buf_off_+buf_len_)

  struct Pending {
    base::Buffer buf;
    std::size_t len;
  };
  std::vector<Pending> txqueue_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr time_point kNoDeadline{};

  // ServeConn: a listener over a connection it does not own; starts the
  // reader. FEC shape for its sessions: decoders only when both counts are
  // above 0.
  static std::shared_ptr<Listener> ServeConn(int dataShards, int parityShards, std::shared_ptr<DatagramConn> conn,
                                             TimedSched& sched = SystemTimedSched());
  // The same over a connection closed by Close().
  static std::shared_ptr<Listener> ServeOwnedConn(int dataShards, int parityShards,
                                                  std::shared_ptr<DatagramConn> conn,
                                                  TimedSched& sched = SystemTimedSched());
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The session for addr; .second is true when it existed already (its
  // settings untouched).
  std::pair<std::shared_ptr<UDPSession>, bool> OpenConn(const AddrPtr& addr);
  base::Status CloseConn(const PacketAddr& addr);
  // Closes every session in the table (for an owner that made them all).
  void CloseSessions();
  base::Result<std::shared_ptr<UDPSession>> AcceptKCP();
  // Applied to every incoming session before its first datagram is input
  // (settings such as the receive window must hold from the start: the
  // first acknowledgements already advertise it). Runs on the reader.
  void SetIncomingSetup(std::function<void(UDPSession&)> fn);

  void SetDeadline(time_point t) { SetReadDeadline(t); }
  void SetReadDeadline(time_point t);
  base::Status SetWriteDeadline(time_point t);
  AddrPtr Addr() const { return conn_->LocalAddr(); }
  // Fires die (accepts fail with ErrClosedPipe()); closes the connection
  // when owned. Accepted and opened sessions stay open; those waiting to be
  // accepted are closed, and no new ones are made. Later calls:
  // ErrClosedPipe().
  base::Status Close();

  // The reader's step for one datagram (public for the fuzzer and tests).
  void packet_input(std::span<const uint8_t> data, const AddrPtr& from);

  std::size_t session_count() const;
  std::size_t accept_backlog() const { return chAccepts_.size(); }
  std::shared_ptr<UDPSession> lookup(const std::string& key) const;

 private:
  friend class UDPSession;
  Listener(int dataShards, int parityShards, std::shared_ptr<DatagramConn> conn, bool own, TimedSched& sched);
  void start();
  void monitor();
  void notify_read_error(const base::Error& err);
  // Removes key's entry only while it still names s.
  void close_session(const std::string& key, const UDPSession* s);

  const int dataShards_, parityShards_;
  std::shared_ptr<DatagramConn> conn_;
  const bool ownConn_;
  TimedSched& sched_;

  mutable std::shared_mutex sessionLock_;
  std::unordered_map<std::string, std::shared_ptr<UDPSession>> sessions_;
  std::function<void(UDPSession&)> setup_;  // sessionLock_

  base::Chan<std::shared_ptr<UDPSession>> chAccepts_{kAcceptBacklog};
  // Fired by Close (ErrClosedPipe) or by the first read error: accepts
  // waiting on it end with its cause.
  base::Context die_ = base::Context::background().child();
  std::atomic<bool> closed_{false};
  std::mutex err_mu_;
  std::optional<base::Error> socketReadError_;
  std::atomic<int64_t> rd_{0};  // accept deadline, steady-clock ticks; 0 = none

  base::Task reader_;
};

}  // namespace zenmar::kcp
