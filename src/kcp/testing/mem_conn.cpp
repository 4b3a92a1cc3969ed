/*
 * Simulates a datagram network in memory. WriteTo copies each datagram into MemNetwork::send,
 * which, under the network lock, may drop, duplicate or hold it back, then pushes it into the
 * named endpoint's inbox, where ReadFrom waits on a condition variable. Locks are taken network
 * first, then endpoint.
 */
#include "kcp/testing/mem_conn.h"

#include <algorithm>
#include <cstring>

#include "base/errc.h"

namespace zenmar::kcp {

std::shared_ptr<MemNetwork> MemNetwork::create(MemOptions options) {
  return std::shared_ptr<MemNetwork>(new MemNetwork(options));
}

std::shared_ptr<MemDatagramConn> MemNetwork::Listen(const std::string& name) {
  // The map keeps only a weak_ptr, so the caller's shared_ptr alone keeps the endpoint alive; a
  // second Listen with the same name overwrites the entry.
  auto c = std::make_shared<MemDatagramConn>(shared_from_this(), name, options_.inbox);
  std::lock_guard lock(mu_);
  endpoints_[name] = c;
  return c;
}

MemNetwork::Stats MemNetwork::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void MemNetwork::deliver_locked(const std::vector<uint8_t>& datagram, const std::string& from,
                                const std::string& to) {
  auto it = endpoints_.find(to);
  // An unknown name and an endpoint already destroyed both count as lost, as does a full or closed
  // inbox.
  std::shared_ptr<MemDatagramConn> dst = it == endpoints_.end() ? nullptr : it->second.lock();
  if (dst && dst->push(datagram, from)) {
    ++stats_.delivered;
  } else {
    ++stats_.lost;
  }
}

void MemNetwork::send(std::vector<uint8_t> datagram, const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  std::uniform_real_distribution<double> u(0, 1);
  if (u(rng_) < options_.loss) {
    ++stats_.lost;
    return;
  }
  const bool dup = u(rng_) < options_.duplicate;
  // At most one datagram is held. It goes out right after the next delivered datagram and that
  // datagram's duplicate, and a held datagram is never duplicated itself.
  if (!held_ && u(rng_) < options_.reorder) {
    ++stats_.reordered;
    held_ = Held{std::move(datagram), from, to};
    return;
  }
  deliver_locked(datagram, from, to);
  if (dup) {
    ++stats_.duplicated;
    deliver_locked(datagram, from, to);
  }
  if (held_) {
    Held h = std::move(*held_);
    held_.reset();
    deliver_locked(h.datagram, h.from, h.to);
  }
}

MemDatagramConn::MemDatagramConn(std::shared_ptr<MemNetwork> net, std::string name, std::size_t inbox)
    : net_(std::move(net)), name_(std::move(name)), addr_(std::make_shared<MemAddr>(name_)), inbox_limit_(inbox) {}

bool MemDatagramConn::push(const std::vector<uint8_t>& datagram, const std::string& from) {
  {
    std::lock_guard lock(mu_);
    // ReadFrom checks closed_ before the inbox, so datagrams queued before Close are never
    // returned either.
    if (closed_ || inbox_.size() >= inbox_limit_) return false;
    inbox_.emplace_back(datagram, from);
  }
  cv_.notify_one();
  return true;
}

base::Result<DatagramConn::Packet> MemDatagramConn::ReadFrom(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::fail(base::ErrNetClosed());
    if (!inbox_.empty()) {
      auto [datagram, from] = std::move(inbox_.front());
      inbox_.pop_front();
      // A buffer shorter than the datagram gets only its first buf.size() bytes, and n reports
      // that count; the rest is discarded.
      const std::size_t n = std::min(buf.size(), datagram.size());
      std::memcpy(buf.data(), datagram.data(), n);
      return Packet{n, std::make_shared<MemAddr>(std::move(from))};
    }
    // The loop rereads rd_ after every wakeup, so a deadline changed by SetReadDeadline, or a
    // spurious wakeup, is handled on the next pass.
    const time_point deadline = rd_;
    if (deadline != kNoDeadline) {
      if (std::chrono::steady_clock::now() >= deadline) return base::fail(base::ErrTimeout());
      cv_.wait_until(lock, deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

base::Status MemDatagramConn::WriteTo(std::span<const uint8_t> datagram, const PacketAddr& to) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail(base::ErrNetClosed());
  }
  // The endpoint lock is already released here, because send takes the network lock and, for a
  // datagram addressed to this same endpoint, push takes this lock again.
  net_->send(std::vector<uint8_t>(datagram.begin(), datagram.end()), name_, to.String());
  return base::ok();
}

base::Status MemDatagramConn::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return base::ok();
}

void MemDatagramConn::SetReadDeadline(time_point t) {
  {
    std::lock_guard lock(mu_);
    rd_ = t;
  }
  cv_.notify_all();
}

}  // namespace zenmar::kcp
