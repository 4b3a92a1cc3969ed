// MultiLink: the relay link of every subnet whose link mode is not
// "single". Each member gets one reliable KCP session; a datagram written
// to the member travels as one frame (proto::Pack's format, identifier 0)
// on that session's byte stream, and the session's segments travel as
// relay messages through the single link in asynchronous mode (the
// agent's shared send queue). Members are addressed by their UniAddr with
// port 1, which also keys their session in the KCP listener.
//
// Reading. A session reader per member turns the member's byte stream back
// into frames. Readers are not threads: a reader is a small state machine
// driven by its session's read notification and run on a worker pool of
// kReaderWorkers threads, one step at a time per member (so each member's
// frames stay in order), however many members there are. A reader reads a
// few frames ahead (kReadAhead in multi_link.cpp): they wait until ReadFrom
// takes them, and while they are that many nothing more is read off that
// session, so KCP's flow control holds the sender back. ReadFrom takes the
// members with waiting frames in turn, a frame each. A reader reads the member's session once there is one (made
// by a write to the member, or accepted from it); it does not open one
// itself, as a conversation of its own would only race the member's. A
// session whose reading fails is closed and the next one is read. A reader
// runs while the member is registered in the mesh
// (`registered`); after RemovePeer and the member's removal nothing of it
// is delivered any more.
//
// Writing. WriteTo never blocks the device: it queues the frame whatever
// KCP's send window says, unless the member's session would then hold more
// than `send_budget` bytes of unacknowledged or unsent segments (a member
// that stopped acknowledging, or a reader far behind); then the datagram
// is dropped as a congested link would drop it and counted (Drops()). A failed write is logged ("ksend to %s fail:, %v") and closes
// the session; the device sees success either way.
//
// Lifecycle: create, then Serve (listener, session manager, accept loop),
// AddPeer/RemovePeer as members come and go, Close. The listener's packet
// reader waits on the agent's receive queue (Relays::Receive) and ends only
// when that queue closes: close it before dropping the last reference to
// the link (the agent does so at shutdown), or the destructor waits.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "base/worker_pool.h"
#include "bind/link_conn.h"
#include "mac/hardware_addr.h"
#include "bind/single_link.h"
#include "kcp/datagram_conn.h"
#include "kcp/sess.h"
#include "proto/frame.h"

namespace zenmar::bind {

// Members whose reader should run, waiting for the session manager.
inline constexpr std::size_t kServeQueue = 1024;
// Unsent plus unacknowledged segment memory allowed per session.
inline constexpr std::size_t kSendBudget = 4 * 1024 * 1024;
// Threads that run the session readers' steps.
inline constexpr std::size_t kReaderWorkers = 2;

// A member on the link, as the KCP listener sees it: its UniAddr.
class UniPacketAddr final : public kcp::PacketAddr {
 public:
  explicit UniPacketAddr(uniaddr::UniAddr a) : a_(std::move(a)) {}
  std::string String() const override { return a_.String(); }
  const uniaddr::UniAddr& uni() const { return a_; }

 private:
  uniaddr::UniAddr a_;
};

// The single link as the KCP listener's packet connection. A relay
// channel's read error (the single link's unexpected end of file, already
// logged there) is skipped: it concerns one datagram of one channel, and
// the listener stops reading for good on the first error it sees. The
// closed receive queue ends it.
//
// Sessions the listener made may still flush on the scheduler after the
// link closes (one not yet accepted has no reader to close it): after
// Close, writes fail without touching the single link, and Close returns
// only when the writes already under way have left it, so the single
// link's owner may go once the multi link is closed. A write under way
// may wait for room in the relay send queue; its owner closes that queue
// first.
class SingleLinkConn final : public kcp::DatagramConn {
 public:
  explicit SingleLinkConn(std::shared_ptr<LinkConn> link) : link_(std::move(link)) {}
  base::Result<Packet> ReadFrom(std::span<uint8_t> buf) override;
  base::Status WriteTo(std::span<const uint8_t> datagram, const kcp::PacketAddr& to) override;
  base::Status Close() override;
  kcp::AddrPtr LocalAddr() const override;
  void SetReadDeadline(time_point) override {}
  void SetWriteDeadline(time_point) override {}

