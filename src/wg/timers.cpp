/*
 * Implements PeerTimers as a set of optional deadlines. The event methods arm, keep or clear them.
 * expire turns each due deadline into an Action bit and clears or re-arms it. next_deadline gives
 * the earliest armed one, for the caller to sleep until.
 */
#include "wg/timers.h"

namespace zenmar::wg {
namespace {

// An unarmed deadline is never due, and a deadline equal to now already is.
bool due(const std::optional<TimerPoint>& t, TimerPoint now) { return t && *t <= now; }

void earliest(std::optional<TimerPoint>& acc, const std::optional<TimerPoint>& t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

}  // namespace

// A retry keeps attempt_start_, so the 90 s limit counts from the first initiation of the attempt,
// whatever the number of 5 s resends.
void PeerTimers::handshake_initiated(TimerPoint now, std::chrono::milliseconds jitter, bool retry) {
  if (!retry || !attempt_start_) attempt_start_ = now;
  retransmit_ = now + kRekeyTimeout + jitter;
}

void PeerTimers::handshake_complete() {
  retransmit_.reset();
  attempt_start_.reset();
}

void PeerTimers::session_derived(TimerPoint now) { zero_keys_ = now + 3 * kRejectAfterTime; }

void PeerTimers::data_sent(TimerPoint now, std::chrono::milliseconds jitter) {
  // An armed deadline is not moved. Sends at 0 s and 10 s still give a deadline of 15 s plus
  // jitter after the first.
  if (!new_handshake_) new_handshake_ = now + kKeepaliveTimeout + kRekeyTimeout + jitter;
}

void PeerTimers::data_received(TimerPoint now) {
  // A receive while a keepalive is already pending only sets keepalive_again_, and expire then
  // re-arms another 10 s once the pending keepalive fires.
  if (!keepalive_)
    keepalive_ = now + kKeepaliveTimeout;
  else
    keepalive_again_ = true;
}

void PeerTimers::authenticated_sent() {
  keepalive_.reset();
  keepalive_again_ = false;
}

void PeerTimers::authenticated_received() { new_handshake_.reset(); }

void PeerTimers::traversal(TimerPoint now) {
  if (persistent_.count() > 0) persistent_at_ = now + persistent_;
}

void PeerTimers::set_persistent_keepalive(std::chrono::seconds interval, TimerPoint now) {
  persistent_ = interval;
  if (interval.count() > 0)
    persistent_at_ = now + interval;
  else
    persistent_at_.reset();
}

void PeerTimers::stop() {
  retransmit_.reset();
  attempt_start_.reset();
  keepalive_.reset();
  keepalive_again_ = false;
  new_handshake_.reset();
  zero_keys_.reset();
  persistent_at_.reset();
}

unsigned PeerTimers::expire(TimerPoint now) {
  unsigned actions = kNone;
  if (due(retransmit_, now)) {
    retransmit_.reset();
    // Example: an attempt starts at 0 s and a resend falls due at 91 s. Since 91 s ≥ 90 s, this
    // gives GiveUp. One due at 85 s gives a retry instead.
    if (attempt_start_ && now - *attempt_start_ >= kRekeyAttemptTime) {
      attempt_start_.reset();
      actions |= kGiveUp;
      // A keepalive due later would find no session and start a new
      // attempt right away, so retries would never end.
      keepalive_.reset();
      keepalive_again_ = false;
      // Only armed when no wipe is pending, so an earlier wipe deadline is never pushed later.
      if (!zero_keys_) zero_keys_ = now + 3 * kRejectAfterTime;
    } else {
      actions |= kRetryInitiation;
    }
  }
  if (due(keepalive_, now)) {
    keepalive_.reset();
    actions |= kSendKeepalive;
    if (keepalive_again_) {
      keepalive_again_ = false;
      keepalive_ = now + kKeepaliveTimeout;
    }
  }
  if (due(new_handshake_, now)) {
    new_handshake_.reset();
    actions |= kNewHandshake;
  }
  if (due(zero_keys_, now)) {
    zero_keys_.reset();
    actions |= kZeroKeys;
  }
  if (due(persistent_at_, now)) {
    // Re-armed from now rather than from the old deadline, so a late expire yields one keepalive,
    // not a burst.
    persistent_at_ = now + persistent_;
    actions |= kPersistentKeepalive;
  }
  return actions;
}

std::optional<TimerPoint> PeerTimers::next_deadline() const {
  std::optional<TimerPoint> t;
  earliest(t, retransmit_);
  earliest(t, keepalive_);
  earliest(t, new_handshake_);
  earliest(t, zero_keys_);
  earliest(t, persistent_at_);
  return t;
}

}  // namespace zenmar::wg
