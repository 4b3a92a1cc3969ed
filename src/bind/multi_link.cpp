#include "bind/multi_link.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "base/errc.h"
#include "base/format.h"
#include "logger/logger.h"
#include "proto/frame.h"

namespace zenmar::bind {

namespace {

// Session settings of every session the link creates or accepts.
constexpr bool kStreamMode = true;
constexpr bool kWriteDelay = true;
constexpr int kNoDelay = 0, kInterval = 10, kResend = 0, kNoCongestion = 1;
constexpr int kMtu = 1350;
constexpr int kSendWindow = 32768, kRecvWindow = 32768;
constexpr bool kAckNoDelay = false;

// 10 data and 0 parity shards: sessions send without forward error
// correction.
constexpr int kDataShards = 10, kParityShards = 0;

// Unexpected ends of file in a row after which the accept loop pauses.
constexpr int kEOFsBeforePause = 5;
constexpr auto kEOFPause = std::chrono::seconds(1);

// A read deadline that has always passed: a session Read returns at once
// with whatever is there.
const kcp::UDPSession::time_point kPast{std::chrono::nanoseconds(1)};

// Complete frames a reader keeps waiting for ReadFrom before it stops
// reading its session (KCP's flow control then holds the member back).
// More than one, so that ReadFrom rarely waits for a reader's step: each
// step is a hand-off to the pool.
constexpr std::size_t kReadAhead = 32;

uint64_t be64(const std::array<uint8_t, proto::kHeaderSize>& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

// ---- frames ----

void FrameAssembler::reset() {
  header_got_ = 0;
  in_payload_ = false;
  payload_got_ = 0;
  payload_.clear();
}

std::span<uint8_t> FrameAssembler::want() {
  if (in_payload_) return std::span<uint8_t>(payload_).subspan(payload_got_);
  return std::span<uint8_t>(header_).subspan(header_got_);
}

Result<bool> FrameAssembler::got(std::size_t n) {
  if (in_payload_) {
    payload_got_ += n;
    if (payload_got_ < payload_.size()) return false;
    in_payload_ = false;
    payload_got_ = 0;
    return true;
  }
  header_got_ += n;
  if (header_got_ < proto::kHeaderSize) return false;
  header_got_ = 0;
  const uint64_t h = be64(header_);
  auto hdr = proto::checkHeader(h);
  if (!hdr) return base::fail(errorf("unpack check header fail: [%d] %w", h, hdr.error()));
  id_ = hdr->first;
  payload_.resize(hdr->second);
  payload_got_ = 0;
  in_payload_ = hdr->second > 0;  // an empty frame carries nothing
  return false;
}

// ---- the single link as packet connection ----

base::Result<kcp::DatagramConn::Packet> SingleLinkConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) return base::fail(base::ErrNetClosed());
    auto r = link_->ReadFrom(buf);
    if (!r) {
      if (base::is(r.error(), ErrUnexpectedEOF())) continue;
      return base::fail(r.error());
    }
    return Packet{r->n, std::make_shared<UniPacketAddr>(r->addr)};
  }
}

base::Status SingleLinkConn::WriteTo(std::span<const uint8_t> datagram, const kcp::PacketAddr& to) {
  const auto* u = dynamic_cast<const UniPacketAddr*>(&to);
  if (!u) return base::fail(Error("not a uniaddr"));
  // Counted before closed_ is read: Close sets closed_ first, then waits
  // for the count, so a write either sees closed_ or is waited for.
  writing_.fetch_add(1);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() {
      if (n.fetch_sub(1) == 1) n.notify_all();
    }
  } leave{writing_};
  if (closed_) return base::fail(ErrClosedPipe());
  auto n = link_->WriteTo(datagram, u->uni());
  if (!n) return base::fail(n.error());
  return base::ok();
}

base::Status SingleLinkConn::Close() {
  closed_ = true;
  for (int n = writing_.load(); n != 0; n = writing_.load()) writing_.wait(n);
  return base::ok();
}

kcp::AddrPtr SingleLinkConn::LocalAddr() const { return std::make_shared<UniPacketAddr>(link_->LocalAddr()); }

// ---- readers ----

// One member's session reader. `sess`, the frame being assembled and
// `running` belong to the step that runs (one at a time per reader);
// `queued` (a complete frame waits for ReadFrom) and, while it is set, the
// frame are the link's rmu_'s.
struct MultiLink::Reader : std::enable_shared_from_this<MultiLink::Reader> {
  Reader(MultiLink* l, uint64_t member)
      : link(l),
        id(member),
        addr(uniaddr::ParsePeerIDPort(member, 1)),
        kaddr(std::make_shared<UniPacketAddr>(addr)) {}

