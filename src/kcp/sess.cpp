/*
 * Runs KCP sessions over a datagram socket. A Listener's reader thread takes each datagram, finds
 * the session by the sender's address string and feeds it in, or creates a session and queues it
 * for AcceptKCP. Each UDPSession guards its KCP engine with mu_: engine output is copied into
 * txqueue_ and sent by uncork() while the lock is still held, and update() reschedules itself on
 * the TimedSched until the session closes. Read and Write block on condition variables, which are
 * woken by incoming data, the update, deadline changes, errors and close. Closing a session first
 * runs close_local() and only then takes the Listener's table lock.
 */
#include "kcp/sess.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "base/bytes.h"
#include "base/errc.h"

namespace zenmar::kcp {

namespace {

// Read and write deadlines are real-time waits on condition variables,
// given by callers on the steady clock; protocol time (the engine's timers,
// the update schedule) comes from the scheduler's clock.
using Clock = std::chrono::steady_clock;

// Little-endian fields at an offset the caller has checked.
uint16_t u16le(std::span<const uint8_t> b, std::size_t off) { return base::ByteReader(b.subspan(off)).u16le(); }
uint32_t u32le(std::span<const uint8_t> b, std::size_t off) { return base::ByteReader(b.subspan(off)).u32le(); }

// A conversation identifier nobody can predict: a stale or spoofed
// datagram must not land in a new conversation.
uint32_t random_conv() {
  uint8_t b[4] = {};
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked, or fail with EINTR; the loop keeps going until
    // all four bytes are filled.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Kernels before 3.17: the library's device-backed source.
      std::random_device rd;
      return rd();
    }
  }
  return u32le(b, 0);
}

}  // namespace

const base::Error& ErrClosedPipe() { return base::ErrClosedPipe(); }
const base::Error& ErrDeadline() {
  // The error carries the timeout code, so callers can test it by its code; the function-local
  // static is built once and shared by every caller.
  static const base::Error e(base::make_error_code(base::Errc::timeout), "timeout");
  return e;
}
const base::Error& ErrInvalidOperation() {
  static const base::Error e("invalid operation");
  return e;
}

// ---------------------------------------------------------------------------
// UDPSession

std::shared_ptr<UDPSession> UDPSession::create(uint32_t conv, int dataShards, int parityShards,
                                               std::weak_ptr<Listener> l, std::shared_ptr<DatagramConn> conn,
                                               AddrPtr remote, TimedSched& sched) {
  // The session must be owned by a shared_ptr before its first update, because update()
  // reschedules itself through shared_from_this. The lambda's copy of s keeps the session alive
  // until an update finds it closed.
  std::shared_ptr<UDPSession> s(
      new UDPSession(conv, dataShards, parityShards, std::move(l), std::move(conn), std::move(remote), sched));
  sched.Put([s] { s->update(); }, sched.Clock().now());
  return s;
}

UDPSession::UDPSession(uint32_t conv, int dataShards, int parityShards, std::weak_ptr<Listener> l,
                       std::shared_ptr<DatagramConn> conn, AddrPtr remote, TimedSched& sched)
    : conv_(conv),
      l_(std::move(l)),
      conn_(std::move(conn)),
      remote_(std::move(remote)),
      sched_(sched),
      key_(remote_->String()),
      recvbuf_(base::kPacketBufferSize) {
  // This tree has no sending FEC encoder: sessions send plain KCP
  // datagrams (headerSize 0) and decode what an encoding peer sends.
  fecDecoder_ = FecDecoder::create(dataShards, parityShards, sched_.Clock());
  headerSize_ = 0;
  // The engine calls output() from flush() and Input(), and every call site in this file holds
  // mu_, so txqueue_ is only touched under that lock.
  kcp_ = std::make_unique<KCP>(conv, [this](std::span<const uint8_t> d) { output(d); }, sched_.Clock());
  kcp_->ReserveBytes(static_cast<int>(headerSize_));
}

UDPSession::~UDPSession() = default;

void UDPSession::output(std::span<const uint8_t> datagram) {
  // Anything shorter than one segment header plus the reserved prefix is dropped instead of
  // queued.
  if (datagram.size() < headerSize_ + kOverhead) return;
  Pending p{base::packet_pool().get(), datagram.size()};
  std::memcpy(p.buf.data(), datagram.data(), datagram.size());
  txqueue_.push_back(std::move(p));
}

