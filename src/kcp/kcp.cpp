#include "kcp/kcp.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zenmar::kcp {
namespace {

// Room of the staging buffer: a whole pool buffer twice over. A datagram
// normally holds at most mtu (<= 1500) bytes; the slack covers one segment
// queued under a larger mss than the current one behind the reserved prefix.
constexpr std::size_t kStagingCapacity = 2 * base::kPacketBufferSize;

constexpr uint32_t kMtuMin = 50;
constexpr uint32_t kRtoMax = 60000;       // ms: upper bound of rx_rto
constexpr uint32_t kRtoMinNormal = 100;   // ms
constexpr uint32_t kRtoMinNoDelay = 30;   // ms
constexpr uint32_t kIntervalMin = 10;     // ms
constexpr uint32_t kIntervalMax = 5000;   // ms
constexpr uint32_t kProbeInit = 7000;     // ms before the first window probe
constexpr uint32_t kProbeLimit = 120000;  // ms: longest gap between probes
constexpr uint32_t kThreshMin = 2;        // segments
constexpr std::size_t kMaxFragments = 255;

}  // namespace

KCP::KCP(uint32_t conv, Output output, const base::Clock& clock)
    : conv_(conv), buffer_(new uint8_t[kStagingCapacity]()), output_(std::move(output)), clock_(clock) {}

bool KCP::ReserveBytes(int n) {
  if (n < 0 || static_cast<uint32_t>(n) >= mtu_ - kOverhead) return false;
  reserved_ = static_cast<uint32_t>(n);
  mss_ = mtu_ - kOverhead - reserved_;
  return true;
}

void KCP::SetMtu(int mtu) {
  if (mtu < static_cast<int>(kMtuMin) || mtu > static_cast<int>(base::kPacketBufferSize)) return;
  // The reserved prefix must leave room for a header in the current mtu.
  if (reserved_ >= mtu_ - kOverhead) return;
  // ... and in the new one, or mss would wrap below zero.
  if (reserved_ >= static_cast<uint32_t>(mtu) - kOverhead) return;
  mtu_ = static_cast<uint32_t>(mtu);
  mss_ = mtu_ - kOverhead - reserved_;
}

void KCP::NoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<uint32_t>(nodelay);
    rx_minrto_ = nodelay ? kRtoMinNoDelay : kRtoMinNormal;
  }
  if (interval >= 0) {
    interval_ = std::clamp(static_cast<uint32_t>(interval), kIntervalMin, kIntervalMax);
  }
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = static_cast<uint32_t>(nc);
}

void KCP::WndSize(int snd, int rcv) {
  if (snd > 0) snd_wnd_ = static_cast<uint32_t>(snd);
  if (rcv > 0) rcv_wnd_ = static_cast<uint32_t>(rcv);
}

int KCP::Send(std::span<const uint8_t> data) {
  if (data.empty()) return -1;

  // Stream mode: top up the last queued segment first.
  if (stream_ && !snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    if (last.h.len < mss_) {
      std::size_t extend = std::min<std::size_t>(mss_ - last.h.len, data.size());
      std::memcpy(last.data.data() + last.h.len, data.data(), extend);
      last.h.len += static_cast<uint32_t>(extend);
      data = data.subspan(extend);
    }
    if (data.empty()) return 0;
  }

  std::size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
  if (count > kMaxFragments) return -2;

  for (std::size_t i = 0; i < count; ++i) {
    std::size_t size = std::min<std::size_t>(data.size(), mss_);
    Segment seg;
    seg.data = base::packet_pool().get();
    std::memcpy(seg.data.data(), data.data(), size);
    seg.h.len = static_cast<uint32_t>(size);
    seg.h.frg = stream_ ? 0 : static_cast<uint8_t>(count - i - 1);
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(size);
  }
  return 0;
}

int KCP::PeekSize() const {
  if (rcv_queue_.empty()) return -1;
  const Segment& first = rcv_queue_.front();
  if (first.h.frg == 0) return static_cast<int>(first.h.len);
  if (rcv_queue_.size() < static_cast<std::size_t>(first.h.frg) + 1) return -1;
  std::size_t length = 0;
  for (std::size_t i = 0; i < rcv_queue_.size(); ++i) {
    length += rcv_queue_[i].h.len;
    if (rcv_queue_[i].h.frg == 0) break;
  }
  return static_cast<int>(length);
}