  MultiLink* const link;
  const uint64_t id;
  const uniaddr::UniAddr addr;
  const std::shared_ptr<const UniPacketAddr> kaddr;

  std::atomic<int> pending{0};  // wake-ups not yet seen by a step
  bool ended = false;

  std::shared_ptr<kcp::UDPSession> sess;
  FrameAssembler frame;

  // rmu_: complete frames (identifier, payload) waiting for ReadFrom, and
  // whether the reader is on the link's ready list.
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> frames;
  bool listed = false;
};

MultiLink::MultiLink(Deps deps) : d_(std::move(deps)), pool_(kReaderWorkers, 1 << 20) {
  conn_ = std::make_shared<SingleLinkConn>(d_.single);
}

MultiLink::~MultiLink() {
  (void)Close();
  // The listener's reader is joined when the last reference goes (see the
  // header: the receive queue must be closed by then).
}

void MultiLink::configConn(kcp::UDPSession& s) const {
  s.SetStreamMode(kStreamMode);
  s.SetWriteDelay(kWriteDelay);
  s.SetNoDelay(kNoDelay, kInterval, kResend, kNoCongestion);
  s.SetMtu(kMtu);
  s.SetWindowSize(kSendWindow, kRecvWindow);
  s.SetACKNoDelay(kAckNoDelay);
}

std::shared_ptr<kcp::Listener> MultiLink::listener() const {
  std::lock_guard lock(lmu_);
  return listener_;
}

Status MultiLink::Serve(const Context&) {
  // Under the manager's lock: Close either sees what Serve started or Serve
  // sees the link closed.
  std::lock_guard serving(mu_);
  if (closed_) return base::fail(ErrClosedPipe());
  if (served_.exchange(true)) return base::ok();
  std::shared_ptr<kcp::Listener> l;
  if (d_.sched)
    l = kcp::Listener::ServeConn(kDataShards, kParityShards, conn_, *d_.sched);
  else
    l = kcp::Listener::ServeConn(kDataShards, kParityShards, conn_);
  if (!l) {
    Error err("listener not created");
    logger::Error("listen multi link fail: %v", err);
    return base::fail(err);
  }
  // Incoming sessions get the settings before their first datagram: a
  // receive window of the default size, advertised full while the reader
  // waits for ReadFrom, would stall the member until its window probe.
  l->SetIncomingSetup([this](kcp::UDPSession& s) { configConn(s); });
  {
    std::lock_guard lock(lmu_);
    listener_ = std::move(l);
  }
  manager_ = base::go([this] { serve(); });
  acceptor_ = base::go([this] { acceptLoop(); });
  return base::ok();
}

void MultiLink::AddPeer(uint64_t id) {
  // Waits while the queue is full; fails only once the link is closed.
  (void)serveCh_.send(Context::background(), id);
}

void MultiLink::RemovePeer(uint64_t id) {
  if (auto l = listener()) (void)l->CloseConn(UniPacketAddr(uniaddr::ParsePeerIDPort(id, 1)));
  // A reader still waiting for a session sees the member gone, too.
  wake_reader(id);
}

void MultiLink::serve() {
  for (;;) {
    auto id = serveCh_.recv(Context::background());
    if (!id) return;
    start_reader(*id);
  }
}

void MultiLink::start_reader(uint64_t id) {
  std::shared_ptr<Reader> r;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto& slot = readers_[id];
    if (!slot) {
      slot = std::make_shared<Reader>(this, id);
      fresh = true;
    }
    r = slot;
  }
  if (fresh) logger::Debug("start session: %d", id);
  // A running reader may be waiting for the session just accepted.
  wake(r);
}

void MultiLink::wake_reader(uint64_t id) {
  std::shared_ptr<Reader> r;
  {
    std::lock_guard lock(mu_);
    auto it = readers_.find(id);
    if (it == readers_.end()) return;
    r = it->second;
  }
  wake(r);
}

void MultiLink::acceptLoop() {
  auto l = listener();
  int eofs = 0;
  for (;;) {
    auto s = l->AcceptKCP();
    if (!s) {
      if (!base::is(s.error(), ErrUnexpectedEOF())) {
        logger::Warn("receive %v, return", s.error());
        return;
      }
      logger::Warn("receive %v, continue", s.error());
      if (++eofs >= kEOFsBeforePause) {
        logger::Error("receive %v, continue after 1 second", s.error());
        if (stop_.wait_for(kEOFPause)) return;
      }
      continue;
    }
    eofs = 0;
    configConn(**s);
    const auto* u = dynamic_cast<const UniPacketAddr*>((*s)->RemoteAddr().get());
    if (!u) {
      (void)(*s)->Close();
      continue;
    }
    const uint64_t id = member_id(u->uni());
    logger::Debug("accept and add peer: %d", id);
    if (!serveCh_.send(Context::background(), id)) return;
  }
}

