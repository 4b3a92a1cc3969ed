// KCP: the protocol core of one reliable conversation (automatic repeat
// request over datagrams).
//
// The engine turns a stream or a sequence of messages into numbered
// segments, retransmits them until they are acknowledged, reorders what
// arrives and hands complete messages to the reader. It does no I/O and
// keeps no timer: the session feeds it received datagrams (Input), calls
// flush() when it writes and on its own schedule (flush returns how many
// milliseconds may pass before the next call), and receives finished
// datagrams through the output callback, which is called synchronously from
// flush() (and from Input(), which may flush) and must not call back into
// the engine.
//
// Memory: segment data live in 1500-byte buffers of base::packet_pool(); the
// queues are rings that keep their storage, so a conversation in steady
// state allocates nothing. Received and queued data are bounded by the
// windows (rcv_wnd segments waiting, one pool buffer each).
//
// Thread safety: none. Every call for one engine is made under its
// session's lock; the pool and the clock are shared and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kcp/clock.h"
#include "kcp/ring.h"
#include "kcp/segment.h"

namespace zenmar::kcp {

class KCP {
 public:
  // Receives one finished datagram; the bytes are valid only for the call.
  // The first reserved() bytes belong to the layer below (left unwritten).
  using Output = std::function<void(std::span<const uint8_t> datagram)>;

  // NewKCP: a control block with the default settings (mtu 1400, windows
  // 32/32, interval 100 ms, rto 200 ms, no-delay off, congestion on).
  // Time stamps and timers read `clock` (it must outlive the engine).
  KCP(uint32_t conv, Output output, const base::Clock& clock = base::system_clock());
  KCP(const KCP&) = delete;
  KCP& operator=(const KCP&) = delete;

  // --- settings ---------------------------------------------------------
  // Keeps n bytes free at the front of every output datagram; true when
  // 0 <= n < mtu - 24 (then mss shrinks accordingly), else nothing changes.
  bool ReserveBytes(int n);
  // New mtu (and mss = mtu - 24 - reserved). Ignored when mtu < 50, when
  // mtu exceeds the 1500-byte pool buffers, or when the reserved prefix
  // would not leave room for a header.
  void SetMtu(int mtu);
  // Each argument below 0 leaves its setting unchanged. nodelay also picks
  // rx_minrto (30 ms on, 100 ms off); interval is clamped to 10..5000 ms;
  // resend is the fast-retransmit threshold (<= 0 off); nc 1 turns
  // congestion control off.
  void NoDelay(int nodelay, int interval, int resend, int nc);
  // A value above 0 replaces the send or receive window (segments).
  void WndSize(int snd, int rcv);
  void SetStreamMode(bool on) { stream_ = on ? 1 : 0; }

  // --- data ---------------------------------------------------------------
  // Queues data: 0, -1 for empty data, -2 when more than 255 fragments would
  // be needed. In stream mode data first fill up the last queued segment.
  int Send(std::span<const uint8_t> data);
  // Length of the next complete message, or -1.
  int PeekSize() const;
  // Copies the next complete message: its length, -1 when there is none,
  // -2 when buffer is smaller than the message (nothing changes then).
  int Recv(std::span<uint8_t> buffer);
  // Processes one received datagram: 0; -1 shorter than a header or another
  // conversation; -2 a segment's length beyond the datagram; -3 an unknown
  // command. Segments before a rejected one keep their effect. regular is
  // false for data rebuilt by forward error correction (no window update,
  // no round-trip sample). ackNoDelay flushes acknowledgements at once.
  int Input(std::span<const uint8_t> datagram, bool regular, bool ackNoDelay);
  // Writes acknowledgements, window commands and due segments through the
  // output callback. Returns the milliseconds until the next flush is
  // needed (at most interval).
  uint32_t flush(bool ackOnly);
  // Segments queued or in flight.
  int WaitSnd() const { return static_cast<int>(snd_buf_.size() + snd_queue_.size()); }
  // Drops every queued and in-flight segment (buffers back to the pool).
  void ReleaseTX();

