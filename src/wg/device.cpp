/*
 * Implements a WireGuard-style tunnel device as a state machine that the caller drives. send()
 * routes an inner IP packet by destination through the allowed-IP table to a peer, then either
 * seals it on that peer's current session or queues it and starts a handshake. receive()
 * classifies a datagram and passes it to the initiation, response, cookie-reply or transport
 * handler. Nothing here does I/O: each outgoing datagram is appended to a queue that the caller
 * drains with take_outgoing(), and tick() must be called to fire per-peer timers. A shared index
 * table maps random 32-bit receiver indexes to a peer and, once a handshake completes, to the
 * session it names; each peer holds up to three sessions: previous, current and next.
 */
#include "wg/device.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "wg/replay.h"
#include "wg/timers.h"

namespace zenmar::wg {
namespace {

// At most one initiation per peer is processed in this interval, so a
// replayed-but-newer flood cannot make us burn CPU on DH (50 per second).
constexpr std::chrono::milliseconds kInitiationFloodInterval{20};

// Builds a 16-bit random value from two bytes and reduces it modulo kMaxRekeyJitter+1, so the
// result lies in 0..kMaxRekeyJitter milliseconds inclusive. It is the default when the options
// give no jitter function.
std::chrono::milliseconds random_jitter() {
  uint8_t b[2];
  random_bytes(b);
  unsigned v = (unsigned(b[0]) << 8 | b[1]) % (kMaxRekeyJitter.count() + 1);
  return std::chrono::milliseconds(v);
}

Key raw_key(const key::Public& k) { return k.raw(); }

// Views the string's bytes without copying. needs_cookie uses this when a Source has no address,
// so mac2 checks and cookies are bound to the endpoint text instead.
std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Gives each Drop reason a short label. kCount and any value outside the enum return "?".
std::string_view drop_name(Drop d) {
  switch (d) {
    case Drop::None: return "none";
    case Drop::Malformed: return "malformed";
    case Drop::BadMac1: return "bad mac1";
    case Drop::CookieSent: return "cookie sent";
    case Drop::BadHandshake: return "bad handshake";
    case Drop::ReplayedTimestamp: return "replayed timestamp";
    case Drop::Flood: return "initiation flood";
    case Drop::UnknownIndex: return "unknown index";
    case Drop::BadCookie: return "bad cookie";
    case Drop::ExpiredKeypair: return "expired keypair";
    case Drop::Replay: return "replay";
    case Drop::Decrypt: return "decrypt";
    case Drop::BadInnerPacket: return "bad inner packet";
    case Drop::SourceNotAllowed: return "source not allowed";
    case Drop::NoRoute: return "no route";
    case Drop::NoEndpoint: return "no endpoint";
    case Drop::NoKey: return "no private key";
    case Drop::BufferTooSmall: return "buffer too small";
    case Drop::StagedOverflow: return "staged overflow";
    case Drop::GaveUp: return "handshake gave up";
    case Drop::kCount: break;
  }
  return "?";
}

// One transport session. It has one AEAD context per direction, a send counter that is also the
// nonce, and a replay window for received counters. local_index is the index the peer addresses us
// by, and remote_index goes into the headers we send. created drives the Reject- and
// Rekey-After-Time checks.
struct Device::Keypair {
  AeadContext send;
  AeadContext receive;
  uint64_t send_counter = 0;  // next counter to use
  ReplayFilter replay;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  TimerPoint created{};
  bool initiator = false;
};

// Per-peer state. previous, current and next hold sessions in age order; next is a responder
// session that the initiator's first transport packet has not yet confirmed. staged holds inner
// packets waiting for a usable session, last_initiation_sent rate-limits initiations, and
// rekey_on_receive_sent limits receive-side rekeys to one handshake per session.
struct Device::Peer {
  uint64_t id = 0;
  key::Public public_key;
  Key preshared{};
  PeerKeys keys;
  Handshake hs;
  CookieGenerator cookies;
  std::unique_ptr<Keypair> previous, current, next;
  std::string endpoint;
  PeerTimers timers;
  std::deque<std::vector<uint8_t>> staged;
  std::optional<TimerPoint> last_initiation_sent;
  bool rekey_on_receive_sent = false;
  std::optional<std::chrono::system_clock::time_point> last_handshake;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;

