// The Noise_IKpsk2 handshake of WireGuard, as pure functions over a
// per-peer Handshake record: the initiator creates an initiation and
// consumes the response, the responder consumes the initiation and creates
// the response; both then derive the transport keys.
//
// Every consume function leaves the handshake record untouched when the
// message does not authenticate, so that a forged or corrupted message never
// changes state. Replay and flood checks on initiations (timestamp order,
// rate) are the caller's, with the values returned here.
//
// Secrets (chaining key, ephemeral private key) are wiped when the record is
// cleared or keys are derived. Thread safety: none; the caller serializes
// access to one peer's record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "wg/message.h"
#include "wg/noise.h"

namespace zenmar::wg {

// "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s", "WireGuard v1 zx2c4 Jason@zx2c4.com",
// "mac1----" and "cookie--": the protocol's fixed labels.
extern const Bytes kConstruction;
extern const Bytes kIdentifier;
extern const Bytes kLabelMac1;
extern const Bytes kLabelCookie;

// This device's static key pair and the MAC keys derived from its public key
// (what other peers use to address mac1 and cookie replies to us).
struct Identity {
  Key private_key{};
  Key public_key{};
  Hash mac1_key{};    // HASH("mac1----" || public)
  Hash cookie_key{};  // HASH("cookie--" || public)
  bool present = false;

  static Identity from_private(const Key& private_key);
  void clear();
  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  // Every copy wipes its own secrets: values returned by value and
  // assigned leave no key material behind in the temporaries.
  ~Identity() { clear(); }

};

// What is known of one remote peer's keys, with the static-static DH
// computed once when the keys change.
struct PeerKeys {
  Key remote_static{};
  Key preshared{};
  Key static_static{};  // DH(our private, their public); valid when ss_ok
  bool ss_ok = false;
  Hash remote_mac1_key{};
  Hash remote_cookie_key{};

  static PeerKeys make(const Identity& self, const Key& remote_static, const Key& preshared);
  void clear();
  PeerKeys() = default;
  PeerKeys(const PeerKeys&) = default;
  PeerKeys& operator=(const PeerKeys&) = default;
  // Every copy wipes its own secrets: values returned by value and
  // assigned leave no key material behind in the temporaries.
  ~PeerKeys() { clear(); }

};

enum class HandshakeState { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

struct Handshake {
  HandshakeState state = HandshakeState::Zeroed;
  Hash hash{};
  Key chaining_key{};
  Key local_ephemeral{};   // private
  Key remote_ephemeral{};  // public
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  // Replay and flood state, kept across clear().
  Timestamp latest_timestamp{};
  std::optional<std::chrono::steady_clock::time_point> last_initiation_consumed;

  // Wipes the secrets and returns to Zeroed.
  void clear();
};

// The timestamp an initiation carries: the calendar time rounded down to a
// multiple of 2^24 ns (about 16.8 ms), so that it reveals little about the
// host's clock. Initiations are processed at most one per 20 ms anyway.
Timestamp initiation_timestamp(std::chrono::system_clock::time_point t);

// Initiator: fills every field of `out` except mac1/mac2. False (record
// cleared) when the peer's static key gives no usable DH.
bool create_initiation(const Identity& self, const PeerKeys& peer, Handshake& hs, uint32_t local_index,
                       const Timestamp& now, Initiation& out, const Key* ephemeral_for_test = nullptr);

// Responder, first half: decrypts the initiator's static key and its
// timestamp. `find` maps a static key to that peer's keys (nullptr: not ours).
struct ConsumedInitiation {
  Key remote_static{};
  Key remote_ephemeral{};
  Hash hash{};
  Key chaining_key{};
  Timestamp timestamp{};
  uint32_t sender = 0;
  void clear();
  ConsumedInitiation() = default;
  ConsumedInitiation(const ConsumedInitiation&) = default;
  ConsumedInitiation& operator=(const ConsumedInitiation&) = default;
  // Every copy wipes its own secrets: values returned by value and
  // assigned leave no key material behind in the temporaries.
  ~ConsumedInitiation() { clear(); }
};
std::optional<ConsumedInitiation> consume_initiation(const Identity& self, const Initiation& msg,
                                                     const std::function<const PeerKeys*(const Key&)>& find);
// Moves a consumed initiation into the peer's record (after the caller's
// replay and flood checks passed).
void accept_initiation(Handshake& hs, ConsumedInitiation& c, std::chrono::steady_clock::time_point now);

// Responder, second half: fills `out` except mac1/mac2.
bool create_response(const PeerKeys& peer, Handshake& hs, uint32_t local_index, Response& out,
                     const Key* ephemeral_for_test = nullptr);

// Initiator: authenticates the response; on success the record moves to
// ResponseConsumed, otherwise it is left as it was.
bool consume_response(const Identity& self, const PeerKeys& peer, Handshake& hs, const Response& msg);

// After ResponseCreated (responder) or ResponseConsumed (initiator): the
// transport keys, then the record's secrets are wiped (indexes kept).
struct TransportKeys {
  Key send{};
  Key receive{};
  void clear();
  TransportKeys() = default;
  TransportKeys(const TransportKeys&) = default;
  TransportKeys& operator=(const TransportKeys&) = default;
  // Every copy wipes its own secrets: values returned by value and
  // assigned leave no key material behind in the temporaries.
  ~TransportKeys() { clear(); }
};
std::optional<TransportKeys> derive_transport_keys(Handshake& hs);

}  // namespace zenmar::wg