void UDPSession::uncork() {
  // The queued datagrams are sent in order. After the first failed write the error is recorded and
  // the rest are discarded, because the queue is cleared either way.
  if (txqueue_.empty()) return;
  for (auto& p : txqueue_) {
    if (auto st = conn_->WriteTo({p.buf.data(), p.len}, *remote_); !st) {
      set_write_error(st.error());
      break;
    }
  }
  txqueue_.clear();  // buffers go back to the pool
}

void UDPSession::set_write_error(const base::Error& err) {
  // Only the first write error is kept; Write and WriteBuffers keep reporting it.
  if (socketWriteError_) return;
  socketWriteError_ = err;
  write_cv_.notify_all();
}

bool UDPSession::send_window_open() const {
  // The window is open only while the waiting segments are below both the local send window and
  // the peer's advertised window: with snd_wnd 32, rmt_wnd 16 and 16 waiting, it is closed.
  const auto waiting = static_cast<uint32_t>(kcp_->WaitSnd());
  return waiting < kcp_->snd_wnd() && waiting < kcp_->rmt_wnd();
}

void UDPSession::raise_read() {
  read_event_ = true;
  read_cv_.notify_all();
  // The read notify callback runs with mu_ held, so it must not call back into this session.
  if (read_notify_) read_notify_();
}

void UDPSession::raise_write() {
  write_event_ = true;
  write_cv_.notify_all();
}

void UDPSession::update() {
  // The first check avoids taking the lock once the session is closed. Returning without Put drops
  // the scheduler's last reference to the session.
  if (die_.load()) return;  // closed: not rescheduled, drops its reference
  uint32_t interval;
  {
    std::lock_guard lock(mu_);
    // Closed while this waited for the lock: close_local made the last
    // flush.
    if (die_.load()) return;
    // flush returns the delay until the next update is needed; that delay sets the next due time
    // below.
    interval = kcp_->flush(false);
    if (send_window_open()) raise_write();
    uncork();
  }
  // Put is called after mu_ is released, so the scheduler's lock is never taken while mu_ is held.
  sched_.Put([self = shared_from_this()] { self->update(); },
             sched_.Clock().now() + std::chrono::milliseconds(interval));
}

void UDPSession::kcpInput(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (is_fec_packet(data)) {
    // An FEC packet too short to hold its header plus the 2-byte size field is ignored.
    if (data.size() < kFecHeaderSizePlus2) return;
    // A peer may send FEC although we were made without: decode with the
    // smallest shape and let the decoder detect the real one.
    if (!fecDecoder_) fecDecoder_ = FecDecoder::create(1, 1, sched_.Clock());
    rebuilt_.clear();
    if (fecDecoder_) fecDecoder_->decode(data, rebuilt_);
    // Only data shards carry a KCP segment, at kFecHeaderSizePlus2 bytes in. Parity shards only
    // help the decoder rebuild lost data shards, which are fed below with the flag false.
    if (u16le(data, 4) == kTypeData) kcp_->Input(data.subspan(kFecHeaderSizePlus2), true, ackNoDelay_);
    for (auto& r : rebuilt_) {
      auto payload = rebuilt_payload(r.bytes());
      if (!payload.empty()) kcp_->Input(payload, false, ackNoDelay_);
    }
    rebuilt_.clear();
  } else {
    kcp_->Input(data, true, ackNoDelay_);
  }
  // Input may complete a message, move the peer's window or queue acknowledgements; the waiters
  // are woken and any output is sent at once.
  if (kcp_->PeekSize() > 0) raise_read();
  if (send_window_open()) raise_write();
  uncork();
}

void UDPSession::notify_read_error(const base::Error& err) {
  std::lock_guard lock(mu_);
  // Set by the Listener when its socket fails; only the first error is kept, and Read returns it
  // once nothing is left to hand out.
  if (socketReadError_) return;
  socketReadError_ = err;
  read_cv_.notify_all();
  if (read_notify_) read_notify_();
}