  // Clears handshake secrets, derived keys, cookie state and the preshared key when a peer is
  // freed. Index table entries are not touched here; remove_peer drops them first through
  // wipe_sessions.
  ~Peer() {
    hs.clear();
    keys.clear();
    cookies.clear();
    wipe(preshared);
  }
};

Device::Device(base::Clock& clock, DeviceOptions options) : clock_(clock), options_(std::move(options)) {
  // With this default in place, seal_into and begin_handshake can always call options_.jitter().
  if (!options_.jitter) options_.jitter = random_jitter;
  outgoing_.reserve(16);
}

Device::~Device() {
  // Peers go first, so their sessions leave the index table before the identity's keys are
  // cleared.
  remove_all_peers();
  identity_.clear();
}

uint64_t Device::total_drops() const {
  uint64_t n = 0;
  // Sums every drop counter except the one at index 0.
  for (std::size_t i = 1; i < drops_.size(); ++i) n += drops_[i];
  return n;
}

// ---- configuration ----

void Device::set_private_key(const std::optional<key::Private>& k) {
  Key raw{};
  if (k) raw = k->raw();
  // Setting the same key again returns early and keeps every session. Any other change clears the
  // identity, rebuilds it only from a non-zero key, rekeys the mac1 and cookie checker, and wipes
  // every peer's sessions.
  if (identity_.present && equal(raw, identity_.private_key)) return;
  identity_.clear();
  if (!is_zero(raw)) identity_ = Identity::from_private(raw);
  // The local copy of the private key is erased once the identity holds it.
  wipe(raw);
  checker_.set_keys(identity_.mac1_key, identity_.cookie_key);
  // Each peer's handshake and sessions were derived from the old static key, so they are wiped and
  // its PeerKeys are derived again against the new identity.
  for (auto& [pub, peer] : peers_) {
    wipe_sessions(*peer);
    peer->keys.clear();
    peer->keys = PeerKeys::make(identity_, raw_key(pub), peer->preshared);
  }
}

std::optional<key::Private> Device::private_key() const {
  if (!identity_.present) return std::nullopt;
  return key::Private(identity_.private_key);
}

bool Device::add_peer(const key::Public& pub) {
  // A duplicate key returns false and leaves the existing peer unchanged.
  if (peers_.count(pub)) return false;
  auto peer = std::make_unique<Peer>();
  // Ids come from a counter that only grows, so allowed-IP entries and peers_by_id_ can name a
  // peer without holding its key.
  peer->id = next_peer_id_++;
  peer->public_key = pub;
  peer->keys = PeerKeys::make(identity_, raw_key(pub), peer->preshared);
  peer->cookies.set_keys(peer->keys.remote_mac1_key, peer->keys.remote_cookie_key);
  // peers_by_id_ holds a raw pointer into peers_, so the two maps must always change together.
  peers_by_id_[peer->id] = peer.get();
  peers_.emplace(pub, std::move(peer));
  return true;
}

bool Device::has_peer(const key::Public& pub) const { return peers_.count(pub) != 0; }

// Order matters: the peer's index entries and routes are removed before the Peer is freed, because
// both hold its pointer or id.
void Device::remove_peer(const key::Public& pub) {
  auto it = peers_.find(pub);
  if (it == peers_.end()) return;
  Peer& peer = *it->second;
  wipe_sessions(peer);
  allowed_.remove_peer(peer.id);
  peers_by_id_.erase(peer.id);
  peers_.erase(it);
}

// Goes through remove_peer one peer at a time, so each peer's index entries and routes are cleared
// as well.
void Device::remove_all_peers() {
  while (!peers_.empty()) remove_peer(peers_.begin()->first);
}

std::vector<key::Public> Device::peers() const {
  std::vector<key::Public> out;
  for (const auto& [pub, peer] : peers_) out.push_back(pub);
  return out;
}

// The key is stored on the peer, for peer_info and for re-derivation in set_private_key, and in
// the PeerKeys the handshake reads. Existing sessions are kept.
bool Device::set_preshared_key(const key::Public& pub, const Key& psk) {
  Peer* peer = find_peer(pub);
  if (!peer) return false;
  peer->preshared = psk;
  peer->keys.preshared = psk;
  return true;
}

// The endpoint is an opaque string passed through to Outgoing. While it is empty, send drops with
// NoEndpoint and no handshake starts.
bool Device::set_endpoint(const key::Public& pub, std::string endpoint) {
  Peer* peer = find_peer(pub);
  if (!peer) return false;
  peer->endpoint = std::move(endpoint);
  return true;
}

bool Device::set_persistent_keepalive(const key::Public& pub, std::chrono::seconds interval) {
  Peer* peer = find_peer(pub);
  if (!peer) return false;
  TimerPoint now = clock_.now();
  peer->timers.set_persistent_keepalive(interval, now);
  // Turning it on for a peer with a known endpoint sends one now, so the
  // peer behind a NAT is reachable without waiting for traffic.
  if (interval.count() > 0 && !peer->endpoint.empty()) send_keepalive(*peer, now);
  return true;
}

bool Device::add_allowed_ip(const key::Public& pub, const netip::Prefix& prefix) {
  Peer* peer = find_peer(pub);
  // Invalid prefixes are refused. Inserted prefixes map to the peer's id, which send uses for
  // routing and on_transport uses to check sources.
  if (!peer || !prefix.is_valid()) return false;
  allowed_.insert(prefix, peer->id);
  return true;
}

bool Device::remove_allowed_ip(const key::Public& pub, const netip::Prefix& prefix) {
  Peer* peer = find_peer(pub);
  if (!peer) return false;
  // Returns whatever allowed_.remove reports, so removing a prefix the peer does not hold can
  // return false.
  return allowed_.remove(prefix, peer->id);
}

bool Device::clear_allowed_ips(const key::Public& pub) {
  Peer* peer = find_peer(pub);
  if (!peer) return false;
  allowed_.remove_peer(peer->id);
  return true;
}

std::optional<PeerInfo> Device::peer_info(const key::Public& pub) const {
  Peer* peer = find_peer(pub);
  if (!peer) return std::nullopt;
  PeerInfo info;
  info.public_key = pub;
  info.preshared = peer->preshared;
  info.endpoint = peer->endpoint;
  info.persistent_keepalive = peer->timers.persistent_keepalive();
  info.last_handshake = peer->last_handshake;
  info.rx_bytes = peer->rx_bytes;
  info.tx_bytes = peer->tx_bytes;
  info.allowed_ips = allowed_.prefixes_of(peer->id);
  return info;
}

std::optional<Device::SessionView> Device::current_session(const key::Public& pub) const {
  Peer* peer = find_peer(pub);
  if (!peer || !peer->current) return std::nullopt;
  const Keypair& kp = *peer->current;
  return SessionView{kp.local_index, kp.remote_index, kp.send_counter, kp.initiator};
}

void Device::set_send_counter_for_test(const key::Public& pub, uint64_t counter) {
  Peer* peer = find_peer(pub);
  // Lets tests reach the Rekey- and Reject-After-Messages limits without sending that many
  // packets.
  if (peer && peer->current) peer->current->send_counter = counter;
}

// Reports every index entry. An entry whose pointers match no live peer or slot keeps IndexView's
// default peer and slot.
std::vector<Device::IndexView> Device::indexes_for_test() const {
  std::vector<IndexView> out;
  for (const auto& [index, entry] : indexes_) {
    IndexView v;
    v.index = index;
    // Compare pointers only: a stale entry's peer or keypair may be freed.
    const Peer* peer = nullptr;
    for (const auto& [pub, p] : peers_)
      if (p.get() == entry.peer) peer = p.get();
    if (peer) {
      v.peer = peer->public_key;
      if (entry.keypair == nullptr) {
        // A handshake entry is labelled only while the handshake in progress still holds that
        // index.
        if (peer->hs.local_index == index) v.slot = IndexSlot::Handshake;
      } else if (entry.keypair == peer->previous.get() && peer->previous->local_index == index) {
        v.slot = IndexSlot::Previous;
      } else if (entry.keypair == peer->current.get() && peer->current->local_index == index) {
        v.slot = IndexSlot::Current;
      } else if (entry.keypair == peer->next.get() && peer->next->local_index == index) {
        v.slot = IndexSlot::Next;
      }
    }
    out.push_back(v);
  }
  return out;
}

// ---- bookkeeping ----

Device::Peer* Device::find_peer(const key::Public& pub) const {
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second.get();
}

Device::Peer* Device::peer_by_id(uint64_t id) const {
  auto it = peers_by_id_.find(id);
  return it == peers_by_id_.end() ? nullptr : it->second;
}

// Draws random indexes until one is free; emplace both tests and reserves it. The new entry points
// at the peer with no keypair, which is how on_response and drop_handshake_index recognise a
// pending handshake.
uint32_t Device::new_index(Peer* peer) {
  for (;;) {
    uint32_t index;
    random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&index), sizeof index));
    if (indexes_.emplace(index, IndexEntry{peer, nullptr}).second) return index;
  }
}