 private:
  std::shared_ptr<LinkConn> link_;
  std::atomic<bool> closed_{false};
  std::atomic<int> writing_{0};  // writes inside the single link
};

// Turns a byte stream read in pieces of any size back into frames. Read
// into want(), then report the count with got(): true once a frame with a
// non-empty payload is complete (its payload() and id() stay valid until
// the next want()), an error for a header that fails its check (the stream
// cannot be resynchronised; start a new assembler for a new stream).
// Frames with an empty payload carry nothing and are skipped.
class FrameAssembler {
 public:
  std::span<uint8_t> want();
  Result<bool> got(std::size_t n);
  std::span<const uint8_t> payload() const { return payload_; }
  std::vector<uint8_t>& storage() { return payload_; }
  uint32_t id() const { return id_; }
  void reset();

 private:
  std::array<uint8_t, proto::kHeaderSize> header_{};
  std::size_t header_got_ = 0;
  bool in_payload_ = false;
  std::vector<uint8_t> payload_;
  std::size_t payload_got_ = 0;
  uint32_t id_ = 0;
};

class MultiLink final : public LinkConn {
 public:
  struct Deps {
    // The single link in asynchronous mode.
    std::shared_ptr<LinkConn> single;
    // Whether a member is registered in the mesh (LookupPeer by id).
    std::function<bool(uint64_t)> registered;
    // The full id of the registered member with this hardware address
    // (Mesh::LookupPeerByHardwareAddr): a session a member opens to us
    // carries only the hardware address, which drops bits of ids >= 2^32.
    // When empty, the address's own 32-bit PeerID() is taken.
    std::function<std::optional<uint64_t>(const mac::HardwareAddr&)> member_of;
    std::size_t send_budget = kSendBudget;
    // The scheduler of the sessions' updates (tests pass their own).
    kcp::TimedSched* sched = nullptr;
  };
  explicit MultiLink(Deps deps);
  ~MultiLink() override;
  MultiLink(const MultiLink&) = delete;
  MultiLink& operator=(const MultiLink&) = delete;

  // p2p::Link
  void AddPeer(uint64_t id) override;
  void RemovePeer(uint64_t id) override;
  Status Serve(const Context& ctx) override;

  // LinkConn
  Result<std::size_t> WriteTo(std::span<const uint8_t> datagram, const uniaddr::UniAddr& addr) override;
  Result<ReadResult> ReadFrom(std::span<uint8_t> buf) override;
  // ReadFrom waiting at most `wait`; base::ErrTimeout() after it.
  Result<ReadResult> ReadFor(std::span<uint8_t> buf, std::chrono::steady_clock::duration wait);
  uniaddr::UniAddr LocalAddr() const override { return d_.single->LocalAddr(); }
  Status Close() override;

  // Figures for tests and diagnostics.
  uint64_t Drops() const { return drops_.load(); }
  std::size_t session_count() const;
  std::size_t reader_count() const;
  // Send memory held by a member's session (0 without one).
  std::size_t send_buffered_bytes(uint64_t id) const;
  std::shared_ptr<kcp::Listener> listener() const;

 private:
  struct Reader;
  void serve();
  void acceptLoop();
  // The member id behind a session's address (see Deps::member_of).
  uint64_t member_id(const uniaddr::UniAddr& addr) const;
  void start_reader(uint64_t id);
  void wake(const std::shared_ptr<Reader>& r);
  void wake_reader(uint64_t id);
  void run(const std::shared_ptr<Reader>& r);
  // One step: reads until the session has nothing, a frame waits, or the
  // reader ends.
  void step(Reader& r);
  // The member is gone (or the link closed): ends the reader unless the
  // member came back meanwhile; true when it ended.
  bool end_reader(Reader& r);
  void drop_session(Reader& r, bool close);
  void configConn(kcp::UDPSession& s) const;
  Result<ReadResult> read(std::span<uint8_t> buf, std::optional<std::chrono::steady_clock::time_point> until);

  Deps d_;
  std::shared_ptr<SingleLinkConn> conn_;
  base::Chan<uint64_t> serveCh_{kServeQueue};
  std::atomic<bool> closed_{false};
  std::atomic<bool> served_{false};
  Context stop_ = Context::background().child();  // cancelled by Close
  std::once_flag close_once_;
  Status close_result_;

  mutable std::mutex lmu_;  // guards listener_
  std::shared_ptr<kcp::Listener> listener_;

  mutable std::mutex mu_;  // the manager's: guards readers_
  std::map<uint64_t, std::shared_ptr<Reader>> readers_;

  std::mutex rmu_;  // guards ready_ and each reader's waiting frames
  std::condition_variable rcv_;
  std::deque<std::shared_ptr<Reader>> ready_;

  std::atomic<uint64_t> drops_{0};
  base::WorkerPool pool_;
  base::Task manager_, acceptor_;
};

}  // namespace zenmar::bind
