// Denial-of-service cookies: mac1 on every handshake message proves the
// sender knows our public key; under load, mac2 proves it can receive at
// the address it claims, using a cookie we gave it in a cookie reply.
//
//   cookie = MAC(secret, source address bytes), secret rotated every 120 s
//   reply  = XAEAD(HASH("cookie--" || our public), random nonce, cookie,
//                  ad = mac1 of the message being answered)
//
// CookieChecker is the responder's side (one per device); CookieGenerator
// the initiator's (one per peer). Thread safety: none; callers serialize.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "wg/message.h"
#include "wg/noise.h"

namespace zenmar::wg {

using TimePoint = std::chrono::steady_clock::time_point;

// Cookie-Refresh-Time: how long a cookie secret, and a cookie received, stay good.
inline constexpr std::chrono::seconds kCookieRefreshTime{120};

class CookieChecker {
 public:
  // Binds to our identity's MAC keys (mac1_key, cookie_key).
  void set_keys(const Hash& mac1_key, const Hash& cookie_key);

  // mac1 of a handshake message (`mac1_offset` is where mac1 starts).
  bool check_mac1(std::span<const uint8_t> msg, std::size_t mac1_offset) const;
  // mac2 against the cookie the source would hold now. False when the
  // current secret has expired (no cookie can be valid then).
  bool check_mac2(std::span<const uint8_t> msg, std::size_t mac1_offset, std::span<const uint8_t> source,
                  TimePoint now) const;
  // A cookie reply for a handshake message from `source`; rotates the secret
  // when it is older than 120 s.
  CookieReply make_reply(std::span<const uint8_t> msg, std::size_t mac1_offset, uint32_t sender,
                         std::span<const uint8_t> source, TimePoint now);

  // For tests: forces the secret's age.
  void set_secret_time_for_test(TimePoint t) { secret_time_ = t; }

 private:
  Mac cookie_for(std::span<const uint8_t> source) const;

  Hash mac1_key_{};
  Hash cookie_key_{};
  Key secret_{};
  std::optional<TimePoint> secret_time_;
};

class CookieGenerator {
 public:
  // Binds to the remote peer's MAC keys (remote_mac1_key, remote_cookie_key).
  void set_keys(const Hash& mac1_key, const Hash& cookie_key);

  // Writes mac1 and (with a cookie younger than 120 s) mac2 into `msg`.
  void add_macs(std::span<uint8_t> msg, std::size_t mac1_offset, TimePoint now);
  // Decrypts a cookie reply to the last message we sent; false (nothing
  // changed) when it does not authenticate or no message was sent.
  bool consume_reply(const CookieReply& reply, TimePoint now);

  bool has_cookie(TimePoint now) const;
  void clear();

 private:
  Hash mac1_key_{};
  Hash cookie_key_{};
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
  Mac cookie_{};
  std::optional<TimePoint> cookie_time_;
};

}  // namespace zenmar::wg