void Device::drop_index(uint32_t index) { indexes_.erase(index); }

void Device::retire(std::unique_ptr<Keypair>& slot) {
  if (!slot) return;
  // Only the entry that names this very session goes: the index table must
  // never keep a pointer to a freed keypair.
  auto it = indexes_.find(slot->local_index);
  if (it != indexes_.end() && it->second.keypair == slot.get()) indexes_.erase(it);
  slot.reset();  // the AEAD contexts clear their key schedules
}

// A zeroed handshake with index 0 never reserved an entry. Otherwise the entry goes only if it
// still belongs to this peer with no keypair. This stops a stale hs.local_index from erasing a
// session entry or another peer's handshake, for instance if 0 had been drawn as a real index.
void Device::drop_handshake_index(Peer& peer) {
  if (peer.hs.state == HandshakeState::Zeroed && peer.hs.local_index == 0) return;
  auto it = indexes_.find(peer.hs.local_index);
  if (it != indexes_.end() && it->second.peer == &peer && it->second.keypair == nullptr) indexes_.erase(it);
}

// Returns the peer to having no handshake, sessions or queued packets, while keeping its keys,
// endpoint and routes. The timers are stopped, and only the persistent-keepalive interval is set
// again.
void Device::wipe_sessions(Peer& peer) {
  drop_handshake_index(peer);
  peer.hs.clear();
  for (auto* slot : {&peer.previous, &peer.current, &peer.next}) retire(*slot);
  peer.staged.clear();
  auto persistent = peer.timers.persistent_keepalive();
  peer.timers.stop();
  peer.timers.set_persistent_keepalive(persistent, clock_.now());
  peer.last_initiation_sent.reset();
}