int KCP::Recv(std::span<uint8_t> buffer) {
  int peek = PeekSize();
  if (peek < 0) return -1;
  if (static_cast<std::size_t>(peek) > buffer.size()) return -2;

  bool was_full = rcv_queue_.size() >= rcv_wnd_;

  std::size_t n = 0;
  std::size_t copied = 0;
  for (; n < rcv_queue_.size();) {
    Segment& seg = rcv_queue_[n];
    std::memcpy(buffer.data() + copied, seg.data.data(), seg.h.len);
    copied += seg.h.len;
    ++n;
    if (seg.h.frg == 0) break;
  }
  rcv_queue_.pop_front(n);

  move_to_rcv_queue();

  // The reader made room in a window that was full: tell the peer.
  if (rcv_queue_.size() < rcv_wnd_ && was_full) probe_ |= kAskTell;
  return static_cast<int>(copied);
}

void KCP::move_to_rcv_queue() {
  std::size_t n = 0;
  while (n < rcv_buf_.size() && rcv_buf_[n].h.sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    rcv_queue_.push_back(std::move(rcv_buf_[n]));
    ++rcv_nxt_;
    ++n;
  }
  rcv_buf_.pop_front(n);
}

void KCP::shrink_buf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().h.sn; }

int KCP::parse_una(uint32_t una) {
  std::size_t n = 0;
  while (n < snd_buf_.size() && diff32(una, snd_buf_[n].h.sn) > 0) ++n;
  snd_buf_.pop_front(n);
  return static_cast<int>(n);
}

void KCP::parse_ack(uint32_t sn) {
  if (diff32(sn, snd_una_) < 0 || diff32(sn, snd_nxt_) >= 0) return;
  for (std::size_t i = 0; i < snd_buf_.size(); ++i) {
    Segment& seg = snd_buf_[i];
    if (seg.h.sn == sn) {
      // Stays in snd_buf until una passes it, so acks never shift the ring.
      seg.acked = true;
      seg.data.reset();
      break;
    }
    if (diff32(sn, seg.h.sn) < 0) break;
  }
}

void KCP::parse_fastack(uint32_t sn, uint32_t ts) {
  if (diff32(sn, snd_una_) < 0 || diff32(sn, snd_nxt_) >= 0) return;
  for (std::size_t i = 0; i < snd_buf_.size(); ++i) {
    Segment& seg = snd_buf_[i];
    if (diff32(sn, seg.h.sn) < 0) break;
    if (sn != seg.h.sn && diff32(seg.h.ts, ts) <= 0) ++seg.fastack;
  }
}

void KCP::parse_data(const SegmentHeader& h, std::span<const uint8_t> data) {
  uint32_t sn = h.sn;
  if (diff32(sn, rcv_nxt_ + rcv_wnd_) >= 0 || diff32(sn, rcv_nxt_) < 0) return;

  // Find the insert position from the back: arrivals are mostly in order.
  bool repeat = false;
  std::size_t pos = 0;
  for (std::size_t i = rcv_buf_.size(); i > 0; --i) {
    const Segment& seg = rcv_buf_[i - 1];
    if (seg.h.sn == sn) {
      repeat = true;
      break;
    }
    if (diff32(sn, seg.h.sn) > 0) {
      pos = i;
      break;
    }
  }

  if (!repeat) {
    Segment seg;
    seg.h = h;
    seg.data = base::packet_pool().get();
    if (!data.empty()) std::memcpy(seg.data.data(), data.data(), data.size());
    rcv_buf_.insert(pos, std::move(seg));
  }
  move_to_rcv_queue();
}