base::Result<std::size_t> UDPSession::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    // What arrived before Close is still handed out; only an empty session
    // reports the close.
    if (buf_len_ > 0) {
      // Leftover bytes of a message that did not fit a caller's buffer are served first. Example:
      // a 3000-byte message read with 1000-byte buffers comes back as 1000, 1000 and 1000.
      const std::size_t n = std::min(buf_len_, buf.size());
      std::memcpy(buf.data(), recvbuf_.data() + buf_off_, n);
      buf_off_ += n;
      buf_len_ -= n;
      return n;
    }
    // PeekSize is positive only when a whole message is ready; a message that fits is received
    // straight into the caller's buffer.
    if (int size = kcp_->PeekSize(); size > 0) {
      const auto n = static_cast<std::size_t>(size);
      if (buf.size() >= n) {
        kcp_->Recv(buf);
        return n;
      }
      // recvbuf_ grows to the largest oversized message and never shrinks.
      if (recvbuf_.size() < n) recvbuf_.resize(n);
      kcp_->Recv(std::span<uint8_t>(recvbuf_.data(), n));
      const std::size_t give = buf.size();
      std::memcpy(buf.data(), recvbuf_.data(), give);
      buf_off_ = give;
      buf_len_ = n - give;
      return give;
    }
    if (die_.load()) return base::fail(ErrClosedPipe());
    if (socketReadError_) return base::fail(*socketReadError_);
    // The deadline is copied first, so a call to SetReadDeadline (rd_ != deadline) wakes the wait
    // and the loop then uses the new value.
    const time_point deadline = rd_;
    if (deadline != kNoDeadline && Clock::now() >= deadline) return base::fail(ErrDeadline());
    auto woken = [&] { return read_event_ || die_.load() || socketReadError_.has_value() || rd_ != deadline; };
    if (deadline != kNoDeadline) {
      read_cv_.wait_until(lock, deadline, woken);
    } else {
      read_cv_.wait(lock, woken);
    }
    // The flag is cleared after each wake, so the next wait blocks until a new signal arrives.
    read_event_ = false;
  }
}

base::Result<std::size_t> UDPSession::Write(std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[1] = {data};
  return WriteBuffers(one);
}

base::Result<std::size_t> UDPSession::WriteBuffers(std::span<const std::span<const uint8_t>> pieces) {
  std::unique_lock lock(mu_);
  for (;;) {
    // A write error is checked before close, so a session that failed and then closed still
    // reports the socket error.
    if (socketWriteError_) return base::fail(*socketWriteError_);
    if (die_.load()) return base::fail(ErrClosedPipe());
    // The window is checked before the deadline, so a write whose deadline has passed still
    // succeeds when there is room.
    if (send_window_open()) return queue_locked(pieces);
    const time_point deadline = wd_;
    if (deadline != kNoDeadline && Clock::now() >= deadline) return base::fail(ErrDeadline());
    auto woken = [&] {
      return write_event_ || die_.load() || socketWriteError_.has_value() || wd_ != deadline;
    };
    if (deadline != kNoDeadline) {
      write_cv_.wait_until(lock, deadline, woken);
    } else {
      write_cv_.wait(lock, woken);
    }
    write_event_ = false;
  }
}

std::size_t UDPSession::queue_locked(std::span<const std::span<const uint8_t>> pieces) {
  std::size_t total = 0;
  // Each piece is cut into mss-sized Send calls: with mss 1376, a 3000-byte piece goes out as
  // 1376, 1376 and 248 bytes. The return value is the total of all pieces.
  const std::size_t mss = kcp_->mss();
  for (auto piece : pieces) {
    total += piece.size();
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), mss);
      kcp_->Send(piece.first(n));
      piece = piece.subspan(n);
    }
  }
  const auto waiting = static_cast<uint32_t>(kcp_->WaitSnd());
  // A full window or a write delay that is off flushes now; otherwise the segments wait for the
  // next scheduled update.
  if (waiting >= kcp_->snd_wnd() || waiting >= kcp_->rmt_wnd() || !writeDelay_) {
    kcp_->flush(false);
    uncork();
  }
  return total;
}

// Unlike WriteBuffers, this never waits for the window: the data is queued even when the window is
// full.
base::Result<std::size_t> UDPSession::WriteBuffersNoWait(std::span<const std::span<const uint8_t>> pieces) {
  std::lock_guard lock(mu_);
  if (socketWriteError_) return base::fail(*socketWriteError_);
  if (die_.load()) return base::fail(ErrClosedPipe());
  return queue_locked(pieces);
}