// Copies derived keys into a new session and clears the caller's copy. Precondition:
// hs.local_index is already reserved for this peer. Example for an initiator with previous=A,
// current=B, next=C: A is retired, C becomes previous, B is retired and the new session becomes
// current.
void Device::install_keypair(Peer& peer, TransportKeys& keys, bool initiator, TimerPoint now) {
  auto kp = std::make_unique<Keypair>();
  kp->send = AeadContext(keys.send, true);
  kp->receive = AeadContext(keys.receive, false);
  keys.clear();
  kp->local_index = peer.hs.local_index;
  kp->remote_index = peer.hs.remote_index;
  kp->created = now;
  kp->initiator = initiator;
  // The handshake's index now names the session.
  indexes_[kp->local_index] = IndexEntry{&peer, kp.get()};
  // Zeroed so that drop_handshake_index no longer treats the session's index as the handshake's.
  peer.hs.local_index = 0;
  peer.hs.remote_index = 0;

  // Every session pushed out of the three slots goes through retire(), so
  // its index leaves the table with it.
  if (initiator) {
    retire(peer.previous);
    if (peer.next) {
      // A responder session that never got confirmed still beats nothing as
      // the previous one: late packets on it decrypt. The old current one
      // is older than both and goes.
      peer.previous = std::move(peer.next);
      retire(peer.current);
    } else {
      peer.previous = std::move(peer.current);
    }
    peer.current = std::move(kp);
  } else {
    // Responder: not used for sending until the initiator's first packet on
    // it confirms the initiator holds the keys too.
    retire(peer.next);
    peer.next = std::move(kp);
  }
  // Each new session may trigger one receive-side rekey again.
  peer.rekey_on_receive_sent = false;
  peer.timers.session_derived(now);
}

// A session can send only while it is younger than Reject-After-Time and its counter is below
// Reject-After-Messages. Otherwise send stages the packet and a handshake is started.
bool Device::keypair_usable_for_send(const Keypair& kp, TimerPoint now) const {
  return now - kp.created < kRejectAfterTime && kp.send_counter < kRejectAfterMessages;
}

void Device::emit(std::string endpoint, std::vector<uint8_t> data) {
  outgoing_.push_back(Outgoing{std::move(endpoint), std::move(data)});
}

// Hands over every queued datagram in emit order, and leaves an empty queue with its capacity
// reserved again.
std::vector<Outgoing> Device::take_outgoing() {
  std::vector<Outgoing> out;
  out.swap(outgoing_);
  outgoing_.reserve(16);
  return out;
}

void Device::learn_endpoint(Peer& peer, const Source& from) {
  if (from.endpoint.empty()) return;
  // Without roaming, an endpoint is learned only if none is set. With roaming, every authenticated
  // message's source replaces it. A source with no endpoint changes nothing.
  if (peer.endpoint.empty() || options_.roaming) peer.endpoint.assign(from.endpoint);
}

// ---- sending ----

void Device::begin_handshake(Peer& peer, TimerPoint now, bool retry) {
  // Without an identity, keys.ss_ok or an endpoint this does nothing, and any staged packets stay
  // queued.
  if (!identity_.present || !peer.keys.ss_ok) return;
  if (peer.endpoint.empty()) return;
  // One initiation per Rekey-Timeout, however many packets ask for one.
  if (!retry && peer.last_initiation_sent && now - *peer.last_initiation_sent < kRekeyTimeout) return;
  // Releases the previous attempt's index, so responses to that attempt no longer match.
  drop_handshake_index(peer);
  uint32_t index = new_index(&peer);
  Initiation msg;
  if (!create_initiation(identity_, peer.keys, peer.hs, index, initiation_timestamp(clock_.wall_now()), msg)) {
    // Gives the reserved index back, so no entry points at a handshake that was never sent.
    drop_index(index);
    return;
  }
  std::vector<uint8_t> bytes(kInitiationSize);
  encode(msg, std::span<uint8_t, kInitiationSize>(bytes.data(), kInitiationSize));
  // MACs are added after encoding because they are computed over the encoded message bytes.
  peer.cookies.add_macs(bytes, kInitiationMac1Offset, now);
  peer.last_initiation_sent = now;
  peer.timers.handshake_initiated(now, options_.jitter(), retry);
  peer.timers.authenticated_sent();
  peer.timers.traversal(now);
  peer.tx_bytes += bytes.size();
  emit(peer.endpoint, std::move(bytes));
}

