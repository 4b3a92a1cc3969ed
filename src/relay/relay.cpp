#include "relay/relay.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stop_token>
#include <utility>

#include "base/bytes.h"
#include "base/errc.h"
#include "base/format.h"
#include "bridge/conn.h"

namespace zenmar::relay {

const Error& ErrRelayNotEnabled() {
  static const Error* err = new Error("relay not enabled");
  return *err;
}

HeldPackets::HeldPackets() : ring_(std::make_unique_for_overwrite<uint8_t[]>(kRingBytes)) {}

std::optional<std::size_t> HeldPackets::room_locked(std::size_t n) {
  if (count_ == 0) return 0;
  if (count_ == kMaxHeld) return std::nullopt;
  const std::size_t oldest = held_[first_].at;
  const Held& last = newest();
  const std::size_t end = last.at + last.len;
  if (last.at >= oldest) {  // one run from oldest to end: room after it, else before it
    if (kRingBytes - end >= n) return end;
    if (oldest >= n) return 0;
    return std::nullopt;
  }
  if (oldest - end >= n) return end;  // wrapped: room between end and oldest
  return std::nullopt;
}

std::optional<std::span<uint8_t>> HeldPackets::Reserve(std::size_t n) {
  std::unique_lock lock(mu_);
  std::optional<std::size_t> at;
  while (!closed_ && !(at = room_locked(n))) {
    holder_waiting_ = true;
    holder_needs_ = n;
    holder_.wait(lock);
    holder_waiting_ = false;
  }
  if (closed_) return std::nullopt;
  reserved_at_ = *at;
  return std::span<uint8_t>(ring_.get() + *at, n);
}

std::optional<std::span<uint8_t>> HeldPackets::TryReserve(std::size_t n) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  auto at = room_locked(n);
  if (!at) return std::nullopt;
  reserved_at_ = *at;
  return std::span<uint8_t>(ring_.get() + *at, n);
}

bool HeldPackets::Hold(std::size_t n, AddrPtr addr, std::optional<Error> err) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  ++count_;
  Held& h = newest();
  h.at = reserved_at_;
  h.len = n;
  h.reply = MsgReply{n, std::move(addr), std::move(err)};
  bytes_ += n;
  const bool wake = readers_waiting_ > 0;
  // Outside the lock, so the reader does not wake into a held lock. The
  // variables live as long as the opening, which outlives both sides.
  lock.unlock();
  if (wake) readers_.notify_one();
  return true;
}

void HeldPackets::DropNewest() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return;
  Held& h = newest();
  bytes_ -= h.len;
  h.reply = MsgReply{};
  --count_;
}

MsgReply HeldPackets::Take(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  ++readers_waiting_;
  readers_.wait(lock, [&] { return count_ > 0 || closed_; });
  --readers_waiting_;
  if (closed_) return MsgReply{0, nullptr, errorf("relay read: %w", *closed_)};
  Held& h = held_[first_];
  const std::size_t n = std::min(h.len, buf.size());
  std::memcpy(buf.data(), ring_.get() + h.at, n);
  MsgReply r{n, std::move(h.reply.Addr), std::move(h.reply.Err)};
  h.reply = MsgReply{};
  bytes_ -= h.len;
  first_ = (first_ + 1) % kMaxHeld;
  --count_;
  // The reader thread waits for room; wake it once half the ring is free
  // (or at once when nothing is held), not for every packet taken.
  const bool wake = holder_waiting_ && room_locked(holder_needs_) &&
                    (count_ == 0 || (count_ <= kMaxHeld / 2 && bytes_ <= kRingBytes / 2));
  lock.unlock();
  if (wake) holder_.notify_one();
  return r;
}

void HeldPackets::Close(const Error& err) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = err;
  for (; count_ > 0; --count_, first_ = (first_ + 1) % kMaxHeld) held_[first_].reply = MsgReply{};
  bytes_ = 0;
  readers_.notify_all();
  holder_.notify_all();
}