bool UDPSession::close_local() {
  // The exchange lets only the first caller go on; die_ is set before mu_ is taken, so an update
  // already waiting for the lock sees it and returns.
  if (die_.exchange(true)) return false;
  std::lock_guard lock(mu_);
  // The last flush sends what is pending before ReleaseTX and the decoder release; then every
  // waiter and the read callback are woken to see die_.
  kcp_->flush(false);
  uncork();
  kcp_->ReleaseTX();
  if (fecDecoder_) fecDecoder_->release();
  read_cv_.notify_all();
  write_cv_.notify_all();
  if (read_notify_) read_notify_();
  return true;
}

base::Status UDPSession::Close() {
  // A second Close fails with ErrClosedPipe. The table entry is removed only after mu_ is
  // released, so the two locks are never held together.
  if (!close_local()) return base::fail(ErrClosedPipe());
  // mu is released before the table lock is taken.
  if (auto l = l_.lock()) l->close_session(key_, this);
  return base::ok();
}

AddrPtr UDPSession::LocalAddr() const { return conn_->LocalAddr(); }

void UDPSession::SetDeadline(time_point t) {
  std::lock_guard lock(mu_);
  rd_ = t;
  wd_ = t;
  // Raising both events wakes blocked calls, so they re-check against the new deadline.
  raise_read();
  raise_write();
}
void UDPSession::SetReadDeadline(time_point t) {
  std::lock_guard lock(mu_);
  rd_ = t;
  raise_read();
}
void UDPSession::SetWriteDeadline(time_point t) {
  std::lock_guard lock(mu_);
  wd_ = t;
  raise_write();
}

void UDPSession::SetStreamMode(bool on) {
  std::lock_guard lock(mu_);
  kcp_->SetStreamMode(on);
}
void UDPSession::SetWriteDelay(bool on) {
  std::lock_guard lock(mu_);
  writeDelay_ = on;
}
void UDPSession::SetACKNoDelay(bool on) {
  std::lock_guard lock(mu_);
  ackNoDelay_ = on;
}
void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lock(mu_);
  kcp_->NoDelay(nodelay, interval, resend, nc);
}
void UDPSession::SetWindowSize(int snd, int rcv) {
  std::lock_guard lock(mu_);
  kcp_->WndSize(snd, rcv);
}
bool UDPSession::SetMtu(int mtu) {
  // An MTU above kMaxMtu is rejected without touching the engine.
  if (mtu > kMaxMtu) return false;
  std::lock_guard lock(mu_);
  kcp_->SetMtu(mtu);
  return true;
}

uint32_t UDPSession::mss() const {
  std::lock_guard lock(mu_);
  return kcp_->mss();
}
uint32_t UDPSession::mtu() const {
  std::lock_guard lock(mu_);
  return kcp_->mtu();
}
int UDPSession::WaitSnd() const {
  std::lock_guard lock(mu_);
  return kcp_->WaitSnd();
}
int UDPSession::PeekSize() const {
  std::lock_guard lock(mu_);
  return kcp_->PeekSize();
}
std::vector<std::size_t> UDPSession::queued_segment_sizes() const {
  std::lock_guard lock(mu_);
  std::vector<std::size_t> out;
  const auto& q = kcp_->snd_queue();
  for (std::size_t i = 0; i < q.size(); ++i) out.push_back(q[i].h.len);
  return out;
}
std::size_t UDPSession::send_buffered_bytes() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // The data buffer sizes are summed over both the waiting queue and the sent but unacknowledged
  // buffer.
  for (const auto* q : {&kcp_->snd_queue(), &kcp_->snd_buf()})
    for (std::size_t i = 0; i < q->size(); ++i) n += (*q)[i].data.size();
  return n;
}
void UDPSession::SetReadNotify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  read_notify_ = std::move(fn);
}
bool UDPSession::has_fec_decoder() const {
  std::lock_guard lock(mu_);
  return fecDecoder_ != nullptr;
}

// ---------------------------------------------------------------------------
// Listener

Listener::Listener(int dataShards, int parityShards, std::shared_ptr<DatagramConn> conn, bool own, TimedSched& sched)
    : dataShards_(dataShards), parityShards_(parityShards), conn_(std::move(conn)), ownConn_(own), sched_(sched) {}