// Pads the plaintext up to a multiple of 16, but never past the MTU unless the packet itself is
// longer. With MTU 1420: 1401 pads to 1412, 1410 would round to 1424 and is capped at 1420, and
// 1421 stays 1421. An empty packet stays 0. The caller must size out with sealed_size_max.
std::size_t Device::seal_into(Peer& peer, Keypair& kp, std::span<const uint8_t> packet, std::span<uint8_t> out,
                              TimerPoint now) {
  std::size_t padded = (packet.size() + 15) & ~std::size_t(15);
  if (padded > options_.mtu) padded = std::max(options_.mtu, packet.size());
  // Post-increment seals with the current value and leaves send_counter as the next unused one.
  uint64_t counter = kp.send_counter++;
  encode_transport_header(TransportHeader{kp.remote_index, counter},
                          std::span<uint8_t, kTransportHeaderSize>(out.data(), kTransportHeaderSize));
  uint8_t* body = out.data() + kTransportHeaderSize;
  // memmove, not memcpy, because the packet may already lie inside out and overlap the body. When
  // it sits exactly at the body, nothing is copied.
  if (!packet.empty() && body != packet.data()) std::memmove(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, padded - packet.size());
  // Sealed in place with no associated data; the tag follows the padded body.
  kp.send.seal(counter, body, padded, {});
  std::size_t size = kTransportHeaderSize + padded + kTagSize;
  peer.tx_bytes += size;
  // The jitter is drawn only when the timer gets armed, not per packet.
  if (!packet.empty() && !peer.timers.new_handshake_pending()) peer.timers.data_sent(now, options_.jitter());
  peer.timers.authenticated_sent();
  peer.timers.traversal(now);
  // Rekey-After-Messages, and Rekey-After-Time for the side that initiated
  // the session (only one side rekeys on time, so both do not at once).
  if (kp.send_counter > kRekeyAfterMessages || (kp.initiator && now - kp.created >= kRekeyAfterTime))
    begin_handshake(peer, now, false);
  return size;
}

// Returns Datagram with the sealed bytes in out, Staged when the packet was queued, or Dropped
// with a counted reason.
SendResult Device::send(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  SendResult r;
  auto drop = [&](Drop d) {
    ++drops_[static_cast<std::size_t>(d)];
    r.kind = SendResult::Kind::Dropped;
    r.drop = d;
    return r;
  };
  std::span<const uint8_t> dst;
  // The version nibble picks the header layout. The destination is bytes 16..19 for IPv4 and
  // 24..39 for IPv6, and anything shorter than the fixed header is refused.
  if (packet.size() >= 20 && packet[0] >> 4 == 4)
    dst = packet.subspan(16, 4);
  else if (packet.size() >= 40 && packet[0] >> 4 == 6)
    dst = packet.subspan(24, 16);
  else
    return drop(Drop::BadInnerPacket);
  auto id = allowed_.lookup(dst);
  Peer* peer = id ? peer_by_id(*id) : nullptr;
  if (!peer) return drop(Drop::NoRoute);
  r.peer = peer->public_key;
  if (!identity_.present) return drop(Drop::NoKey);
  if (peer->endpoint.empty()) return drop(Drop::NoEndpoint);
  // Checked before staging, so a too-small buffer drops the packet instead of queuing it.
  if (out.size() < sealed_size_max(packet.size())) return drop(Drop::BufferTooSmall);
  TimerPoint now = clock_.now();
  // Sealed directly only when nothing is staged, so a newer packet never overtakes queued ones.
  if (peer->current && keypair_usable_for_send(*peer->current, now) && peer->staged.empty()) {
    r.kind = SendResult::Kind::Datagram;
    r.endpoint = peer->endpoint;
    r.size = seal_into(*peer, *peer->current, packet, out, now);
    return r;
  }
  // A full queue loses its oldest packet, counted as StagedOverflow, to make room.
  if (peer->staged.size() >= options_.max_staged) {
    peer->staged.pop_front();
    ++drops_[static_cast<std::size_t>(Drop::StagedOverflow)];
  }
  peer->staged.emplace_back(packet.begin(), packet.end());
  // Reached with a usable session only when older packets were staged. Flushing sends them all in
  // order, with this packet last.
  if (peer->current && keypair_usable_for_send(*peer->current, now)) {
    flush_staged(*peer, now);
  } else {
    begin_handshake(*peer, now, false);
  }
  r.kind = SendResult::Kind::Staged;
  return r;
}

