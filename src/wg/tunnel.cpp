#include "wg/tunnel.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/errc.h"
#include "base/format.h"
#include "wg/message.h"
#include "wg/uapi.h"

namespace zenmar::wg {
namespace {

using namespace std::chrono_literals;

// The timer thread wakes at least this often while up: the core arms new
// timers from the data path (the nearest is seconds away), so this bounds
// how late they can run.
constexpr auto kTimerMaxSleep = 250ms;
// Learned endpoint texts are cached; past this many the cache starts over.
constexpr std::size_t kMaxCachedEndpoints = 4096;
// Room left after a packet read from the TUN device: padding to 16 bytes
// and the authentication tag are written there in place.
constexpr std::size_t kSealSlack = 15 + kTagSize;

bool tun_gone(const Error& err) {
  return is(err, std::errc::bad_file_descriptor) || is(err, std::errc::io_error) ||
         is(err, std::errc::no_such_device) || is(err, std::error_code(EBADFD, std::generic_category()));
}

}  // namespace

Tunnel::Tunnel(std::unique_ptr<tun::Device> tun, std::unique_ptr<Bind> bind, logger::Logs log,
               std::function<void()> on_removed, base::Clock& clock)
    : log_(std::move(log)),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      on_removed_(std::move(on_removed)),
      clock_(clock),
      core_(clock, [&] {
        DeviceOptions o;
        o.roaming = true;  // like the stock implementations, until DisableRoaming
        return o;
      }()),
      ctx_(base::Context::background().child()) {
  if (auto mtu = tun_->MTU(); mtu && *mtu > 0) core_.set_mtu(static_cast<std::size_t>(*mtu));
  tun_task_ = base::go([this] { tun_reader(); });
  timer_task_ = base::go([this] { timer_loop(); });
  event_task_ = base::go([this] { event_loop(); });
}

Tunnel::~Tunnel() { Close(); }

void Tunnel::DisableRoaming() {
  std::lock_guard lock(core_mu_);
  core_.set_roaming(false);
}

Status Tunnel::Up() {
  std::lock_guard lock(state_mu_);
  if (closed_.load()) return base::fail(base::ErrNetClosed());
  if (up_.load()) return base::ok();
  return up_locked();
}

Status Tunnel::Down() {
  std::lock_guard lock(state_mu_);
  down_locked();
  return base::ok();
}

void Tunnel::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_.exchange(true)) return;
  ctx_.cancel();
  // The event thread may be inside Up/Down: join it before taking the state lock.
  event_task_.join();
  timer_task_.join();
  {
    std::lock_guard lock(state_mu_);
    down_locked();
  }
  tun_->Close();
  tun_task_.join();
  std::lock_guard lock(core_mu_);
  endpoints_.clear();
}

Status Tunnel::up_locked() {
  uint16_t port;
  {
    std::lock_guard lock(core_mu_);
    port = core_.listen_port();
  }
  auto opened = bind_->Open(port);
  if (!opened) return base::fail(errorf("open binding on port %d: %w", port, opened.error()));
  if (mark_ != 0) {
    if (auto st = bind_->SetMark(mark_); !st) log_.Error("set mark %d: %v", mark_, st.error());
  }
  {
    std::lock_guard lock(core_mu_);
    core_.set_listen_port(opened->port);
    bound_port_ = opened->port;
  }
  up_.store(true);
  for (auto& fn : opened->receive) receivers_.push_back(base::go([this, fn = std::move(fn)] { receiver(fn); }));
  log_.Debug("Interface up, listening on port %d", opened->port);
  return base::ok();
}

void Tunnel::down_locked() {
  if (!up_.exchange(false)) return;
  bind_->Close();
  receivers_.clear();  // joins: the closed binding ends every receive function
  log_.Debug("Interface down");
}

Endpoint* Tunnel::endpoint_locked(std::string_view text) {
  if (auto it = endpoints_.find(text); it != endpoints_.end()) return it->second.get();
  auto parsed = bind_->ParseEndpoint(text);
  if (!parsed) return nullptr;
  if (endpoints_.size() >= kMaxCachedEndpoints) endpoints_.clear();
  return endpoints_.emplace(std::string(text), std::move(*parsed)).first->second.get();
}

