/*
 * Reads and writes the key=value configuration text over the device core. uapi_set walks the body
 * one line at a time and keeps the current peer from the latest public_key line. Lines before the
 * first public_key are device keys; later lines apply to that peer until the next public_key.
 * After a peer is removed, its remaining lines are only checked against the known peer keys.
 * uapi_get emits device fields, then each peer's fields, using the same key names.
 */
#include "wg/uapi.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "base/format.h"

namespace zenmar::wg {
namespace {

// Base 10, and the whole text must be consumed, so "12x", " 1" and "+1" are refused. A value too
// big for T makes from_chars report out of range, so "65536" fails as a uint16_t.
template <class T>
std::optional<T> parse_uint(std::string_view v) {
  T out{};
  if (v.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// The public-key text parser also turns private and preshared key texts into raw bytes.
std::optional<Key> parse_key(std::string_view v) {
  auto k = key::Public::parse(v);
  if (!k) return std::nullopt;
  return k->raw();
}

Error invalid(std::string_view key, std::string_view value, std::string_view why) {
  return errorf("invalid UAPI %s %q: %s", key, value, why);
}

}  // namespace

Status uapi_set(Device& device, std::string_view body, const EndpointCheck& check_endpoint) {
  std::optional<key::Public> peer;  // the peer the following lines apply to
  bool skip_peer = false;           // removed or update_only for a new peer
  bool created = false;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // A final line without a newline is still handled; body then becomes empty and the loop ends.
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    // Anything after the blank line is ignored, not checked.
    if (line.empty()) break;  // the blank line ends the request
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return base::fail(errorf("invalid UAPI line %q: no \"=\"", line));
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);

    if (k == "public_key") {
      auto pub = key::Public::parse(v);
      if (!pub) return base::fail(invalid(k, v, "not a key"));
      peer = *pub;
      skip_peer = false;
      // created keeps add_peer's result for this public_key; a later update_only line reads it.
      created = device.add_peer(*pub);
      continue;
    }
    // Device keys are accepted only before the first public_key line; after it they fall through
    // to the unknown peer key error.
    if (!peer) {
      if (k == "private_key") {
        auto raw = parse_key(v);
        if (!raw) return base::fail(invalid(k, v, "not a key"));
        if (is_zero(*raw))
          device.set_private_key(std::nullopt);
        else
          device.set_private_key(key::Private(*raw));
        // The raw copy is wiped once the device has its own key.
        wipe(*raw);
      } else if (k == "listen_port") {
        auto port = parse_uint<uint16_t>(v);
        if (!port) return base::fail(invalid(k, v, "not a port"));
        device.set_listen_port(*port);
      } else if (k == "fwmark") {
        // An empty fwmark value counts as 0, not as a parse failure.
        auto mark = v.empty() ? std::optional<uint32_t>(0) : parse_uint<uint32_t>(v);
        if (!mark) return base::fail(invalid(k, v, "not a mark"));
        device.set_fwmark(*mark);
      } else if (k == "replace_peers") {
        if (v != "true") return base::fail(invalid(k, v, "want true"));
        device.remove_all_peers();
      } else {
        return base::fail(errorf("invalid UAPI device key %q", k));
      }
      continue;
    }
    // Once skip_peer is set, nothing reaches the device until the next public_key line resets it.
    if (skip_peer) {
      // Lines of a removed peer are still checked for known keys.
      static constexpr std::string_view known[] = {"preshared_key", "endpoint", "persistent_keepalive_interval",
                                                   "replace_allowed_ips", "allowed_ip", "remove",
                                                   "update_only", "protocol_version"};
      if (std::find(std::begin(known), std::end(known), k) == std::end(known))
        return base::fail(errorf("invalid UAPI peer key %q", k));
      continue;
    }
    if (k == "update_only") {
      if (v != "true") return base::fail(invalid(k, v, "want true"));
      // If created is true, the peer is removed again and its lines are skipped. Otherwise the
      // line changes nothing.
      if (created) {
        device.remove_peer(*peer);
        skip_peer = true;
      }
    } else if (k == "remove") {
      if (v != "true") return base::fail(invalid(k, v, "want true"));
      device.remove_peer(*peer);
      skip_peer = true;
    } else if (k == "preshared_key") {
      auto raw = parse_key(v);
      if (!raw) return base::fail(invalid(k, v, "not a key"));
      device.set_preshared_key(*peer, *raw);
      wipe(*raw);
    } else if (k == "endpoint") {
      if (check_endpoint) {
        // The endpoint is stored as plain text only after the check accepts it, so a refused
        // endpoint never reaches the device.
        if (auto checked = check_endpoint(v); !checked)
          return base::fail(errorf("invalid UAPI endpoint %q: %w", v, checked.error()));
      }
      device.set_endpoint(*peer, std::string(v));
    } else if (k == "persistent_keepalive_interval") {
      auto secs = parse_uint<uint16_t>(v);
      if (!secs) return base::fail(invalid(k, v, "not a number of seconds"));
      device.set_persistent_keepalive(*peer, std::chrono::seconds(*secs));
    } else if (k == "replace_allowed_ips") {
      if (v != "true") return base::fail(invalid(k, v, "want true"));
      device.clear_allowed_ips(*peer);
    } else if (k == "allowed_ip") {
      auto prefix = netip::Prefix::parse(v);
      if (!prefix) return base::fail(invalid(k, v, prefix.error().text()));
      device.add_allowed_ip(*peer, *prefix);
    } else if (k == "protocol_version") {
      // The line is checked but stores nothing.
      if (v != "1") return base::fail(invalid(k, v, "only version 1 is known"));
    } else {
      return base::fail(errorf("invalid UAPI peer key %q", k));
    }
  }
  return base::ok();
}

std::string uapi_get(const Device& device) {
  std::string out;
  auto line = [&out](std::string_view k, const std::string& v) {
    out.append(k).append("=").append(v).append("\n");
  };
  if (auto priv = device.private_key()) line("private_key", priv->String());
  // A listen port or fwmark of zero produces no line.
  if (device.listen_port()) line("listen_port", std::to_string(device.listen_port()));
  if (device.fwmark()) line("fwmark", std::to_string(device.fwmark()));
  for (const key::Public& pub : device.peers()) {
    auto info = device.peer_info(pub);
    // A peer that is listed but has no info is left out of the dump entirely.
    if (!info) continue;
    line("public_key", pub.String());
    line("preshared_key", key::Public(info->preshared).String());
    line("protocol_version", "1");
    if (!info->endpoint.empty()) line("endpoint", info->endpoint);
    // Example: 5,250,000,000 ns splits into sec 5 and nsec 250000000. With no handshake, both
    // fields stay 0.
    int64_t sec = 0, nsec = 0;
    if (info->last_handshake) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(info->last_handshake->time_since_epoch()).count();
      sec = ns / 1000000000;
      nsec = ns % 1000000000;
    }
    line("last_handshake_time_sec", std::to_string(sec));
    line("last_handshake_time_nsec", std::to_string(nsec));
    line("tx_bytes", std::to_string(info->tx_bytes));
    line("rx_bytes", std::to_string(info->rx_bytes));
    line("persistent_keepalive_interval", std::to_string(info->persistent_keepalive.count()));
    for (const auto& p : info->allowed_ips) line("allowed_ip", p.String());
  }
  return out;
}

// Every failure maps to -22, whatever the error.
std::string uapi_errno_line(const Status& status) { return status ? "errno=0\n\n" : "errno=-22\n\n"; }

}  // namespace zenmar::wg
