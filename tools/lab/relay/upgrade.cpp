/*
 * Reads and answers the HTTP upgrade that opens an agent stream. ReadUpgrade fills a fixed buffer
 * from the connection, uses HeadEnd to find the blank line, and hands that prefix to ParseUpgrade,
 * which fills an UpgradeRequest from the request line, the "method" query parameter and the known
 * headers. Bytes read past the head are returned alongside, since they already belong to the
 * stream. SwitchingProtocols and RefusalResponse build the two possible replies.
 */
#include "upgrade.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace zenmar::lab {

namespace {

// Strips spaces and tabs at both ends, plus a trailing '\r', so CRLF and LF lines parse the same
// way.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Header names compare case-insensitively; the cast keeps std::tolower defined for bytes above
// 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query values are percent-encoded ("+" is a space in form encoding).
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when two hex digits follow the '%'; otherwise the '%' is kept as a
    // literal character. A decoded "%2B" stays "+", because only a literal '+' becomes a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any status not listed still gets a valid reason phrase.
    default: return "Error";
  }
}

}  // namespace

// Accepts "\n\n" or "\n\r\n" as the terminator. For "GET / HTTP/1.1\r\n\r\n" the '\n' at index 15
// is followed by "\r\n", so the result is 18.
std::size_t HeadEnd(std::span<const uint8_t> data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}

Result<UpgradeRequest> ParseUpgrade(std::string_view head) {
  UpgradeRequest req;
  auto eol = head.find('\n');
  std::string_view line = trim(head.substr(0, eol));
  // Request line: METHOD SP TARGET SP VERSION
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Requires exactly two separated fields before a version that starts with "HTTP/". With a
  // doubled space the version field begins with "/", so the line is rejected.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.substr(sp2 + 1).substr(0, 5) != "HTTP/") {
    return base::fail(errorf("malformed request line %q", line));
  }
  req.http_method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      auto eq = pair.find('=');
      // Only the first "method" pair that has an '=' counts. The key is unescaped before the
      // comparison, and other parameters are ignored.
      if (unescape(pair.substr(0, eq)) == "method" && eq != std::string_view::npos && req.method.empty()) {
        req.method = unescape(pair.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  while (!rest.empty()) {
    eol = rest.find('\n');
    line = trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // Headers end at the first empty line, and anything after it is not parsed.
    if (line.empty()) break;
    auto colon = line.find(':');
    // A line without a colon, or with an empty name, fails the whole request. Unknown headers are
    // skipped, and a repeated known header overwrites the earlier value.
    if (colon == std::string_view::npos || colon == 0) return base::fail(errorf("malformed header line %q", line));
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Authorization")) {
      req.token = std::string(value);
    } else if (iequals(name, "Session")) {
      req.session_text = std::string(value);
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), req.session);
      // The Session value must be one decimal integer in int64 range with nothing after it. An
      // empty value, "+5" or "12x" fails.
      if (ec != std::errc() || p != value.data() + value.size()) {
        return base::fail(errorf("malformed Session header %q", value));
      }
    } else if (iequals(name, "X-Echo")) {
      req.echo = std::string(value);
    } else if (iequals(name, "X-Version")) {
      req.version = std::string(value);
    } else if (iequals(name, "Upgrade")) {
      req.upgrade = std::string(value);
    } else if (iequals(name, "X-Zenmar-Quick-Start")) {
      req.quick_start = value == "1";
    }
  }
  return req;
}

std::string SwitchingProtocols() {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: zenmar\r\nConnection: Upgrade\r\n\r\n";
}

std::string RefusalResponse(int status, std::string_view body) {
  // Content-Length is the body's byte count, and "Connection: close" tells the agent that nothing
  // follows the body.
  return base::sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      status, reason(status), body.size(), body);
}

Result<ReadHead> ReadUpgrade(base::Conn& conn) {
  std::vector<uint8_t> buf(kMaxRequestHead);
  std::size_t used = 0;
  while (true) {
    // The head must end within kMaxRequestHead bytes. A full buffer without a terminator is an
    // error.
    if (used == buf.size()) return base::fail(Error("request head too large"));
    auto n = conn.read(std::span<uint8_t>(buf).subspan(used));
    if (!n) return base::fail(n.error());
    // The longest terminator, "\n\r\n", is three bytes. Rescanning the last three old bytes
    // catches a terminator split across two reads, without rescanning the whole buffer.
    std::size_t scan_from = used >= 3 ? used - 3 : 0;
    used += *n;
    std::size_t end = HeadEnd(std::span<const uint8_t>(buf).subspan(scan_from, used - scan_from));
    if (end == 0) continue;
    end += scan_from;
    auto req = ParseUpgrade(std::string_view(reinterpret_cast<const char*>(buf.data()), end));
    if (!req) return base::fail(req.error());
    // Bytes after the head are returned in rest, so the caller does not lose the start of the
    // stream.
    ReadHead out{std::move(*req), std::vector<uint8_t>(buf.begin() + static_cast<std::ptrdiff_t>(end),
                                                       buf.begin() + static_cast<std::ptrdiff_t>(used))};
    return out;
  }
}

}  // namespace zenmar::lab