Status Tunnel::IpcSet(std::string_view body) {
  std::lock_guard lock(state_mu_);
  Status st;
  uint16_t port;
  uint32_t mark;
  std::vector<Outgoing> outgoing;
  {
    std::lock_guard core_lock(core_mu_);
    st = uapi_set(core_, body, [this](std::string_view text) -> Status {
      auto parsed = bind_->ParseEndpoint(text);
      if (!parsed) return base::fail(parsed.error());
      if (endpoints_.size() >= kMaxCachedEndpoints) endpoints_.clear();
      endpoints_.insert_or_assign(std::string(text), std::move(*parsed));
      return base::ok();
    });
    port = core_.listen_port();
    mark = core_.fwmark();
    if (core_.has_outgoing()) outgoing = core_.take_outgoing();
  }
  if (mark != mark_) {
    mark_ = mark;
    if (auto m = bind_->SetMark(mark); !m) log_.Error("set mark %d: %v", mark, m.error());
  }
  if (up_.load() && port != bound_port_) {
    down_locked();
    if (auto u = up_locked(); !u) {
      log_.Error("rebind to port %d: %v", port, u.error());
      if (st) st = base::fail(u.error());
    }
  }
  send_outgoing(outgoing);
  return st;
}

std::string Tunnel::IpcGet() {
  std::lock_guard lock(core_mu_);
  return uapi_get(core_);
}

void Tunnel::send_outgoing(std::vector<Outgoing>& out) {
  if (out.empty() || !up_.load()) return;
  for (auto& o : out) {
    EndpointPtr ep;
    {
      std::lock_guard lock(core_mu_);
      endpoint_locked(o.endpoint);
      if (auto it = endpoints_.find(o.endpoint); it != endpoints_.end()) ep = it->second;
    }
    if (!ep) continue;
    std::span<const uint8_t> one[1] = {o.data};
    if (auto st = bind_->Send(one, *ep); !st) log_.Debug("send to %s: %v", o.endpoint, st.error());
  }
  out.clear();
}

void Tunnel::write_tun(std::span<const std::span<uint8_t>> bufs) {
  std::lock_guard lock(tun_write_mu_);
  if (auto w = tun_->Write(bufs, kTransportHeaderSize); !w && !closed_.load())
    log_.Debug("write to TUN device: %v", w.error());
}

void Tunnel::tun_reader() {
  const std::size_t batch = std::max<std::size_t>(1, tun_->BatchSize());
  std::unique_ptr<uint8_t[]> memory(new uint8_t[batch * kSlotSize]);
  std::vector<std::span<uint8_t>> read_bufs(batch);
  std::vector<std::size_t> sizes(batch);
  for (std::size_t i = 0; i < batch; ++i) read_bufs[i] = {memory.get() + i * kSlotSize, kSlotSize - kSealSlack};
  // Datagrams of this batch, the group (endpoint) each belongs to, and the
  // endpoints: all sized once.
  std::vector<std::span<const uint8_t>> datagrams(batch);
  std::vector<uint32_t> group_of(batch);
  std::vector<EndpointPtr> groups;
  groups.reserve(batch);
  std::vector<std::span<const uint8_t>> send_list;
  send_list.reserve(batch);
  std::vector<Outgoing> outgoing;

  for (;;) {
    auto n = tun_->Read(read_bufs, sizes, kTransportHeaderSize);
    if (!n) {
      if (closed_.load() || is(n.error(), base::ErrNetClosed())) return;
      if (tun_gone(n.error())) {
        log_.Debug("TUN device gone: %v", n.error());
        if (on_removed_) on_removed_();
        return;
      }
      log_.Error("read from TUN device: %v", n.error());
      continue;
    }
    if (!up_.load()) continue;
    // Encrypts and sends packets [begin, end) of the batch.
    auto seal_and_send = [&](std::size_t begin, std::size_t end) {
      std::size_t count = 0;
      {
        std::lock_guard lock(core_mu_);
        for (std::size_t i = begin; i < end; ++i) {
          uint8_t* slot = memory.get() + i * kSlotSize;
          auto r = core_.send({slot + kTransportHeaderSize, sizes[i]}, {slot, kSlotSize});
          if (r.kind != SendResult::Kind::Datagram) continue;
          Endpoint* ep = endpoint_locked(r.endpoint);
          if (!ep) continue;
          uint32_t g = 0;
          while (g < groups.size() && groups[g].get() != ep) ++g;
          if (g == groups.size()) groups.push_back(endpoints_.find(r.endpoint)->second);
          datagrams[count] = {slot, r.size};
          group_of[count] = g;
          ++count;
        }
        if (core_.has_outgoing())
          for (auto& o : core_.take_outgoing()) outgoing.push_back(std::move(o));
      }
      for (uint32_t g = 0; g < groups.size(); ++g) {
        send_list.clear();
        for (std::size_t i = 0; i < count; ++i)
          if (group_of[i] == g) send_list.push_back(datagrams[i]);
        if (auto st = bind_->Send(send_list, *groups[g]); !st && up_.load())
          log_.Debug("send to %s: %v", groups[g]->DstToString(), st.error());
      }
      groups.clear();  // holds no endpoint while waiting for the next batch
    };
    // Small packets at the head of the batch (the device hands them out
    // first) leave before the bulk behind them is encrypted: a ping or an
    // acknowledgement does not wait for a batch of full-size packets.
    std::size_t small = 0;
    while (small < *n && sizes[small] <= tun::kSmallPacket) ++small;
    if (small == *n) small = 0;  // all small: one pass
    if (small > 0) seal_and_send(0, small);
    seal_and_send(small, *n);
    send_outgoing(outgoing);
  }
}