std::shared_ptr<Listener> Listener::ServeConn(int dataShards, int parityShards, std::shared_ptr<DatagramConn> conn,
                                              TimedSched& sched) {
  // The two factories differ only in ownership: an owned conn is closed by Close() and by the
  // destructor.
  std::shared_ptr<Listener> l(new Listener(dataShards, parityShards, std::move(conn), false, sched));
  l->start();
  return l;
}

std::shared_ptr<Listener> Listener::ServeOwnedConn(int dataShards, int parityShards,
                                                   std::shared_ptr<DatagramConn> conn, TimedSched& sched) {
  std::shared_ptr<Listener> l(new Listener(dataShards, parityShards, std::move(conn), true, sched));
  l->start();
  return l;
}

void Listener::start() {
  // The reader starts only after construction, once a shared_ptr owns the Listener, because
  // packet_input uses weak_from_this().
  reader_ = base::go([this] { monitor(); });
}

Listener::~Listener() {
  // Closing an owned conn makes ReadFrom fail, which ends monitor() so that join returns; with a
  // conn it does not own, join waits until reading fails.
  if (ownConn_) (void)conn_->Close();
  reader_.join();
}

void Listener::monitor() {
  // One pool buffer is reused for every datagram, so packet_input must be done with the data
  // before the next read.
  base::Buffer buf = base::packet_pool().get();
  for (;;) {
    auto r = conn_->ReadFrom(buf.span());
    if (!r) {
      notify_read_error(r.error());
      return;
    }
    packet_input({buf.data(), r->n}, r->from);
  }
}

