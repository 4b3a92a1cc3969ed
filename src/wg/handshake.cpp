/*
 * Runs the Noise IKpsk2 handshake as free functions that each move one per-peer Handshake record
 * forward. The initiator calls create_initiation. The responder calls consume_initiation, then
 * accept_initiation, then create_response. The initiator then calls consume_response, and both
 * sides finish with derive_transport_keys. Every step continues a running chaining key and hash:
 * public values are mixed into the hash, and DH results and keys are mixed into the chaining key.
 * Both sides must therefore do the same mixes in the same order to agree. Checks on hs.state
 * enforce the call order, and local copies of secrets are wiped before each function returns.
 */
#include "wg/handshake.h"

#include <cstring>
#include <string_view>

namespace zenmar::wg {
namespace {

// Takes the string's bytes without any terminating NUL, so the labels hash exactly as written.
Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// HASH(Construction) and HASH(that || Identifier): the same for every handshake.
const Key& initial_chaining_key() {
  // A function-local static is computed once, on the first call, and C++ makes that first
  // initialization thread-safe.
  static const Key ck = hash({kConstruction});
  return ck;
}
const Hash& initial_hash() {
  static const Hash h = hash({initial_chaining_key(), kIdentifier});
  return h;
}

// Replaces h with HASH(h || data), so the result depends on every earlier mix and on their order.
void mix_hash(Hash& h, Bytes data) { h = hash({h, data}); }

}  // namespace

const Bytes kConstruction = text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s");
const Bytes kIdentifier = text("WireGuard v1 zx2c4 Jason@zx2c4.com");
const Bytes kLabelMac1 = text("mac1----");
const Bytes kLabelCookie = text("cookie--");

Identity Identity::from_private(const Key& private_key) {
  Identity id;
  // An all-zero key gives an Identity with present false and every field zeroed; the handshake
  // functions refuse to run with it.
  if (is_zero(private_key)) return id;
  id.private_key = private_key;
  id.public_key = public_of(private_key);
  // Derived from our own public key, these match what a remote peer computes as remote_mac1_key
  // and remote_cookie_key in PeerKeys::make.
  id.mac1_key = hash({kLabelMac1, id.public_key});
  id.cookie_key = hash({kLabelCookie, id.public_key});
  id.present = true;
  return id;
}

void Identity::clear() {
  wipe(private_key);
  public_key = {};
  mac1_key = {};
  cookie_key = {};
  present = false;
}

PeerKeys PeerKeys::make(const Identity& self, const Key& remote_static, const Key& preshared) {
  PeerKeys p;
  p.remote_static = remote_static;
  p.preshared = preshared;
  p.remote_mac1_key = hash({kLabelMac1, remote_static});
  p.remote_cookie_key = hash({kLabelCookie, remote_static});
  // ss_ok is false when there is no identity or the DH reports failure. create_initiation and
  // consume_initiation then reject this peer.
  p.ss_ok = self.present && dh(self.private_key, remote_static, p.static_static);
  return p;
}

void PeerKeys::clear() {
  // Only the secrets are wiped; remote_static and the two MAC keys stay as they were.
  wipe(preshared);
  wipe(static_static);
  ss_ok = false;
}

void Handshake::clear() {
  state = HandshakeState::Zeroed;
  wipe(hash);
  wipe(chaining_key);
  wipe(local_ephemeral);
  // The remote ephemeral is a public key, so it is reset rather than wiped.
  remote_ephemeral = {};
  local_index = 0;
  remote_index = 0;
}

void ConsumedInitiation::clear() {
  wipe(hash);
  wipe(chaining_key);
}

void TransportKeys::clear() {
  wipe(send);
  wipe(receive);
}

// Example: with a fractional part of 500,000,000 ns and a grain of 16,777,216 ns, the remainder
// 13,460,736 is dropped. This leaves 486,539,264 ns, which is 29 grains.
Timestamp initiation_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto whole = floor<seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - whole).count();
  constexpr int64_t kGrain = int64_t(1) << 24;  // ns
  return tai64n(whole + duration_cast<system_clock::duration>(nanoseconds(ns - ns % kGrain)));
}