  // --- state, read-only ---------------------------------------------------
  uint32_t conv() const { return conv_; }
  uint32_t mtu() const { return mtu_; }
  uint32_t mss() const { return mss_; }
  uint32_t reserved() const { return reserved_; }
  uint32_t interval() const { return interval_; }
  uint32_t snd_una() const { return snd_una_; }
  uint32_t snd_nxt() const { return snd_nxt_; }
  uint32_t rcv_nxt() const { return rcv_nxt_; }
  uint32_t snd_wnd() const { return snd_wnd_; }
  uint32_t rcv_wnd() const { return rcv_wnd_; }
  uint32_t rmt_wnd() const { return rmt_wnd_; }
  uint32_t cwnd() const { return cwnd_; }
  uint32_t incr() const { return incr_; }
  uint32_t ssthresh() const { return ssthresh_; }
  int32_t rx_srtt() const { return rx_srtt_; }
  int32_t rx_rttvar() const { return rx_rttvar_; }
  uint32_t rx_rto() const { return rx_rto_; }
  uint32_t rx_minrto() const { return rx_minrto_; }
  uint32_t ts_probe() const { return ts_probe_; }
  uint32_t probe_wait() const { return probe_wait_; }
  int fastresend() const { return fastresend_; }
  bool nodelay() const { return nodelay_ != 0; }
  bool nocwnd() const { return nocwnd_ != 0; }
  bool stream() const { return stream_ != 0; }
  const Ring<Segment>& snd_queue() const { return snd_queue_; }
  const Ring<Segment>& snd_buf() const { return snd_buf_; }
  const Ring<Segment>& rcv_buf() const { return rcv_buf_; }
  const Ring<Segment>& rcv_queue() const { return rcv_queue_; }
  std::size_t acklist_size() const { return acklist_.size(); }

  // Round-trip estimate update with one sample (ms); public for tests of the
  // estimator's figures.
  void update_ack(int32_t rtt);

  // Bits of the pending window commands.
  static constexpr uint32_t kAskSend = 1;  // send a window probe (83)
  static constexpr uint32_t kAskTell = 2;  // announce our window (84)

 private:
  // Tests start sequence numbers near the 2^32 wrap through this.
  friend struct KCPTestAccess;

  struct AckItem {
    uint32_t sn;
    uint32_t ts;
  };

  int parse_una(uint32_t una);
  void shrink_buf();
  void parse_ack(uint32_t sn);
  void parse_fastack(uint32_t sn, uint32_t ts);
  void parse_data(const SegmentHeader& h, std::span<const uint8_t> data);
  void move_to_rcv_queue();
  uint16_t wnd_unused() const;

  // Staging of output datagrams.
  void make_space(std::size_t need);
  void flush_buffer();

  uint32_t conv_;
  uint32_t mtu_ = 1400;
  uint32_t mss_ = 1400 - kOverhead;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttvar_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 32, rmt_wnd_ = 32;
  uint32_t cwnd_ = 0, incr_ = 0;
  uint32_t probe_ = 0;
  uint32_t interval_ = 100;
  uint32_t nodelay_ = 0;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  int fastresend_ = 0;
  uint32_t nocwnd_ = 0;
  uint32_t stream_ = 0;
  uint32_t reserved_ = 0;

  Ring<Segment> snd_queue_, snd_buf_, rcv_buf_, rcv_queue_;
  std::vector<AckItem> acklist_;

  // Staging buffer. Sized once for the largest datagram any reconfiguration
  // can produce (a 1500-byte mtu, or a segment queued under a larger mss
  // than the current one plus the reserved prefix), so no later SetMtu or
  // ReserveBytes can make a write overflow it.
  std::unique_ptr<uint8_t[]> buffer_;
  std::size_t staged_ = 0;

  Output output_;
  const base::Clock& clock_;
};

}  // namespace zenmar::kcp