uint64_t MultiLink::member_id(const uniaddr::UniAddr& addr) const {
  if (d_.member_of) {
    if (auto id = d_.member_of(addr.HardwareAddr())) return *id;
  }
  return addr.PeerID();
}

void MultiLink::wake(const std::shared_ptr<Reader>& r) {
  if (r->pending.fetch_add(1) != 0) return;  // a step runs or is queued
  if (!pool_.post([this, r] { run(r); })) r->pending = 0;
}

void MultiLink::run(const std::shared_ptr<Reader>& r) {
  for (;;) {
    const int seen = r->pending.load();
    step(*r);
    if (r->pending.fetch_sub(seen) == seen) return;
  }
}

void MultiLink::drop_session(Reader& r, bool close) {
  if (!r.sess) return;
  r.sess->SetReadNotify({});
  if (close) (void)r.sess->Close();
  r.sess.reset();
  // Frames already complete stay for ReadFrom; a half-read one goes.
  r.frame.reset();
}

bool MultiLink::end_reader(Reader& r) {
  std::unique_lock lock(mu_);
  // Under the manager's lock: an AddPeer for a member stored again either
  // finds this reader still listed (and it goes on here) or none.
  if (!closed_ && d_.registered(r.id)) return false;
  auto it = readers_.find(r.id);
  if (it != readers_.end() && it->second.get() == &r) readers_.erase(it);
  lock.unlock();
  r.ended = true;
  // Whatever the member's session still holds is never delivered; a
  // session a non-member opened to us is not kept either.
  drop_session(r, true);
  {
    std::lock_guard rl(rmu_);
    r.frames.clear();
  }
  if (auto l = listener()) (void)l->CloseConn(*r.kaddr);
  if (!closed_) {
    logger::Warn("peer %d not found", r.id);
  }
  return true;
}

void MultiLink::step(Reader& r) {
  while (!r.ended) {
    if (closed_) {
      end_reader(r);
      return;
    }
    {
      std::lock_guard lock(rmu_);
      if (r.frames.size() >= kReadAhead) return;  // ReadFrom wakes us once it took one
    }
    if (!r.sess) {
      if (!d_.registered(r.id)) {
        if (end_reader(r)) return;
        continue;
      }
      // The member's session comes from a write or from the member: one
      // made here with a conversation of our own would race the member's
      // (each side replaces the other's) without anything to say.
      auto l = listener();
      auto s = l ? l->lookup(r.kaddr->String()) : nullptr;
      if (!s) return;  // woken when one is made or accepted
      s->SetReadDeadline(kPast);
      r.sess = s;
      std::weak_ptr<Reader> weak = r.weak_from_this();
      s->SetReadNotify([this, weak] {
        if (auto rr = weak.lock()) wake(rr);
      });
    }
    auto n = r.sess->Read(r.frame.want());
    if (!n) {
      if (base::is(n.error(), kcp::ErrDeadline())) return;  // nothing yet: the notification brings us back
      logger::Warn("peer %d receive %v, continue", r.id, n.error());
      // A session that failed stays failed: closed, it leaves the table
      // and the next one made for the member is read.
      drop_session(r, true);
      continue;
    }
    auto done = r.frame.got(*n);
    if (!done) {
      // The stream cannot be resynchronised: a fresh session (new
      // conversation) replaces this one on both sides.
      logger::Warn("peer %d receive %v, continue", r.id, done.error());
      drop_session(r, true);
      continue;
    }
    if (!*done) continue;
    std::lock_guard lock(rmu_);
    r.frames.emplace_back(r.frame.id(), std::move(r.frame.storage()));
    r.frame.storage() = {};
    if (!r.listed) {
      r.listed = true;
      ready_.push_back(r.shared_from_this());
      rcv_.notify_one();
    }
  }
}

// ---- reading ----

Result<ReadResult> MultiLink::ReadFrom(std::span<uint8_t> buf) { return read(buf, std::nullopt); }

Result<ReadResult> MultiLink::ReadFor(std::span<uint8_t> buf, std::chrono::steady_clock::duration wait) {
  return read(buf, std::chrono::steady_clock::now() + wait);
}