bool create_initiation(const Identity& self, const PeerKeys& peer, Handshake& hs, uint32_t local_index,
                       const Timestamp& now, Initiation& out, const Key* ephemeral_for_test) {
  // Clearing first means every false return below leaves the record Zeroed.
  hs.clear();
  if (!self.present || !peer.ss_ok) return false;
  Key ck = initial_chaining_key();
  Hash h = initial_hash();
  // The initiator mixes the responder's static public key here. consume_initiation mixes
  // self.public_key at the same point, so both hashes match.
  mix_hash(h, peer.remote_static);

  Key eph = ephemeral_for_test ? *ephemeral_for_test : generate_private();
  out.ephemeral = public_of(eph);
  kdf1(ck, out.ephemeral, ck);
  mix_hash(h, out.ephemeral);

  Key shared, k;
  if (!dh(eph, peer.remote_static, shared)) {
    wipe(eph);
    return false;
  }
  kdf2(ck, shared, ck, k);
  // Each seal uses a freshly derived k, so nonce 0 is never repeated under one key. The hash h
  // serves as associated data, binding the ciphertext to the transcript so far.
  aead_seal(k, 0, self.public_key, h, out.sealed_static);
  mix_hash(h, out.sealed_static);

  // The second key comes from the static-static DH that PeerKeys::make computed in advance.
  kdf2(ck, peer.static_static, ck, k);
  aead_seal(k, 0, now, h, out.sealed_timestamp);
  mix_hash(h, out.sealed_timestamp);

  out.sender = local_index;
  out.mac1 = {};
  out.mac2 = {};
  hs.state = HandshakeState::InitiationCreated;
  hs.hash = h;
  hs.chaining_key = ck;
  // The ephemeral private key is kept in the record because consume_response needs it for its two
  // DHs.
  hs.local_ephemeral = eph;
  hs.local_index = local_index;
  wipe(eph);
  wipe(shared);
  wipe(k);
  wipe(ck);
  return true;
}

std::optional<ConsumedInitiation> consume_initiation(const Identity& self, const Initiation& msg,
                                                     const std::function<const PeerKeys*(const Key&)>& find) {
  // Each step below runs only while good is true, and nothing outside the local c is written. A
  // failing or forged message therefore changes no caller state.
  if (!self.present) return std::nullopt;
  ConsumedInitiation c;
  Key ck = initial_chaining_key();
  Hash h = initial_hash();
  mix_hash(h, self.public_key);
  kdf1(ck, msg.ephemeral, ck);
  mix_hash(h, msg.ephemeral);

  Key shared, k;
  bool good = dh(self.private_key, msg.ephemeral, shared);
  if (good) {
    kdf2(ck, shared, ck, k);
    good = aead_open(k, 0, msg.sealed_static, h, c.remote_static);
  }
  const PeerKeys* peer = nullptr;
  if (good) {
    mix_hash(h, msg.sealed_static);
    // The sender's identity is known only after its static key decrypts, so the peer lookup has to
    // come here.
    peer = find(c.remote_static);
    good = peer != nullptr && peer->ss_ok;
  }
  if (good) {
    kdf2(ck, peer->static_static, ck, k);
    good = aead_open(k, 0, msg.sealed_timestamp, h, c.timestamp);
  }
  wipe(shared);
  wipe(k);
  // On failure the local chaining key and hash are wiped. The ConsumedInitiation c wipes itself
  // when destroyed.
  if (!good) {
    wipe(ck);
    wipe(h);
    return std::nullopt;
  }
  mix_hash(h, msg.sealed_timestamp);
  c.remote_ephemeral = msg.ephemeral;
  c.hash = h;
  c.chaining_key = ck;
  c.sender = msg.sender;
  wipe(ck);
  wipe(h);
  return c;
}

void accept_initiation(Handshake& hs, ConsumedInitiation& c, std::chrono::steady_clock::time_point now) {
  hs.clear();
  hs.state = HandshakeState::InitiationConsumed;
  hs.hash = c.hash;
  hs.chaining_key = c.chaining_key;
  hs.remote_ephemeral = c.remote_ephemeral;
  hs.remote_index = c.sender;
  hs.latest_timestamp = c.timestamp;
  hs.last_initiation_consumed = now;
  // Wipes the caller's copy of the hash and chaining key, leaving the secrets only in hs.
  c.clear();
}

