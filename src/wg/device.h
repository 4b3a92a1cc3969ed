// The WireGuard device core: peers by public key and by index, handshakes,
// key rotation, transport encryption and the timer rules, with no I/O of its
// own. The caller feeds it plaintext packets (send), datagrams (receive) and
// the passing of time (tick), and carries out what it returns:
//
//   send(packet, out)      -> an encrypted datagram written into `out` for a
//                             peer's endpoint, or the packet staged until a
//                             handshake completes, or dropped (counted)
//   receive(datagram, src) -> a decrypted packet (in place, inside the
//                             datagram), a keepalive, a consumed handshake
//                             message, or a drop (counted)
//   tick()                 -> runs due timers; returns the next deadline
//   take_outgoing()        -> datagrams the core produced on its own
//                             (handshake messages, cookie replies,
//                             keepalives, staged packets once keyed)
//
// Endpoints are opaque texts given by configuration (the binding parses
// them). Roaming is off by default: a configured endpoint is never replaced
// by the source of a packet; a peer without one learns it from its first
// authenticated packet.
//
// Unauthenticated input never changes state: every check that can fail
// runs before anything is stored. Keys are compared in constant time and
// wiped when a session, a peer or the device goes away.
//
// Thread safety: none. One owner serializes every call (the device around
// it holds a lock or runs it on one task). The steady data path (send and
// receive of transport data) does not allocate.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "key/key.h"
#include "netip/prefix.h"
#include "wg/allowed_ips.h"
#include "wg/cookie.h"
#include "wg/handshake.h"
#include "wg/timers.h"