void Listener::notify_read_error(const base::Error& err) {
  {
    std::lock_guard lock(err_mu_);
    if (socketReadError_) return;
    socketReadError_ = err;
  }
  // Cancelling die_ wakes any AcceptKCP caller. The sessions are copied under the shared lock and
  // told outside it, so the table lock and a session's mu_ are never held together.
  die_.cancel(err);
  std::vector<std::shared_ptr<UDPSession>> all;
  {
    std::shared_lock lock(sessionLock_);
    for (auto& [k, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) s->notify_read_error(err);
}

void Listener::packet_input(std::span<const uint8_t> data, const AddrPtr& from) {
  // Datagrams below kMinDatagram or with no sender address are dropped, which keeps the
  // fixed-offset reads below in bounds.
  if (data.size() < kMinDatagram || !from) return;
  const std::string key = from->String();
  std::shared_ptr<UDPSession> s;
  {
    std::shared_lock lock(sessionLock_);
    if (auto it = sessions_.find(key); it != sessions_.end()) s = it->second;
  }

  // Where the conversation identifier and sequence number sit depends on
  // whether the datagram is an FEC packet (8-byte header before the KCP
  // segment) or a plain segment. Parity packets carry neither.
  bool has_conv = false;
  uint32_t conv = 0, sn = 0;
  // The type field sits at offset 4. For an FEC data shard the segment starts at 8, so conv is at
  // 8 and sn at 8 + 12 = 20; for a plain segment they are at 0 and 12.
  switch (u16le(data, 4)) {
    case kTypeData:
      if (data.size() >= kFecHeaderSizePlus2 + kOverhead) {
        has_conv = true;
        conv = u32le(data, 8);
        sn = u32le(data, 20);
      }
      break;
    case kTypeParity:
      break;
    default:
      has_conv = true;
      conv = u32le(data, 0);
      sn = u32le(data, 12);
      break;
  }

  if (s) {
    // Parity shards carry no conv and go to the session the address already has.
    if (!has_conv || conv == s->GetConv()) {
      s->kcpInput(data);
      return;
    }
    // Another conv with sn 0 is taken as a new conversation's first segment and replaces the
    // session; any other sn is dropped.
    if (sn != 0) return;  // a stray datagram of another conversation
    // The peer started a new conversation from the same address.
    (void)s->close_local();
    close_session(key, s.get());
    s.reset();
  }
  // A session is created only for a datagram with a conv, while the accept queue has room and the
  // listener is open.
  if (!has_conv || chAccepts_.size() >= kAcceptBacklog || closed_.load()) return;
  s = UDPSession::create(conv, dataShards_, parityShards_, weak_from_this(), conn_, from, sched_);
  std::function<void(UDPSession&)> setup;
  {
    std::shared_lock lock(sessionLock_);
    // The setup callback is copied under the table lock and run after it is released.
    setup = setup_;
  }
  if (setup) setup(*s);  // the table lock and the session's mu never together
  // The first datagram is fed before the session is in the table, so the session already holds its
  // data when AcceptKCP returns it.
  s->kcpInput(data);
  {
    // Under the table lock, which Close takes to set closed_: a session is
    // either queued before Close drains the queue or never queued.
    std::unique_lock lock(sessionLock_);
    if (!closed_.load()) {
      sessions_[key] = s;
      // Only this thread adds to the queue, so the room checked above is
      // still there.
      (void)chAccepts_.try_send(s);
      return;
    }
  }
  (void)s->close_local();
}

std::pair<std::shared_ptr<UDPSession>, bool> Listener::OpenConn(const AddrPtr& addr) {
  const std::string key = addr->String();
  // The exclusive lock is held across lookup and insert, so two calls for the same address cannot
  // create two sessions. A session opened here is never queued for AcceptKCP; the bool tells
  // whether it already existed.
  std::unique_lock lock(sessionLock_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return {it->second, true};
  auto s = UDPSession::create(random_conv(), dataShards_, parityShards_, weak_from_this(), conn_, addr, sched_);
  sessions_[key] = s;
  return {s, false};
}

base::Status Listener::CloseConn(const PacketAddr& addr) {
  auto s = lookup(addr.String());
  // Closing an address with no session succeeds and does nothing.
  if (!s) return base::ok();
  return s->Close();
}

void Listener::CloseSessions() {
  std::vector<std::shared_ptr<UDPSession>> all;
  {
    std::shared_lock lock(sessionLock_);
    for (auto& [k, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) (void)s->Close();  // each takes the table lock to leave it
}

void Listener::SetIncomingSetup(std::function<void(UDPSession&)> fn) {
  std::unique_lock lock(sessionLock_);
  setup_ = std::move(fn);
}

std::shared_ptr<UDPSession> Listener::lookup(const std::string& key) const {
  std::shared_lock lock(sessionLock_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t Listener::session_count() const {
  std::shared_lock lock(sessionLock_);
  return sessions_.size();
}

void Listener::close_session(const std::string& key, const UDPSession* s) {
  std::unique_lock lock(sessionLock_);
  // A replaced session's late Close must not remove its successor.
  if (auto it = sessions_.find(key); it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

base::Result<std::shared_ptr<UDPSession>> Listener::AcceptKCP() {
  if (closed_.load()) return base::fail(ErrClosedPipe());
  const int64_t rd = rd_.load();
  // rd_ holds a count since the epoch, and 0 means no deadline. The wait ends when an entry
  // arrives, die_ is cancelled or the deadline passes.
  base::Context ctx = die_;
  if (rd != 0) ctx = die_.with_deadline(time_point(time_point::duration(rd)));
  auto r = chAccepts_.recv(ctx);
  if (r) return std::move(*r);
  // closed_ is checked first, so a wait ended by Close reports ErrClosedPipe; a passed deadline is
  // mapped to ErrDeadline.
  if (closed_.load()) return base::fail(ErrClosedPipe());
  if (base::is(r.error(), base::ErrDeadlineExceeded())) return base::fail(ErrDeadline());
  return base::fail(r.error());
}

// A time_point whose count is 0 clears the deadline.
void Listener::SetReadDeadline(time_point t) { rd_.store(t.time_since_epoch().count()); }

// A listener has no writes, so setting a write deadline always fails.
base::Status Listener::SetWriteDeadline(time_point) { return base::fail(ErrInvalidOperation()); }

base::Status Listener::Close() {
  {
    std::unique_lock lock(sessionLock_);
    // closed_ is set under the table lock, the same lock packet_input holds while it queues a
    // session, so no session is queued after the drain below.
    if (closed_.exchange(true)) return base::fail(ErrClosedPipe());
  }
  die_.cancel(ErrClosedPipe());
  // Sessions nobody accepted have no owner to close them; they would run
  // on the scheduler for good.
  for (auto s = chAccepts_.try_recv(); s; s = chAccepts_.try_recv()) (void)(*s)->Close();
  if (ownConn_) return conn_->Close();
  return base::ok();
}

}  // namespace zenmar::kcp