// Everything one Open creates; retired (stopped, joined, released) by the
// next Open, by Close or by the destructor.
struct PacketConn::Opening {
  // Ends when the connection closes (lost, Close, a newer Open): the
  // writer and the heartbeat stop, held packets are dropped.
  Context live = Context::background();
  HeldPackets held;
  // Closes held when `live` ends (connection lost, Close, a newer Open).
  std::optional<std::stop_callback<std::function<void()>>> rq_closer;
  std::shared_ptr<bridge::ConnImpl> conn;
  std::shared_ptr<ReceiveQueue> recvq;
  std::shared_ptr<SendQueue> sendq;
  AddrPtr laddr;
  MacBytes own{};
  bridge::HandlerReceive commands;
  std::unique_ptr<heartbeat::Heartbeat> hb;
  base::Task hb_task, writer;
};

PacketConn::PacketConn(Options options) : opt_(std::move(options)) {}

PacketConn::~PacketConn() {
  (void)Close();
  std::shared_ptr<Opening> o;
  {
    std::lock_guard lock(open_mu_);
    std::unique_lock w(mu_);
    o = std::move(opening_);
  }
  if (o) retire(o);
}

void PacketConn::retire(const std::shared_ptr<Opening>& o) {
  o->live.cancel();
  if (o->hb) o->hb->Stop();
  if (o->hb_task.joinable()) o->hb_task.join();
  if (o->writer.joinable()) o->writer.join();
  (void)o->conn->Close();
  o->conn->Wait();  // its reader and command tasks
}

Status PacketConn::Open(const Context& ctx, uint64_t id, const uniaddr::UniAddr& laddr,
                        std::shared_ptr<ReceiveQueue> rq, std::shared_ptr<SendQueue> sq,
                        std::shared_ptr<bridge::ConnImpl> conn) {
  std::lock_guard serial(open_mu_);
  std::shared_ptr<Opening> old;
  {
    std::unique_lock lock(mu_);
    old = std::move(opening_);
  }
  if (old) retire(old);

  auto o = std::make_shared<Opening>();
  o->live = ctx.child();
  o->conn = conn;
  o->recvq = std::move(rq);
  o->sendq = std::move(sq);
  o->laddr = std::make_shared<const uniaddr::UniAddr>(laddr);
  const auto& hw = laddr.HardwareAddr().bytes();
  if (hw.size() != o->own.size()) return base::fail(errorf("relay: own address %s is not a peer address", laddr.String()));
  std::copy(hw.begin(), hw.end(), o->own.begin());
  // The node's requests (its pings and any other command) get an empty "r".
  o->commands = bridge::CmdHandler(
      [](const Context&, bridge::Conn&, std::string_view, std::span<const uint8_t>) -> Result<bridge::Bytes> {
        return bridge::Bytes{};
      },
      "relay");

  Opening* op = o.get();
  // When the opening ends, its packets are dropped and so are the offers
  // they still have on the receive queue (no reader takes a channel only to
  // be told it closed).
  o->rq_closer.emplace(o->live.stop_token(), std::function<void()>([this, op] {
    op->held.Close(base::ErrNetClosed());
    op->recvq->erase_if([this](const std::shared_ptr<PacketConn>& pc) { return pc.get() == this; });
  }));
  conn->HandleReceive([this, op](const Context& c, bridge::Conn& bc, proto::Reader& payload, const bridge::Reply* reply) {
    return recvfunc(*op, c, bc, payload, reply);
  });

  heartbeat::Config cfg;
  cfg.HandlerPong = [this](heartbeat::Duration rtt) {
    rtt_.store(rtt.count());
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
    opt_.logs.Info("relay rtt: %.2f ms", static_cast<double>(us) / 1000.0);
  };
  cfg.LogError = logger::WithPrefix(opt_.logs.Error, "RELAY");
  o->hb = std::make_unique<heartbeat::Heartbeat>(bridge::Command(conn), cfg, *opt_.clock);
  {
    std::unique_lock lock(mu_);
    laddr_ = o->laddr;
    conn_ = conn;
    opening_ = o;
  }
  id_.store(id);
  conn->HandleClosed([this, op](bridge::Conn&) {
    op->hb->Stop();
    op->live.cancel(base::ErrNetClosed());
    std::unique_lock lock(mu_);
    if (conn_ == op->conn) {  // not a connection an Open has replaced
      conn_.reset();
      laddr_.reset();
    }
  });
  // The heartbeat runs under `live`, not just Stop(): a connection lost
  // before the heartbeat's task got going would otherwise find nothing to
  // stop and leave it pinging a dead connection.
  if (!opt_.receive_only) {
    o->hb_task = base::go([op] { (void)op->hb->Start(op->live); });
    o->writer = base::go([this, op] { writeloop(*op); });
  }
  return base::ok();
}

