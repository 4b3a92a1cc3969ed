/*
 * Builds request text: escapes bytes for queries and form bodies, joins escaped pairs in key
 * order, and joins a base URL and a path with one slash.
 */
#include "api/form.h"

namespace zenmar::api {

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned char keeps UTF-8 bytes non-negative, so they index kHex correctly,
  // for example 0xE4 gives "%E4".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, then low: "&" (0x26) becomes "%26".
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {  // std::map iterates in key order
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

// Strips every trailing and leading slash, so "peer//" plus "//x" still gives "peer/x".
std::string JoinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

}  // namespace zenmar::api