namespace zenmar::wg {

// Why a packet or datagram was not delivered; each has a counter.
enum class Drop : uint8_t {
  None = 0,
  Malformed,          // unknown type, wrong length, nonzero reserved bytes
  BadMac1,
  CookieSent,         // under load without a valid mac2: answered with a cookie
  BadHandshake,       // does not authenticate, or from an unknown static key
  ReplayedTimestamp,  // initiation not newer than the last one of that peer
  Flood,              // initiations from one peer faster than one per 20 ms
  UnknownIndex,
  BadCookie,
  ExpiredKeypair,
  Replay,             // counter seen already or behind the window
  Decrypt,            // wrong key or tampered
  BadInnerPacket,     // not an IPv4/IPv6 packet, or its length is wrong
  SourceNotAllowed,   // inner source address not among the peer's allowed IPs
  NoRoute,            // no peer owns the destination
  NoEndpoint,
  NoKey,              // no private key configured
  BufferTooSmall,
  StagedOverflow,     // oldest staged packet dropped for a newer one
  GaveUp,             // staged packets dropped when a handshake attempt ended
  kCount
};
std::string_view drop_name(Drop d);

struct DeviceOptions {
  // Plaintext is padded to a multiple of 16 bytes, but never beyond the MTU.
  std::size_t mtu = 1420;
  bool roaming = false;
  // Packets kept per peer while waiting for a handshake.
  std::size_t max_staged = 128;
  // Retransmission jitter; default: uniform in [0, 333] ms.
  std::function<std::chrono::milliseconds()> jitter;
};

// Where a datagram came from: the endpoint text replies go to, and the
// address bytes cookies are bound to (the endpoint text when empty).
struct Source {
  std::string_view endpoint;
  std::span<const uint8_t> address;
};

struct Outgoing {
  std::string endpoint;
  std::vector<uint8_t> data;
};

struct SendResult {
  enum class Kind { Datagram, Staged, Dropped } kind = Kind::Dropped;
  Drop drop = Drop::None;
  std::size_t size = 0;  // bytes of `out` to send (Datagram)
  key::Public peer;
  std::string_view endpoint;  // valid until the next configuration change
};

struct ReceiveResult {
  enum class Kind { Packet, Keepalive, Handshake, Dropped } kind = Kind::Dropped;
  Drop drop = Drop::None;
  std::span<uint8_t> packet;  // Packet: the plaintext, inside the datagram
  key::Public peer;
};

struct PeerInfo {
  key::Public public_key;
  Key preshared{};
  std::string endpoint;
  std::chrono::seconds persistent_keepalive{0};
  std::optional<std::chrono::system_clock::time_point> last_handshake;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::vector<netip::Prefix> allowed_ips;
};

// Room needed in `out` for a packet of n bytes: header, padding, tag.
inline constexpr std::size_t sealed_size_max(std::size_t n) { return kTransportHeaderSize + n + 15 + kTagSize; }

class Device {
 public:
  explicit Device(base::Clock& clock, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- configuration ----
  // Replacing the private key ends every session (they were bound to the old one).
  void set_private_key(const std::optional<key::Private>& key);
  std::optional<key::Private> private_key() const;
  void set_listen_port(uint16_t port) { listen_port_ = port; }
  uint16_t listen_port() const { return listen_port_; }
  void set_fwmark(uint32_t mark) { fwmark_ = mark; }
  // Roaming: whether an authenticated packet's source replaces the peer's endpoint.
  void set_roaming(bool on) { options_.roaming = on; }
  // The MTU that bounds padding.
  void set_mtu(std::size_t mtu) { options_.mtu = mtu; }
  uint32_t fwmark() const { return fwmark_; }

  // Creates the peer when absent; returns whether it was created.
  bool add_peer(const key::Public& pub);
  bool has_peer(const key::Public& pub) const;
  void remove_peer(const key::Public& pub);
  void remove_all_peers();
  std::vector<key::Public> peers() const;
  // These return false for an unknown peer.
  bool set_preshared_key(const key::Public& pub, const Key& psk);
  bool set_endpoint(const key::Public& pub, std::string endpoint);
  bool set_persistent_keepalive(const key::Public& pub, std::chrono::seconds interval);
  bool add_allowed_ip(const key::Public& pub, const netip::Prefix& prefix);
  bool remove_allowed_ip(const key::Public& pub, const netip::Prefix& prefix);
  bool clear_allowed_ips(const key::Public& pub);
  std::optional<PeerInfo> peer_info(const key::Public& pub) const;

  // ---- data path ----
  // Encrypts `packet` (an IPv4 or IPv6 packet) into `out`, which needs
  // sealed_size_max(packet.size()) bytes.
  SendResult send(std::span<const uint8_t> packet, std::span<uint8_t> out);
  // Handles one datagram; decrypts in place.
  ReceiveResult receive(std::span<uint8_t> datagram, const Source& from);
  // Runs the timers due now; returns the next deadline (nullopt: none).
  std::optional<TimerPoint> tick();
  std::vector<Outgoing> take_outgoing();
  bool has_outgoing() const { return !outgoing_.empty(); }

  // Under load, a handshake message without a valid mac2 is answered with a
  // cookie reply instead of being processed (no Diffie-Hellman for it). The
  // device decides this itself from the rate of handshake messages with a
  // valid mac1: more than kHandshakeLoadThreshold within one
  // kHandshakeLoadWindow puts it under load until kUnderLoadHold after the
  // last message that kept the rate above the threshold.
  // 64 per second: a few hundred peers rekeying every two minutes send a
  // few a second, while on a router's CPU (about 1 ms per X25519) 64
  // initiations, two Diffie-Hellman each, already take a tenth of a core.
  static constexpr std::size_t kHandshakeLoadThreshold = 64;
  static constexpr std::chrono::milliseconds kHandshakeLoadWindow{1000};
  static constexpr std::chrono::milliseconds kUnderLoadHold{1000};
  bool under_load() const;
  // Keeps the device under load regardless of the rate (tests, operators).
  void set_under_load(bool under_load) { forced_under_load_ = under_load; }

  uint64_t drops(Drop d) const { return drops_[static_cast<std::size_t>(d)]; }
  uint64_t total_drops() const;

  // For tests: the keypair counters of a peer's current session.
  struct SessionView {
    uint32_t local_index = 0;
    uint32_t remote_index = 0;
    uint64_t next_send_counter = 0;
    bool initiator = false;
  };
  std::optional<SessionView> current_session(const key::Public& pub) const;
  // For tests: moves the current session's send counter (limits near 2^60, 2^64).
  void set_send_counter_for_test(const key::Public& pub, uint64_t counter);
  CookieChecker& cookie_checker_for_test() { return checker_; }
  // For tests: every entry of the index table and what it names. An entry
  // that names no live handshake or session (or a removed peer) is Stale.
  enum class IndexSlot { Handshake, Previous, Current, Next, Stale };
  struct IndexView {
    uint32_t index = 0;
    key::Public peer;  // zero when Stale because the peer is gone
    IndexSlot slot = IndexSlot::Stale;
  };
  std::vector<IndexView> indexes_for_test() const;

 private:
  struct Keypair;
  struct Peer;
  struct IndexEntry {
    Peer* peer = nullptr;
    Keypair* keypair = nullptr;  // null: the index names the peer's handshake
  };

  Peer* find_peer(const key::Public& pub) const;
  Peer* peer_by_id(uint64_t id) const;
  uint32_t new_index(Peer* peer);
  void drop_index(uint32_t index);
  // Drops the session in `slot` together with its index entry.
  void retire(std::unique_ptr<Keypair>& slot);
  // Counts a handshake message towards the load rate.
  void note_handshake(TimerPoint now);
  void drop_handshake_index(Peer& peer);
  void wipe_sessions(Peer& peer);
  void install_keypair(Peer& peer, TransportKeys& keys, bool initiator, TimerPoint now);
  bool keypair_usable_for_send(const Keypair& kp, TimerPoint now) const;

  void begin_handshake(Peer& peer, TimerPoint now, bool retry);
  void send_keepalive(Peer& peer, TimerPoint now);
  // Encrypts packet into out (header + padded plaintext + tag); returns the size.
  std::size_t seal_into(Peer& peer, Keypair& kp, std::span<const uint8_t> packet, std::span<uint8_t> out,
                        TimerPoint now);
  void flush_staged(Peer& peer, TimerPoint now);
  void emit(std::string endpoint, std::vector<uint8_t> data);
  void learn_endpoint(Peer& peer, const Source& from);

  ReceiveResult on_initiation(std::span<uint8_t> d, const Source& from, TimerPoint now);
  ReceiveResult on_response(std::span<uint8_t> d, const Source& from, TimerPoint now);
  ReceiveResult on_cookie_reply(std::span<uint8_t> d, TimerPoint now);
  ReceiveResult on_transport(std::span<uint8_t> d, const Source& from, TimerPoint now);
  ReceiveResult dropped(Drop d);
  bool needs_cookie(std::span<const uint8_t> d, std::size_t mac1_offset, const Source& from, uint32_t sender,
                    TimerPoint now);

  base::Clock& clock_;
  DeviceOptions options_;
  Identity identity_;
  CookieChecker checker_;
  uint16_t listen_port_ = 0;
  uint32_t fwmark_ = 0;
  bool forced_under_load_ = false;
  TimerPoint load_window_start_{};
  std::size_t load_count_ = 0;
  std::optional<TimerPoint> under_load_until_;
  uint64_t next_peer_id_ = 1;
  std::map<key::Public, std::unique_ptr<Peer>> peers_;
  std::unordered_map<uint64_t, Peer*> peers_by_id_;
  std::unordered_map<uint32_t, IndexEntry> indexes_;
  AllowedIPs allowed_;
  std::vector<Outgoing> outgoing_;
  std::array<uint64_t, static_cast<std::size_t>(Drop::kCount)> drops_{};
};

}  // namespace zenmar::wg