AddrPtr PacketConn::source(uint64_t peer_id) {
  std::lock_guard lock(sources_mu_);
  for (auto& [id, addr] : sources_)
    if (addr && id == peer_id) return addr;
  auto addr = std::make_shared<const uniaddr::UniAddr>(uniaddr::ParsePeerIDPort(peer_id, 1));
  sources_[next_source_] = {peer_id, addr};
  next_source_ = (next_source_ + 1) % kSourceCache;
  return addr;
}

Status PacketConn::recvfunc(Opening& o, const Context& ctx, bridge::Conn& c, proto::Reader& payload,
                            const bridge::Reply* reply) {
  if (reply) return o.commands(ctx, c, payload, reply);

  uint8_t header[kHeaderSize];
  std::size_t got[1] = {0};
  const std::span<uint8_t> bufs[] = {header};
  (void)payload.ReadMsg(bufs, got);
  if (got[0] < kHeaderSize) {
    opt_.logs.Warn("receive a bad ethernet pkt, size: %d", got[0]);
    return base::ok();
  }
  auto addrs = Is(header, opt_.logs);
  if (!addrs) {
    opt_.logs.Warn("not a ethernet pkt: %x", std::span<const uint8_t>(header));
    return base::ok();
  }
  if (addrs->dst != o.own) return base::ok();  // not for us; Unpack discards the rest

  // Read the packet straight into the room the held packets leave (a
  // packet longer than the largest one a frame carries cannot come; Unpack
  // would discard the rest), hold it and offer the channel once for it.
  // Dropped when the connection closes or the agent closed the receive
  // queue.
  // (At least one byte, so that an empty packet reads as end of data.)
  auto room = o.held.Reserve(std::clamp<std::size_t>(payload.Remaining(), 1, kMaxPacket));
  if (!room) return base::ok();
  const std::span<uint8_t> out[] = {*room};
  std::size_t n[1] = {0};
  auto read = payload.ReadMsg(out, n);
  std::optional<Error> err;
  if (!read.ok()) err = read.status.error();
  base::ByteReader src(std::span<const uint8_t>(addrs->src).subspan(2));
  // The peer id: bytes 2..5 of the source address.
  if (!o.held.Hold(n[0], source(src.u32be()), std::move(err))) return base::ok();
  if (!o.recvq->push(o.live, shared_from_this())) o.held.DropNewest();
  return base::ok();
}

MsgReply PacketConn::ReadFrom(std::span<uint8_t> buf) {
  std::shared_ptr<Opening> o;
  {
    std::shared_lock lock(mu_);
    o = opening_;
  }
  if (!o || o->live.done()) return MsgReply{0, nullptr, errorf("relay read: %w", base::ErrNetClosed())};
  return o->held.Take(buf);
}

proto::Counted PacketConn::WriteTo(std::span<const uint8_t> packet, const uniaddr::UniAddr& dst) {
  return write(packet, dst, true);
}

