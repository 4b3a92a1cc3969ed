#include "tunnel/mask.h"

namespace zenmar::tunnel {

std::string MaskURLPasswords(std::string_view text) {
  static constexpr std::string_view kMask = "xxxxx";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t auth = scheme_end + 3;
    // The authority ends at the first '/', '?', '#', quote or blank; a
    // user part ends at its last '@' inside it.
    std::size_t end = auth;
    while (end < text.size() && std::string_view("/?#\"' \t\r\n").find(text[end]) == std::string_view::npos) ++end;
    const std::string_view authority = text.substr(auth, end - auth);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
      out.append(text.substr(pos, end - pos));
    } else {
      out.append(text.substr(pos, auth + colon + 1 - pos));
      out.append(kMask);
      out.append(text.substr(auth + at, end - (auth + at)));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace zenmar::tunnel
