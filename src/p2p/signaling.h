// Signaling payloads and the offer exchange through relay nodes.
//
// Request payload of a "signaling" command:
//   [0]    1 byte  header: 0 = offer (no other value is defined)
//   [1..9) 8 bytes peer id, big-endian: the addressed member when sent, the
//                  offering member when received (the node swaps it)
//   [9..)  the offerer's SDP as JSON text
// The answer is the answering member's SDP as JSON text, with no header.
//
// Thread safety: make_offer runs on its caller's thread and blocks for at
// most the 5 s offer deadline; the sender and the node marker it is given
// must be callable from that thread. The codecs are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "p2p/sdp.h"

namespace zenmar::p2p {

inline constexpr uint8_t kSignalingOffer = 0;
inline constexpr std::size_t kSignalingHeadSize = 9;
// One offer, all nodes tried included.
inline constexpr std::chrono::seconds kOfferTimeout{5};

// The 9-byte head addressed to member `to`.
std::string offer_head(uint64_t to);
// Head followed by the SDP's JSON text.
std::string offer_payload(uint64_t to, const SDP& own);

struct ReceivedOffer {
  uint64_t from = 0;  // the offering member, as the node wrote it
  SDP sdp;
};

// Errors, as returned to the node: "empty signaling", "undefined signaling",
// "read peer id fail: %w", "decode addr fail: %w". Bytes after the first
// JSON value are ignored.
Result<ReceivedOffer> parse_offer(std::span<const uint8_t> payload);
Result<ReceivedOffer> parse_offer(std::string_view payload);

// The answer from a reply body; a bad one fails with "%w: %s" (decoding
// error, reply text).
Result<SDP> parse_answer(std::string_view reply);

// Sends one "signaling" request through a node and returns its reply body.
// Implemented by the agent's node connections.
class SignalingSender {
 public:
  virtual ~SignalingSender() = default;
  virtual Result<std::string> request(const Context& ctx, uint64_t node_id, std::string_view payload) = 0;
};

// Offers `own` to member `peer` through `nodes`, in order, under one 5 s
// deadline derived from ctx: a request error marks the node failed and
// tries the next; a reply containing "peer not found" tries the next
// without marking; any other reply marks the node good and is decoded as
// the answer. No nodes: "node not found". The answer is not applied here.
Result<SDP> make_offer(const Context& ctx, SignalingSender& sender, std::span<const uint64_t> nodes, uint64_t peer,
                       const SDP& own, const std::function<void(uint64_t node, bool ok)>& mark_node);

}  // namespace zenmar::p2p