bool create_response(const PeerKeys& peer, Handshake& hs, uint32_t local_index, Response& out,
                     const Key* ephemeral_for_test) {
  // Any other state returns false and leaves the record untouched.
  if (hs.state != HandshakeState::InitiationConsumed) return false;
  Key ck = hs.chaining_key;
  Hash h = hs.hash;
  Key eph = ephemeral_for_test ? *ephemeral_for_test : generate_private();
  out.ephemeral = public_of(eph);
  kdf1(ck, out.ephemeral, ck);
  mix_hash(h, out.ephemeral);

  Key shared, tau, k;
  // Ephemeral-ephemeral first, then ephemeral-static. consume_response does the matching DHs in
  // the same order, so both chaining keys agree.
  bool good = dh(eph, hs.remote_ephemeral, shared);
  if (good) {
    kdf1(ck, shared, ck);
    good = dh(eph, peer.remote_static, shared);
  }
  if (good) {
    kdf1(ck, shared, ck);
    // Mixes the preshared key into the chaining key and yields tau, which goes into the hash, and
    // k. Sealing an empty payload with k lets the initiator verify the whole transcript.
    kdf3(ck, peer.preshared, ck, tau, k);
    mix_hash(h, tau);
    aead_seal(k, 0, {}, h, out.sealed_empty);
    mix_hash(h, out.sealed_empty);
    out.sender = local_index;
    out.receiver = hs.remote_index;
    out.mac1 = {};
    out.mac2 = {};
    hs.state = HandshakeState::ResponseCreated;
    hs.hash = h;
    hs.chaining_key = ck;
    hs.local_index = local_index;
  } else {
    // A DH failure clears the record, so the responder needs a new initiation before it can
    // respond.
    hs.clear();
  }
  wipe(eph);
  wipe(shared);
  wipe(tau);
  wipe(k);
  wipe(ck);
  return good;
}

bool consume_response(const Identity& self, const PeerKeys& peer, Handshake& hs, const Response& msg) {
  // The response must name the sender index that create_initiation stored as local_index.
  if (hs.state != HandshakeState::InitiationCreated || msg.receiver != hs.local_index || !self.present)
    return false;
  Key ck = hs.chaining_key;
  Hash h = hs.hash;
  kdf1(ck, msg.ephemeral, ck);
  mix_hash(h, msg.ephemeral);
  Key shared, tau, k;
  bool good = dh(hs.local_ephemeral, msg.ephemeral, shared);
  if (good) {
    kdf1(ck, shared, ck);
    good = dh(self.private_key, msg.ephemeral, shared);
  }
  if (good) {
    kdf1(ck, shared, ck);
    kdf3(ck, peer.preshared, ck, tau, k);
    mix_hash(h, tau);
    uint8_t nothing[1];
    // The output span has zero length, so aead_open only checks the authentication tag.
    good = aead_open(k, 0, msg.sealed_empty, h, std::span<uint8_t>(nothing, 0));
  }
  // hs is written only on success. A bad response leaves the record InitiationCreated, so a
  // genuine response can still be consumed later.
  if (good) {
    mix_hash(h, msg.sealed_empty);
    hs.state = HandshakeState::ResponseConsumed;
    hs.hash = h;
    hs.chaining_key = ck;
    hs.remote_index = msg.sender;
    hs.remote_ephemeral = msg.ephemeral;
  }
  wipe(shared);
  wipe(tau);
  wipe(k);
  wipe(ck);
  wipe(h);
  return good;
}

std::optional<TransportKeys> derive_transport_keys(Handshake& hs) {
  TransportKeys keys;
  if (hs.state == HandshakeState::ResponseConsumed) {
    // The initiator takes the first output as send and the responder takes it as receive, so each
    // side's send key equals the other's receive key.
    kdf2(hs.chaining_key, {}, keys.send, keys.receive);
  } else if (hs.state == HandshakeState::ResponseCreated) {
    kdf2(hs.chaining_key, {}, keys.receive, keys.send);
  } else {
    return std::nullopt;
  }
  // Saved first because clear() zeroes both indexes.
  uint32_t local = hs.local_index, remote = hs.remote_index;
  hs.clear();
  hs.local_index = local;
  hs.remote_index = remote;
  return keys;
}

}  // namespace zenmar::wg
