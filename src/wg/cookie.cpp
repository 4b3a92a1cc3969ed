/*
 * Computes and checks the two handshake MACs and cookie replies. The responder's CookieChecker
 * checks mac1 over the bytes before the mac1 offset, and checks mac2 over the bytes through mac1
 * using a cookie derived from its rotating secret and the source address. make_reply seals that
 * cookie with the answered mac1 as associated data. The initiator's CookieGenerator writes both
 * MACs, remembers the mac1 it sent, and opens a reply with that mac1 to learn the cookie.
 */
#include "wg/cookie.h"

#include <cstring>

namespace zenmar::wg {

void CookieChecker::set_keys(const Hash& mac1_key, const Hash& cookie_key) {
  mac1_key_ = mac1_key;
  cookie_key_ = cookie_key;
}

bool CookieChecker::check_mac1(std::span<const uint8_t> msg, std::size_t off) const {
  // The message must hold both 16-byte MACs from the offset on.
  if (msg.size() < off + 2 * kMacSize) return false;
  Mac want = mac(mac1_key_, {msg.first(off)});
  return equal(want, msg.subspan(off, kMacSize));
}

Mac CookieChecker::cookie_for(std::span<const uint8_t> source) const { return mac(secret_, {source}); }

bool CookieChecker::check_mac2(std::span<const uint8_t> msg, std::size_t off, std::span<const uint8_t> source,
                               TimePoint now) const {
  if (msg.size() < off + 2 * kMacSize) return false;
  // With no secret yet, or one 120 s old or more, no cookie can match, so mac2 fails until
  // make_reply issues a fresh secret.
  if (!secret_time_ || now - *secret_time_ >= kCookieRefreshTime) return false;
  Mac cookie = cookie_for(source);
  // mac2 covers the message up to and including mac1.
  Mac want = mac(cookie, {msg.first(off + kMacSize)});
  return equal(want, msg.subspan(off + kMacSize, kMacSize));
}

CookieReply CookieChecker::make_reply(std::span<const uint8_t> msg, std::size_t off, uint32_t sender,
                                      std::span<const uint8_t> source, TimePoint now) {
  if (!secret_time_ || now - *secret_time_ >= kCookieRefreshTime) {
    // A new secret invalidates every cookie handed out under the old one.
    random_bytes(secret_);
    secret_time_ = now;
  }
  CookieReply reply;
  reply.receiver = sender;
  random_bytes(reply.nonce);
  Mac cookie = cookie_for(source);
  // The answered message's mac1 is the associated data, so the reply opens only for the sender of
  // that message.
  xaead_seal(cookie_key_, reply.nonce, cookie, msg.subspan(off, kMacSize), reply.sealed_cookie);
  wipe(cookie);
  return reply;
}

void CookieGenerator::set_keys(const Hash& mac1_key, const Hash& cookie_key) {
  mac1_key_ = mac1_key;
  cookie_key_ = cookie_key;
}

void CookieGenerator::add_macs(std::span<uint8_t> msg, std::size_t off, TimePoint now) {
  Mac m1 = mac(mac1_key_, {msg.first(off)});
  std::memcpy(msg.data() + off, m1.data(), kMacSize);
  // Kept so consume_reply can authenticate a reply to this message.
  last_mac1_ = m1;
  have_last_mac1_ = true;
  // Without a cookie younger than 120 s, mac2 is all zeros; a cookie received at t still counts at
  // t + 119 s but not at t + 120 s.
  Mac m2{};
  if (has_cookie(now)) m2 = mac(cookie_, {msg.first(off + kMacSize)});
  std::memcpy(msg.data() + off + kMacSize, m2.data(), kMacSize);
}

bool CookieGenerator::consume_reply(const CookieReply& reply, TimePoint now) {
  if (!have_last_mac1_) return false;
  Mac cookie;
  // On failure the old cookie and the remembered mac1 stay, so a genuine reply arriving later can
  // still be accepted.
  if (!xaead_open(cookie_key_, reply.nonce, reply.sealed_cookie, last_mac1_, cookie)) return false;
  cookie_ = cookie;
  cookie_time_ = now;
  // A reply answers one message: the next one must carry a new mac1.
  have_last_mac1_ = false;
  return true;
}

bool CookieGenerator::has_cookie(TimePoint now) const {
  return cookie_time_ && now - *cookie_time_ < kCookieRefreshTime;
}

void CookieGenerator::clear() {
  wipe(cookie_);
  cookie_time_.reset();
  have_last_mac1_ = false;
}

}  // namespace zenmar::wg
