#include "define/url.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"

namespace zenmar::define {
namespace {

// Rule destinations use schemes of our own ("tcp", "file", "fastcgi",
// "remotedesktop") with or without a host, and user information on any of
// them (an FTP share's login). A general URL library applies the rules of
// the schemes it knows ("file" takes no user and only "localhost"; three
// slashes are read as a host), so the generic syntax of RFC 3986 is split
// here instead: scheme ":" ["//" authority] path ["?" query] ["#" fragment].

bool scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view in, std::string_view what) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return base::fail(errorf("invalid URL escape in %s", what));
    const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return base::fail(errorf("invalid URL escape in %s", what));
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// Characters that never stand in a host as written.
bool bad_host_char(char c) {
  return std::string_view(" \"<>\\^`{|}%@/?#").find(c) != std::string_view::npos;
}

}  // namespace

Result<URL> URL::parse(std::string_view text) {
  if (text.empty()) return URL();
  auto bad = [&](std::string_view why) -> Result<URL> { return base::fail(errorf("parse %q: %s", text, why)); };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return bad("invalid control character in URL");
  }

  URL out;
  out.Text = std::string(text);

  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad("missing protocol scheme");
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return bad("invalid character in scheme");
  out.Scheme.assign(text.substr(0, colon));
  std::transform(out.Scheme.begin(), out.Scheme.end(), out.Scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = text.substr(colon + 1);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), "fragment");
    if (!frag) return bad(frag.error().text());
    out.Fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  std::string_view raw_path = rest;
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    raw_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // User information ends at the last '@' (a password may hold '@' only
    // escaped, but a raw one is taken as the clients of such URLs do).
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      std::string_view user = info;
      if (auto c = info.find(':'); c != std::string_view::npos) {
        user = info.substr(0, c);
        auto pw = unescape(info.substr(c + 1), "password");
        if (!pw) return bad(pw.error().text());
        out.Password = std::move(*pw);
        out.HasPassword = true;
      }
      auto u = unescape(user, "user");
      if (!u) return bad(u.error().text());
      out.User = std::move(*u);
    }

    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return bad("missing ']' in host");
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return bad("invalid character after host");
        port = after.substr(1);
      }
      out.Hostname.assign(host.substr(1, host.size() - 2));
      if (out.Hostname.empty()) return bad("empty IPv6 host");
    } else {
      if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
      }
      for (char c : host)
        if (bad_host_char(c) || c == ':' || c == '[' || c == ']') return bad("invalid character in host name");
      out.Hostname.assign(host);
    }
    // A port is decimal and fits 16 bits; "host:" counts as no port.
    if (!port.empty()) {
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return bad("invalid port");
      if (std::stoi(std::string(port)) > 65535) return bad("invalid port");
    }
    out.Port.assign(port);
    out.Host = out.Port.empty() ? std::string(host) : std::string(host) + ":" + out.Port;
  }

  auto path = unescape(raw_path, "path");
  if (!path) return bad(path.error().text());
  out.Path = std::move(*path);
  return out;
}

Status URL::UnmarshalText(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return base::fail(parsed.error());
  *this = std::move(*parsed);
  return base::ok();
}

void to_json(Json& j, const URL& v) { j = v.Text; }

void from_json(const Json& j, URL& v) {
  if (j.is_null()) return;
  if (!j.is_string()) json_detail::mismatch(j, "define.URL");
  if (auto st = v.UnmarshalText(j.get_ref<const std::string&>()); !st) throw DecodeError(st.error().text());
}

}  // namespace zenmar::define
