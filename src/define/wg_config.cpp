#include "define/wg_config.h"

#include <charconv>

namespace zenmar::define {
namespace {

// A decimal integer at the start of the value (leading blanks and a sign
// allowed, anything after the digits ignored); false leaves *out alone.
template <class T>
bool leading_integer(std::string_view v, T* out) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i < v.size() && v[i] == '+') ++i;
  T value{};
  auto [p, ec] = std::from_chars(v.data() + i, v.data() + v.size(), value);
  if (ec != std::errc()) return false;
  *out = value;
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::map<key::Public, WgConfig> ParseWgConfig(std::string_view text) {
  std::map<key::Public, WgConfig> out;
  WgConfig cur;
  for (std::string_view line : split(text, '\n')) {
    auto kv = split(line, '=');
    if (kv.size() != 2) continue;
    std::string_view k = kv[0], v = kv[1];
    if (k == "public_key") {
      // Every peer section starts afresh, so that the lines of a dropped
      // zero-key peer do not leak into the next one.
      if (!cur.PublicKey.is_zero()) out[cur.PublicKey] = cur;
      cur = WgConfig();
      key::Public pub;
      if (pub.UnmarshalText(v)) cur.PublicKey = pub;
    } else if (k == "preshared_key") {
      cur.PresharedKey = std::string(v);
    } else if (k == "protocol_version") {
      leading_integer(v, &cur.ProtocolVersion);
    } else if (k == "endpoint") {
      leading_integer(v, &cur.Endpoint);
    } else if (k == "last_handshake_time_sec") {
      leading_integer(v, &cur.LastHandshakeTimeSec);
    } else if (k == "last_handshake_time_nsec") {
      leading_integer(v, &cur.LastHandshakeTimeNsec);
    } else if (k == "persistent_keepalive_interval") {
      leading_integer(v, &cur.PersistentKeepalive);
    } else if (k == "rx_bytes") {
      leading_integer(v, &cur.RxBytes);
    } else if (k == "tx_bytes") {
      leading_integer(v, &cur.TxBytes);
    } else if (k == "allowed_ip") {
      for (std::string_view part : split(v, ',')) {
        if (auto p = netip::Prefix::parse(part)) cur.AllowedIP.push_back(*p);
      }
    }
  }
  if (!cur.PublicKey.is_zero()) out[cur.PublicKey] = cur;
  return out;
}

void to_json(Json& j, const WgConfig& v) {
  j = Json::object();
  j["public_key"] = write_json(v.PublicKey);
  j["preshared_key"] = write_json(v.PresharedKey);
  j["protocol_version"] = write_json(v.ProtocolVersion);
  j["endpoint"] = write_json(v.Endpoint);
  j["last_handshake_time_sec"] = write_json(v.LastHandshakeTimeSec);
  j["last_handshake_time_nsec"] = write_json(v.LastHandshakeTimeNsec);
  j["tx_bytes"] = write_json(v.TxBytes);
  j["rx_bytes"] = write_json(v.RxBytes);
  j["persistent_keepalive_interval"] = write_json(v.PersistentKeepalive);
  j["allowed_ip"] = write_json(v.AllowedIP);
}

void from_json(const Json& j, WgConfig& v) {
  ObjectReader r(j, "define.WgConfig");
  r.field("public_key", v.PublicKey);
  r.field("preshared_key", v.PresharedKey);
  r.field("protocol_version", v.ProtocolVersion);
  r.field("endpoint", v.Endpoint);
  r.field("last_handshake_time_sec", v.LastHandshakeTimeSec);
  r.field("last_handshake_time_nsec", v.LastHandshakeTimeNsec);
  r.field("tx_bytes", v.TxBytes);
  r.field("rx_bytes", v.RxBytes);
  r.field("persistent_keepalive_interval", v.PersistentKeepalive);
  r.field("allowed_ip", v.AllowedIP);
}

}  // namespace zenmar::define
