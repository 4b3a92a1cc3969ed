// The per-peer timer rules of WireGuard as a pure state machine: events
// (a handshake was sent, data arrived, ...) arm or clear deadlines, and
// expire(now) reports which actions are due. The device performs them and
// feeds the resulting events back. Nothing here reads a clock.
//
//   retransmit       Rekey-Timeout (5 s) + jitter after each initiation sent
//                    without answer; retries stop Rekey-Attempt-Time (90 s)
//                    after the attempt began (GiveUp: queued packets dropped
//                    and no keepalive left pending: without a session it
//                    would start the next attempt at once)
//   keepalive        Keepalive-Timeout (10 s) after data was received when
//                    nothing was sent back meanwhile
//   new handshake    Keepalive-Timeout + Rekey-Timeout (15 s) + jitter after
//                    data was sent when nothing authenticated came back (the
//                    jitter keeps two peers that both sent from starting
//                    crossing handshakes at the same instant)
//   zero keys        3 x Reject-After-Time (540 s) after the last session
//                    was derived: every key is wiped
//   persistent       the configured interval after any authenticated packet
//                    went either way
//
// Thread safety: none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zenmar::wg {

using TimerPoint = std::chrono::steady_clock::time_point;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
// Jitter added to each retransmission, drawn from [0, 333] ms so that peers
// that started together do not keep colliding.
inline constexpr std::chrono::milliseconds kMaxRekeyJitter{333};
// An initiator rekeys when data arrives on a session this old, so that a
// new one exists before the old one hits Reject-After-Time (165 s).
inline constexpr std::chrono::seconds kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;

class PeerTimers {
 public:
  enum Action : unsigned {
    kNone = 0,
    kRetryInitiation = 1u << 0,  // resend an initiation, same attempt
    kGiveUp = 1u << 1,           // attempt over: drop queued packets
    kSendKeepalive = 1u << 2,
    kNewHandshake = 1u << 3,     // start a fresh attempt
    kZeroKeys = 1u << 4,
    kPersistentKeepalive = 1u << 5,
  };

  // An initiation went out; `retry` keeps the attempt's start time.
  void handshake_initiated(TimerPoint now, std::chrono::milliseconds jitter, bool retry);
  void handshake_complete();
  void session_derived(TimerPoint now);
  void data_sent(TimerPoint now, std::chrono::milliseconds jitter);
  // Whether data_sent() would arm anything (it does not move an armed timer).
  bool new_handshake_pending() const { return new_handshake_.has_value(); }
  void data_received(TimerPoint now);
  void authenticated_sent();
  void authenticated_received();
  // Any authenticated packet went either way (persistent keepalive restarts).
  void traversal(TimerPoint now);
  // 0 turns persistent keepalive off.
  void set_persistent_keepalive(std::chrono::seconds interval, TimerPoint now);
  std::chrono::seconds persistent_keepalive() const { return persistent_; }
  bool handshake_in_progress() const { return retransmit_.has_value(); }
  // Clears every deadline (peer removed or keys wiped).
  void stop();

  // Actions due at `now` (bit set of Action); their deadlines are cleared or
  // re-armed as the rules say.
  unsigned expire(TimerPoint now);
  // Earliest armed deadline.
  std::optional<TimerPoint> next_deadline() const;

 private:
  std::optional<TimerPoint> retransmit_;
  std::optional<TimerPoint> attempt_start_;
  std::optional<TimerPoint> keepalive_;
  bool keepalive_again_ = false;
  std::optional<TimerPoint> new_handshake_;
  std::optional<TimerPoint> zero_keys_;
  std::optional<TimerPoint> persistent_at_;
  std::chrono::seconds persistent_{0};
};

}  // namespace zenmar::wg