Result<ReadResult> MultiLink::read(std::span<uint8_t> buf,
                                   std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(rmu_);
  for (;;) {
    auto ready = [&] { return closed_ || !ready_.empty(); };
    if (until) {
      if (!rcv_.wait_until(lock, *until, ready)) return base::fail(base::ErrTimeout());
    } else {
      rcv_.wait(lock, ready);
    }
    if (closed_) return base::fail(ErrClosedPipe());
    std::shared_ptr<Reader> r = std::move(ready_.front());
    ready_.pop_front();
    if (r->frames.empty()) {  // its reader ended meanwhile
      r->listed = false;
      continue;
    }
    const bool was_full = r->frames.size() >= kReadAhead;
    auto [frame_id, payload] = std::move(r->frames.front());
    r->frames.pop_front();
    // Members take turns, a frame each.
    if (r->frames.empty())
      r->listed = false;
    else
      ready_.push_back(r);
    lock.unlock();
    const std::size_t size = payload.size();
    const std::size_t n = std::min(size, buf.size());
    std::memcpy(buf.data(), payload.data(), n);
    if (n < size) logger::Info("discard pkt: len: %d, err: %v, id: %d, sz: %d", size - n, "<nil>", frame_id, size);
    if (was_full) wake(r);
    if (d_.registered(r->id)) return ReadResult{n, r->addr};
    lock.lock();
  }
}

// ---- writing ----

Result<std::size_t> MultiLink::WriteTo(std::span<const uint8_t> datagram, const uniaddr::UniAddr& addr) {
  auto l = listener();
  if (!l || closed_) return base::fail(ErrClosedPipe());
  auto header = proto::Header(0, datagram.size());
  if (!header) return base::fail(errorf("pack msg: %w: %d", proto::ErrMessageTooLong(), datagram.size()));
  auto [s, existed] = l->OpenConn(std::make_shared<UniPacketAddr>(addr));
  if (!existed) {
    // Close may have passed its sweep of the sessions since the check
    // above: then this one is ours to close.
    if (closed_) {
      (void)s->Close();
      return base::fail(ErrClosedPipe());
    }
    configConn(*s);
    wake_reader(member_id(addr));
  }
  // What the frame will take at most: its segments each hold a pool
  // buffer until acknowledged.
  const std::size_t mss = s->mss();
  const std::size_t frame = proto::kHeaderSize + datagram.size();
  const std::size_t cost = (frame / mss + 2) * base::kPacketBufferSize;
  if (s->send_buffered_bytes() + cost > d_.send_budget) {
    drops_.fetch_add(1);
    return datagram.size();
  }
  // Never wait for the send window: the budget bounds what waits instead.
  const std::span<const uint8_t> pieces[] = {*header, datagram};
  auto w = s->WriteBuffersNoWait(pieces);
  if (!w) {
    Error err = errorf("pack write header fail: %w", w.error());
    logger::Error("ksend to %s fail:, %v", addr.String(), err);
    (void)s->Close();
    return std::size_t{0};
  }
  return datagram.size();
}

// ---- closing and figures ----

Status MultiLink::Close() {
  std::call_once(close_once_, [this] {
    std::vector<Error> errs;
    {
      // Under the manager's lock: no reader starts after this.
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    stop_.cancel();
    serveCh_.close();
    if (auto l = listener()) {
      if (auto st = l->Close(); !st) errs.push_back(st.error());
    }
    {
      std::lock_guard lock(rmu_);
      rcv_.notify_all();
    }
    if (manager_.joinable()) manager_.join();
    if (acceptor_.joinable()) acceptor_.join();
    // Every reader sees closed_ at its next step and ends with its session.
    std::vector<std::shared_ptr<Reader>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, r] : readers_) all.push_back(r);
    }
    for (auto& r : all) wake(r);
    pool_.close();
    {
      std::lock_guard lock(mu_);
      readers_.clear();
    }
    {
      std::lock_guard lock(rmu_);
      ready_.clear();
    }
    // Sessions no reader held (one a write opened for a non-member, or
    // while this closed): the link made them all.
    if (auto l = listener()) l->CloseSessions();
    (void)conn_->Close();
    if (auto st = d_.single->Close(); !st) errs.push_back(st.error());
    if (!errs.empty()) close_result_ = base::fail(base::join(std::move(errs)));
  });
  return close_result_;
}

std::size_t MultiLink::session_count() const {
  auto l = listener();
  return l ? l->session_count() : 0;
}

std::size_t MultiLink::reader_count() const {
  std::lock_guard lock(mu_);
  return readers_.size();
}

std::size_t MultiLink::send_buffered_bytes(uint64_t id) const {
  auto l = listener();
  if (!l) return 0;
  auto s = l->lookup(uniaddr::ParsePeerIDPort(id, 1).String());
  return s ? s->send_buffered_bytes() : 0;
}

}  // namespace zenmar::bind