int KCP::Input(std::span<const uint8_t> datagram, bool regular, bool ackNoDelay) {
  uint32_t prev_una = snd_una_;
  if (datagram.size() < kOverhead) return -1;

  bool ack_seen = false;
  uint32_t latest_ts = 0;
  bool window_slid = false;

  base::ByteReader r(datagram);
  while (r.remaining() >= kOverhead) {
    SegmentHeader h;
    h.read(r);
    if (h.conv != conv_) return -1;
    // A segment's data must fit the rest of the datagram and one pool buffer.
    if (h.len > r.remaining() || h.len > base::kPacketBufferSize) return -2;
    if (h.cmd < kCmdPush || h.cmd > kCmdWindowTell) return -3;
    std::span<const uint8_t> data = r.bytes(h.len);

    if (regular) rmt_wnd_ = h.wnd;
    if (parse_una(h.una) > 0) window_slid = true;
    shrink_buf();

    switch (h.cmd) {
      case kCmdAck:
        parse_ack(h.sn);
        parse_fastack(h.sn, h.ts);
        ack_seen = true;
        latest_ts = h.ts;
        break;
      case kCmdPush:
        if (diff32(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acklist_.push_back(AckItem{h.sn, h.ts});
          if (diff32(h.sn, rcv_nxt_) >= 0) parse_data(h, data);
        }
        break;
      case kCmdWindowAsk:
        probe_ |= kAskTell;
        break;
      default:  // window size: rmt_wnd already taken above
        break;
    }
  }

  // Round-trip sample from the newest echoed timestamp.
  if (ack_seen && regular) {
    int32_t rtt = diff32(now_ms(clock_), latest_ts);
    if (rtt >= 0) update_ack(rtt);
  }

  // Congestion window growth: slow start below ssthresh, then about one
  // segment per round trip.
  if (nocwnd_ == 0 && diff32(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }

  if (window_slid) {
    flush(false);
  } else if (ackNoDelay && !acklist_.empty()) {
    flush(true);
  }
  return 0;
}

void KCP::update_ack(int32_t rtt) {
  // RFC 6298 smoothing; a sample below srtt - rttvar moves rttvar by 1/32
  // only, so a sudden fast sample does not inflate the variation.
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt >> 1;
  } else {
    int64_t delta = static_cast<int64_t>(rtt) - rx_srtt_;
    rx_srtt_ = static_cast<int32_t>(rx_srtt_ + (delta >> 3));
    if (delta < 0) delta = -delta;
    if (static_cast<int64_t>(rtt) < static_cast<int64_t>(rx_srtt_) - rx_rttvar_) {
      rx_rttvar_ = static_cast<int32_t>(rx_rttvar_ + ((delta - rx_rttvar_) >> 5));
    } else {
      rx_rttvar_ = static_cast<int32_t>(rx_rttvar_ + ((delta - rx_rttvar_) >> 2));
    }
  }
  uint32_t var4 = static_cast<uint32_t>(rx_rttvar_) << 2;
  uint32_t rto = static_cast<uint32_t>(rx_srtt_) + std::max(interval_, var4);
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

uint16_t KCP::wnd_unused() const {
  if (rcv_queue_.size() >= rcv_wnd_) return 0;
  // The wire field is 16 bits: a larger window is announced as 65535, not
  // truncated (65536 would read as a closed window).
  return static_cast<uint16_t>(std::min<std::size_t>(rcv_wnd_ - rcv_queue_.size(), 0xFFFF));
}

void KCP::make_space(std::size_t need) {
  if (staged_ + need > mtu_ && staged_ > reserved_) flush_buffer();
}

void KCP::flush_buffer() {
  if (staged_ > reserved_) output_(std::span<const uint8_t>(buffer_.get(), staged_));
  staged_ = reserved_;
}

uint32_t KCP::flush(bool ackOnly) {
  staged_ = reserved_;

  SegmentHeader tmpl;
  tmpl.conv = conv_;
  tmpl.cmd = kCmdAck;
  tmpl.wnd = wnd_unused();
  tmpl.una = rcv_nxt_;

  // Acknowledgements; of those below rcv_nxt (duplicates already delivered)
  // only the last is kept, so the peer still gets a fresh una and ts.
  for (std::size_t i = 0; i < acklist_.size(); ++i) {
    const AckItem& ack = acklist_[i];
    if (diff32(ack.sn, rcv_nxt_) >= 0 || i == acklist_.size() - 1) {
      make_space(kOverhead);
      tmpl.sn = ack.sn;
      tmpl.ts = ack.ts;
      tmpl.write(buffer_.get() + staged_);
      staged_ += kOverhead;
    }
  }
  acklist_.clear();

  if (ackOnly) {
    flush_buffer();
    return interval_;
  }

  // Window probing while the peer's window is closed: first after 7 s, then
  // each gap 1.5 times the previous one, at most 120 s.
  if (rmt_wnd_ == 0) {
    uint32_t now = now_ms(clock_);
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (diff32(now, ts_probe_) >= 0) {
      if (probe_wait_ < kProbeInit) probe_wait_ = kProbeInit;
      probe_wait_ += probe_wait_ / 2;
      if (probe_wait_ > kProbeLimit) probe_wait_ = kProbeLimit;
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }

  tmpl.sn = 0;
  tmpl.ts = 0;
  if (probe_ & kAskSend) {
    tmpl.cmd = kCmdWindowAsk;
    make_space(kOverhead);
    tmpl.write(buffer_.get() + staged_);
    staged_ += kOverhead;
  }
  if (probe_ & kAskTell) {
    tmpl.cmd = kCmdWindowTell;
    make_space(kOverhead);
    tmpl.write(buffer_.get() + staged_);
    staged_ += kOverhead;
  }
  probe_ = 0;

  // Sending window: the smaller of ours and the peer's, and the congestion
  // window unless congestion control is off.
  uint32_t window = std::min(snd_wnd_, rmt_wnd_);
  if (nocwnd_ == 0) window = std::min(window, cwnd_);

  std::size_t moved = 0;
  while (!snd_queue_.empty() && diff32(snd_nxt_, snd_una_ + window) < 0) {
    Segment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.h.conv = conv_;
    seg.h.cmd = kCmdPush;
    seg.h.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(seg));
    ++moved;
  }

  // All ones: fastack can never reach it, so fast retransmit is off.
  uint32_t resent = fastresend_ > 0 ? static_cast<uint32_t>(fastresend_) : 0xFFFFFFFFu;

  uint32_t now = now_ms(clock_);
  bool change = false;
  bool lost = false;
  uint32_t next = interval_;
  for (std::size_t i = 0; i < snd_buf_.size(); ++i) {
    Segment& seg = snd_buf_[i];
    if (seg.acked) continue;
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.rto = rx_rto_;
      seg.resendts = now + seg.rto;
    } else if (seg.fastack >= resent || (seg.fastack > 0 && moved == 0)) {
      // Fast retransmit, or early retransmit when nothing new went out
      // that could still produce the acknowledgements fast retransmit needs.
      send = true;
      seg.fastack = 0;
      seg.rto = rx_rto_;
      seg.resendts = now + seg.rto;
      change = true;
    } else if (diff32(now, seg.resendts) >= 0) {
      send = true;
      seg.rto += nodelay_ ? rx_rto_ / 2 : rx_rto_;
      seg.fastack = 0;
      seg.resendts = now + seg.rto;
      lost = true;
    }

    if (send) {
      now = now_ms(clock_);
      ++seg.xmit;
      seg.h.ts = now;
      seg.h.wnd = tmpl.wnd;
      seg.h.una = rcv_nxt_;
      std::size_t need = kOverhead + seg.h.len;
      make_space(need);
      seg.h.write(buffer_.get() + staged_);
      if (seg.h.len) std::memcpy(buffer_.get() + staged_ + kOverhead, seg.data.data(), seg.h.len);
      staged_ += need;
    }

    int32_t due = diff32(seg.resendts, now);
    if (due > 0 && static_cast<uint32_t>(due) < next) next = static_cast<uint32_t>(due);
  }

  flush_buffer();

  if (nocwnd_ == 0) {
    if (change) {
      uint32_t inflight = snd_nxt_ - snd_una_;
      ssthresh_ = std::max(inflight / 2, kThreshMin);
      cwnd_ = ssthresh_ + resent;  // wraps to ssthresh - 1 when fast retransmit is off
      incr_ = cwnd_ * mss_;
    }
    if (lost) {
      ssthresh_ = std::max(window / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = mss_;
    }
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }
  return next;
}

void KCP::ReleaseTX() {
  snd_queue_.clear();
  snd_buf_.clear();
}

}  // namespace zenmar::kcp
