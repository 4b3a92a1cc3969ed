/*
 * Builds and reads signaling offer payloads and runs one offer across relay nodes. offer_head
 * writes the header byte and a big-endian peer id, and parse_offer reads them back before decoding
 * the SDP that follows with prefix decoding. make_offer sends the same payload to each node in
 * turn under one shared deadline and reports each node through mark_node. It then decodes the
 * reply it stopped at with parse_answer.
 */
#include "p2p/signaling.h"

#include "base/bytes.h"
#include "base/format.h"
#include "logger/logger.h"

namespace zenmar::p2p {

std::string offer_head(uint64_t to) {
  std::string head(kSignalingHeadSize, '\0');
  head[0] = static_cast<char>(kSignalingOffer);  // signaling header
  for (int i = 0; i < 8; ++i)                      // peer id, big-endian
    head[1 + i] = static_cast<char>(static_cast<uint8_t>(to >> (56 - 8 * i)));
  return head;
}

std::string offer_payload(uint64_t to, const SDP& own) { return offer_head(to) + encode_sdp(own); }

Result<ReceivedOffer> parse_offer(std::span<const uint8_t> payload) {
  if (payload.empty()) return base::fail(Error("empty signaling"));
  if (payload[0] != kSignalingOffer) return base::fail(Error("undefined signaling"));
  auto rest = payload.subspan(1);
  if (rest.size() < 8) {
    // A missing id reads as "EOF", and a partial one (1 to 7 bytes) as "unexpected EOF".
    Error eof(rest.empty() ? "EOF" : "unexpected EOF");
    return base::fail(errorf("read peer id fail: %w", eof));
  }
  ReceivedOffer out;
  // Shifts each byte in from the right, most significant first.
  for (int i = 0; i < 8; ++i) out.from = out.from << 8 | rest[i];  // big-endian
  auto json = rest.subspan(8);
  // Prefix decoding, so bytes after the JSON value are ignored.
  auto sdp = decode_sdp_prefix(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!sdp) return base::fail(errorf("decode addr fail: %w", sdp.error()));
  out.sdp = std::move(*sdp);
  return out;
}

Result<ReceivedOffer> parse_offer(std::string_view payload) {
  return parse_offer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

Result<SDP> parse_answer(std::string_view reply) {
  auto sdp = decode_sdp(reply);
  if (!sdp) return base::fail(errorf("%w: %s", sdp.error(), reply));
  return sdp;
}

Result<SDP> make_offer(const Context& ctx, SignalingSender& sender, std::span<const uint64_t> nodes, uint64_t peer,
                       const SDP& own, const std::function<void(uint64_t node, bool ok)>& mark_node) {
  std::string head = offer_head(peer);
  std::string json = encode_sdp(own);
  // Made once before the loop, so all nodes together share one 5 s deadline rather than 5 s each.
  Context offer_ctx = ctx.with_timeout(kOfferTimeout);
  logger::Debug("send signaling %x, %s", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()),
                json);
  // Checked after logging, so an offer with no nodes is still logged before failing.
  if (nodes.empty()) return base::fail(Error("node not found"));
  std::string payload = head + json;
  // This starting value is replaced on the first pass, since an empty node list has already
  // returned.
  Result<std::string> reply = base::fail(Error("node not found"));
  for (uint64_t node : nodes) {
    reply = sender.request(offer_ctx, node, payload);
    if (!reply) {
      logger::Warn("send signaling fail [node: %d] [peer: %d]: %v", node, peer, reply.error());
      mark_node(node, false);
      continue;
    }
    // A substring test, so a reply such as "x peer not found" also counts. The node is left
    // unmarked, and the error names the node, so after the last node the result is this error.
    if (reply->find("peer not found") != std::string::npos) {
      Error err = errorf("peer not found, node: %d pid: %d", node, peer);
      logger::Warn("%v", err);
      reply = base::fail(err);
      continue;
    }
    // Marked good before its reply is decoded, so a node that returns an undecodable answer still
    // counts as good.
    mark_node(node, true);
    break;
  }
  // reply holds the outcome of the last node tried: the answer taken, or the error of the final
  // node.
  if (!reply) {
    logger::Warn("send signaling fail [peer: %d]: %v", peer, reply.error());
    return base::fail(reply.error());
  }
  logger::Info("request signaling: %s", *reply);
  return parse_answer(*reply);
}

}  // namespace zenmar::p2p