// Seals queued packets oldest first into fresh buffers. It stops when the queue empties or the
// current session becomes unusable, for example at Reject-After-Messages partway through; the rest
// wait for the next session.
void Device::flush_staged(Peer& peer, TimerPoint now) {
  while (!peer.staged.empty() && peer.current && keypair_usable_for_send(*peer.current, now)) {
    std::vector<uint8_t> packet = std::move(peer.staged.front());
    peer.staged.pop_front();
    std::vector<uint8_t> buf(sealed_size_max(packet.size()));
    std::size_t n = seal_into(peer, *peer.current, packet, buf, now);
    buf.resize(n);
    emit(peer.endpoint, std::move(buf));
  }
}

// A keepalive is an empty plaintext, so seal_into adds no padding and the datagram is just header
// plus tag. Without a usable session, a handshake is started instead.
void Device::send_keepalive(Peer& peer, TimerPoint now) {
  if (peer.endpoint.empty() || !identity_.present) return;
  if (!peer.current || !keypair_usable_for_send(*peer.current, now)) {
    begin_handshake(peer, now, false);
    return;
  }
  std::vector<uint8_t> buf(kTransportMinSize);
  std::size_t n = seal_into(peer, *peer.current, {}, buf, now);
  buf.resize(n);
  emit(peer.endpoint, std::move(buf));
}

// ---- timers ----