void Tunnel::receiver(ReceiveFunc fn) {
  const std::size_t batch = std::max<std::size_t>(1, bind_->BatchSize());
  std::unique_ptr<uint8_t[]> memory(new uint8_t[batch * kSlotSize]);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<std::size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  std::vector<std::span<uint8_t>> packets(batch);
  std::vector<Outgoing> outgoing;

  for (;;) {
    // Every call gets the slots afresh: a receive function may have pointed
    // the spans at its own memory.
    for (std::size_t i = 0; i < batch; ++i) bufs[i] = {memory.get() + i * kSlotSize, kSlotSize};
    auto n = fn(bufs, sizes, eps);
    if (!n) {
      if (!up_.load() || is(n.error(), base::ErrNetClosed())) return;
      log_.Debug("receive: %v", n.error());
      // Persistent errors must not spin a core.
      clock_.sleep_for(ctx_, 1ms);
      continue;
    }
    std::size_t count = 0;
    {
      std::lock_guard lock(core_mu_);
      for (std::size_t i = 0; i < *n; ++i) {
        if (!eps[i] || sizes[i] == 0) continue;
        Source from{eps[i]->DstToString(), eps[i]->DstToBytes()};
        auto r = core_.receive({bufs[i].data(), sizes[i]}, from);
        if (r.kind != ReceiveResult::Kind::Packet) continue;
        // Decrypted in place: the packet follows the transport header.
        packets[count++] = {bufs[i].data(), kTransportHeaderSize + r.packet.size()};
      }
      if (core_.has_outgoing()) outgoing = core_.take_outgoing();
    }
    if (count) write_tun({packets.data(), count});
    send_outgoing(outgoing);
  }
}

void Tunnel::timer_loop() {
  std::vector<Outgoing> outgoing;
  while (!ctx_.done()) {
    std::optional<TimerPoint> next;
    if (up_.load()) {
      std::lock_guard lock(core_mu_);
      next = core_.tick();
      if (core_.has_outgoing()) outgoing = core_.take_outgoing();
    }
    send_outgoing(outgoing);
    auto now = clock_.now();
    auto wake = now + kTimerMaxSleep;
    if (next && *next < wake) wake = *next;
    clock_.sleep_until(ctx_, wake);
  }
}

void Tunnel::event_loop() {
  for (;;) {
    auto ev = tun_->Events().recv(ctx_);
    if (!ev) return;
    switch (*ev) {
      case tun::Event::Up:
        if (auto st = Up(); !st) log_.Error("bring device up: %v", st.error());
        break;
      case tun::Event::Down:
        Down();
        break;
      case tun::Event::MTUUpdate:
        if (auto mtu = tun_->MTU(); mtu && *mtu > 0) {
          std::lock_guard lock(core_mu_);
          core_.set_mtu(static_cast<std::size_t>(*mtu));
        }
        break;
    }
  }
}

}  // namespace zenmar::wg