proto::Counted PacketConn::write(std::span<const uint8_t> packet, const uniaddr::UniAddr& dst, bool flush) {
  std::shared_ptr<bridge::ConnImpl> conn;
  AddrPtr own;
  {
    std::shared_lock lock(mu_);
    conn = conn_;
    own = laddr_;
  }
  if (!conn) {
    opt_.logs.Error("relay %d not enabled", id_.load());
    return {0, base::fail(base::join({ErrRelayNotEnabled(), base::ErrClosedPipe()}))};
  }
  const auto& d = dst.HardwareAddr().bytes();
  const auto& s = own->HardwareAddr().bytes();
  if (d.size() != 6) return {0, base::fail(errorf("relay: destination %s is not a peer address", dst.String()))};
  MacBytes dm, sm;
  std::copy(d.begin(), d.end(), dm.begin());
  std::copy(s.begin(), s.end(), sm.begin());
  auto header = BuildHeader(dm, sm);
  const std::span<const uint8_t> bufs[] = {header, packet};
  auto r = flush ? conn->Send(bufs) : conn->SendDeferred(bufs);
  if (!r.ok()) {
    opt_.logs.Warn("relay send fail: %v", r.status.error());
    return {0, r.status};
  }
  return {packet.size(), base::ok()};
}

void PacketConn::flush() {
  std::shared_ptr<bridge::ConnImpl> conn;
  {
    std::shared_lock lock(mu_);
    conn = conn_;
  }
  if (!conn) return;
  if (auto st = conn->Flush(); !st) opt_.logs.Warn("relay send fail: %v", st.error());
}

void PacketConn::writeloop(Opening& o) {
  // The loop runs only while this opening's connection lives: once it is
  // lost the channel takes nothing more from the shared send queue, so the
  // other nodes' channels carry the traffic instead of this one spending
  // up to 5 s of retries on every message it took. A message in hand when
  // the connection goes is handed back to the queue for them.
  //
  // Messages that are already waiting on the send queue go out in one
  // write: each is left in the connection's buffer, and the buffer is
  // flushed once the queue has nothing more at hand.
  bool pending = false;
  for (;;) {
    if (o.live.done()) break;
    auto msg = o.sendq->try_pop();
    if (!msg) {
      if (pending) flush();
      pending = false;
      msg = o.sendq->pop(o.live);
      if (!msg) return;  // connection lost, Close, a newer Open, or the agent closed the send queue
    }
    if (!msg->Addr) continue;
    for (int n = 1; n <= kSendAttempts; ++n) {
      auto r = write(msg->P, *msg->Addr, false);
      if (r.ok()) {
        pending = true;
        break;
      }
      opt_.logs.Warn("async write to %s fail: %v", msg->Addr->String(), r.status.error());
      if (o.live.done()) {
        handback(o, std::move(*msg));
        return;
      }
      if (n > kQuickRetries && !opt_.clock->sleep_for(o.live, std::chrono::milliseconds(n))) {
        handback(o, std::move(*msg));
        return;
      }
    }
  }
  if (pending) flush();
}

void PacketConn::handback(Opening& o, SendMsg msg) {
  // Never waits: with the queue full the message is dropped, as a lost
  // connection drops what it had in flight anyway; waiting here could hold
  // up the next Open, which joins this writer.
  (void)o.sendq->try_push(std::move(msg));
}

Status PacketConn::Close() {
  std::lock_guard serial(open_mu_);
  std::shared_ptr<bridge::ConnImpl> conn;
  std::shared_ptr<Opening> o;
  {
    std::unique_lock lock(mu_);
    if (!conn_) return base::ok();
    conn = std::move(conn_);
    laddr_.reset();
    o = opening_;
  }
  if (o) o->live.cancel();  // the writer ends
  auto st = conn->Close();
  if (o) {
    // Join the writer and heartbeat now; the opening itself stays until the
    // next Open or destruction, so late readers find it closed.
    if (o->hb) o->hb->Stop();
    if (o->hb_task.joinable()) o->hb_task.join();
    if (o->writer.joinable()) o->writer.join();
  }
  return st;
}

AddrPtr PacketConn::LocalAddr() const {
  std::shared_lock lock(mu_);
  return laddr_;
}

bool PacketConn::Disabled() const {
  std::shared_lock lock(mu_);
  return conn_ == nullptr;
}

}  // namespace zenmar::relay