std::optional<TimerPoint> Device::tick() {
  // Each peer's expired actions run in a fixed order: give up, retry, new handshake, keepalive,
  // then zero keys. The result is the earliest armed deadline across all peers, or nullopt when
  // none is armed.
  TimerPoint now = clock_.now();
  std::optional<TimerPoint> next;
  for (auto& [pub, owned] : peers_) {
    Peer& peer = *owned;
    unsigned actions = peer.timers.expire(now);
    if (actions & PeerTimers::kGiveUp) {
      // Each abandoned staged packet counts as one GaveUp drop, and the pending handshake's index
      // is released.
      drops_[static_cast<std::size_t>(Drop::GaveUp)] += peer.staged.size();
      peer.staged.clear();
      drop_handshake_index(peer);
      peer.hs.clear();
    }
    if (actions & PeerTimers::kRetryInitiation) begin_handshake(peer, now, true);
    if (actions & PeerTimers::kNewHandshake) begin_handshake(peer, now, false);
    if (actions & (PeerTimers::kSendKeepalive | PeerTimers::kPersistentKeepalive)) send_keepalive(peer, now);
    // The keepalive interval is read before the wipe and set again afterwards.
    if (actions & PeerTimers::kZeroKeys) {
      auto persistent = peer.timers.persistent_keepalive();
      wipe_sessions(peer);
      peer.timers.set_persistent_keepalive(persistent, now);
    }
    auto t = peer.timers.next_deadline();
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

// ---- receiving ----

ReceiveResult Device::dropped(Drop d) {
  ++drops_[static_cast<std::size_t>(d)];
  ReceiveResult r;
  r.drop = d;
  return r;
}

// datagram is mutable because transport bodies are decrypted in place, and a returned packet
// points into it.
ReceiveResult Device::receive(std::span<uint8_t> datagram, const Source& from) {
  auto type = classify(datagram);
  if (!type) return dropped(Drop::Malformed);
  TimerPoint now = clock_.now();
  switch (*type) {
    case MessageType::Initiation: return on_initiation(datagram, from, now);
    case MessageType::Response: return on_response(datagram, from, now);
    case MessageType::CookieReply: return on_cookie_reply(datagram, now);
    case MessageType::Transport: return on_transport(datagram, from, now);
  }
  return dropped(Drop::Malformed);
}

// Counts handshake messages in windows of kHandshakeLoadWindow. A window restarts with the first
// message after the old one lapses. Each message beyond kHandshakeLoadThreshold within one window
// pushes the under-load state out to kUnderLoadHold after that message.
void Device::note_handshake(TimerPoint now) {
  if (now - load_window_start_ >= kHandshakeLoadWindow) {
    load_window_start_ = now;
    load_count_ = 0;
  }
  if (++load_count_ > kHandshakeLoadThreshold) under_load_until_ = now + kUnderLoadHold;
}

bool Device::under_load() const {
  return forced_under_load_ || (under_load_until_ && clock_.now() < *under_load_until_);
}

bool Device::needs_cookie(std::span<const uint8_t> d, std::size_t off, const Source& from, uint32_t sender,
                          TimerPoint now) {
  // Only messages that passed mac1 get here: they are the ones that would
  // cost Diffie-Hellman, so they are what the load is measured in.
  note_handshake(now);
  // Without load, no mac2 is needed and the message proceeds.
  if (!forced_under_load_ && !(under_load_until_ && now < *under_load_until_)) return false;
  std::span<const uint8_t> source = from.address.empty() ? text_bytes(from.endpoint) : from.address;
  // A valid mac2 shows the sender holds a current cookie for this source, so it may proceed.
  if (checker_.check_mac2(d, off, source, now)) return false;
  // With no endpoint no reply can be sent, but the message is still refused.
  if (!from.endpoint.empty()) {
    CookieReply reply = checker_.make_reply(d, off, sender, source, now);
    std::vector<uint8_t> bytes(kCookieReplySize);
    encode(reply, std::span<uint8_t, kCookieReplySize>(bytes.data(), kCookieReplySize));
    emit(std::string(from.endpoint), std::move(bytes));
  }
  return true;
}

ReceiveResult Device::on_initiation(std::span<uint8_t> d, const Source& from, TimerPoint now) {
  if (!identity_.present) return dropped(Drop::NoKey);
  // Cheap checks come first (identity, mac1, decode, load), so refused messages cost no
  // Diffie-Hellman.
  if (!checker_.check_mac1(d, kInitiationMac1Offset)) return dropped(Drop::BadMac1);
  auto msg = decode_initiation(d);
  if (!msg) return dropped(Drop::Malformed);
  if (needs_cookie(d, kInitiationMac1Offset, from, msg->sender, now)) return dropped(Drop::CookieSent);

  Peer* peer = nullptr;
  // The callback finds the peer by the static key that consume_initiation recovers and keeps the
  // pointer. An unknown key yields null and counts as BadHandshake.
  auto consumed = consume_initiation(identity_, *msg, [&](const Key& remote) -> const PeerKeys* {
    peer = find_peer(key::Public(remote));
    return peer ? &peer->keys : nullptr;
  });
  if (!consumed || !peer) return dropped(Drop::BadHandshake);
  // Timestamps must grow: a captured initiation replayed later is refused.
  if (std::memcmp(consumed->timestamp.data(), peer->hs.latest_timestamp.data(), kTimestampSize) <= 0) {
    consumed->clear();
    return dropped(Drop::ReplayedTimestamp);
  }
  if (peer->hs.last_initiation_consumed && now - *peer->hs.last_initiation_consumed < kInitiationFloodInterval) {
    consumed->clear();
    return dropped(Drop::Flood);
  }

  // Any handshake we had started with this peer is abandoned in favour of the incoming one.
  drop_handshake_index(*peer);
  accept_initiation(peer->hs, *consumed, now);
  learn_endpoint(*peer, from);
  uint32_t index = new_index(peer);
  Response resp;
  if (!create_response(peer->keys, peer->hs, index, resp)) {
    drop_index(index);
    return dropped(Drop::BadHandshake);
  }
  auto keys = derive_transport_keys(peer->hs);
  // Set just before install_keypair, which moves it to the new session's entry and zeroes it. As
  // responder, the session goes to next.
  peer->hs.local_index = index;
  install_keypair(*peer, *keys, false, now);
  peer->last_handshake = clock_.wall_now();
  peer->rx_bytes += d.size();
  peer->timers.authenticated_received();
  peer->timers.traversal(now);

  ReceiveResult r;
  r.kind = ReceiveResult::Kind::Handshake;
  r.peer = peer->public_key;
  // The handshake still completes, but the response has nowhere to go, so only a NoEndpoint count
  // records it.
  if (peer->endpoint.empty()) {
    ++drops_[static_cast<std::size_t>(Drop::NoEndpoint)];
    return r;
  }
  std::vector<uint8_t> bytes(kResponseSize);
  encode(resp, std::span<uint8_t, kResponseSize>(bytes.data(), kResponseSize));
  peer->cookies.add_macs(bytes, kResponseMac1Offset, now);
  peer->tx_bytes += bytes.size();
  peer->timers.authenticated_sent();
  emit(peer->endpoint, std::move(bytes));
  return r;
}

ReceiveResult Device::on_response(std::span<uint8_t> d, const Source& from, TimerPoint now) {
  if (!identity_.present) return dropped(Drop::NoKey);
  if (!checker_.check_mac1(d, kResponseMac1Offset)) return dropped(Drop::BadMac1);
  auto msg = decode_response(d);
  if (!msg) return dropped(Drop::Malformed);
  if (needs_cookie(d, kResponseMac1Offset, from, msg->sender, now)) return dropped(Drop::CookieSent);
  auto it = indexes_.find(msg->receiver);
  // Only an entry without a keypair is a pending handshake. Indexes that already name sessions are
  // refused.
  if (it == indexes_.end() || it->second.keypair != nullptr) return dropped(Drop::UnknownIndex);
  Peer& peer = *it->second.peer;
  if (!consume_response(identity_, peer.keys, peer.hs, *msg)) return dropped(Drop::BadHandshake);
  auto keys = derive_transport_keys(peer.hs);
  // As initiator the session becomes current at once and can send.
  install_keypair(peer, *keys, true, now);
  peer.timers.handshake_complete();
  peer.last_handshake = clock_.wall_now();
  peer.rx_bytes += d.size();
  peer.timers.authenticated_received();
  peer.timers.traversal(now);
  learn_endpoint(peer, from);
  // The responder waits for our first transport packet before it sends:
  // give it one right away, a keepalive when nothing is queued.
  if (peer.staged.empty())
    send_keepalive(peer, now);
  else
    flush_staged(peer, now);
  ReceiveResult r;
  r.kind = ReceiveResult::Kind::Handshake;
  r.peer = peer.public_key;
  return r;
}

ReceiveResult Device::on_cookie_reply(std::span<uint8_t> d, TimerPoint now) {
  // No mac1 or load check is done here. The receiver index picks the peer, whether it points at a
  // handshake or a session, and the peer's cookie generator decides whether to accept the reply.
  auto msg = decode_cookie_reply(d);
  if (!msg) return dropped(Drop::Malformed);
  auto it = indexes_.find(msg->receiver);
  if (it == indexes_.end()) return dropped(Drop::UnknownIndex);
  Peer& peer = *it->second.peer;
  if (!peer.cookies.consume_reply(*msg, now)) return dropped(Drop::BadCookie);
  ReceiveResult r;
  r.kind = ReceiveResult::Kind::Handshake;
  r.peer = peer.public_key;
  return r;
}

ReceiveResult Device::on_transport(std::span<uint8_t> d, const Source& from, TimerPoint now) {
  auto header = decode_transport_header(d);
  if (!header) return dropped(Drop::Malformed);
  auto it = indexes_.find(header->receiver);
  if (it == indexes_.end() || it->second.keypair == nullptr) return dropped(Drop::UnknownIndex);
  Peer& peer = *it->second.peer;
  Keypair& kp = *it->second.keypair;
  // Checked before decryption, so an expired session costs no AEAD work.
  if (now - kp.created >= kRejectAfterTime) return dropped(Drop::ExpiredKeypair);
  // too_old runs before decryption to skip counters already behind the window. accept runs only
  // after authentication, so forged counters never move the window.
  if (kp.replay.too_old(header->counter)) return dropped(Drop::Replay);
  uint8_t* body = d.data() + kTransportHeaderSize;
  std::size_t sealed = d.size() - kTransportHeaderSize;
  // On success, body holds the plaintext followed by the tag.
  if (!kp.receive.open(header->counter, body, sealed, {})) return dropped(Drop::Decrypt);
  if (!kp.replay.accept(header->counter)) return dropped(Drop::Replay);

  // Authenticated from here on.
  if (peer.next.get() == &kp) {
    retire(peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
    peer.timers.handshake_complete();
    // Packets queued while the session was unconfirmed can leave now.
    flush_staged(peer, now);
  }
  peer.rx_bytes += d.size();
  peer.timers.authenticated_received();
  peer.timers.traversal(now);
  learn_endpoint(peer, from);
  // Whatever session the packet came on, the one we send on decides: an
  // initiator's current session nearing Reject-After-Time needs a successor.
  const Keypair* sending = peer.current.get();
  if (sending && sending->initiator && !peer.rekey_on_receive_sent && now - sending->created >= kRekeyOnReceiveAge) {
    peer.rekey_on_receive_sent = true;
    begin_handshake(peer, now, false);
  }

  // Drops the tag. What remains still carries the sender's zero padding.
  std::span<uint8_t> plain(body, sealed - kTagSize);
  ReceiveResult r;
  r.peer = peer.public_key;
  // A keepalive is returned without calling data_received.
  if (plain.empty()) {
    r.kind = ReceiveResult::Kind::Keepalive;
    return r;
  }
  std::span<const uint8_t> src;
  std::size_t length = 0;
  if (plain.size() >= 20 && plain[0] >> 4 == 4) {
    length = std::size_t(plain[2]) << 8 | plain[3];  // IPv4 total length
    src = plain.subspan(12, 4);
    // A total length below the 20-byte header cannot describe a packet.
    if (length < 20) return dropped(Drop::BadInnerPacket);
  } else if (plain.size() >= 40 && plain[0] >> 4 == 6) {
    // Example: a payload length of 60 gives 100 bytes.
    length = 40 + (std::size_t(plain[4]) << 8 | plain[5]);  // fixed header + payload length
    src = plain.subspan(8, 16);
  } else {
    return dropped(Drop::BadInnerPacket);
  }
  // Returning only length bytes cuts off the padding: a 37-byte IPv4 packet arrives padded to 48
  // and comes back as 37.
  if (length > plain.size()) return dropped(Drop::BadInnerPacket);
  auto owner = allowed_.lookup(src);
  // The inner source must route back to this same peer, so a peer cannot send from an address that
  // another peer, or no peer, owns.
  if (!owner || *owner != peer.id) return dropped(Drop::SourceNotAllowed);
  peer.timers.data_received(now);
  r.kind = ReceiveResult::Kind::Packet;
  r.packet = plain.first(length);
  return r;
}

}  // namespace zenmar::wg
