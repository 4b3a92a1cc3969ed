/*
 * Reads a routing file for the first up route with a private IPv4 gateway. It then matches that
 * route's interface name against the injected interface list to find our own IPv4 address. guess()
 * walks the file and sets the shared unusable_ flag when a read fails, or when the line limit is
 * hit without a gateway. likely() calls guess(); if no own address came from the named interface,
 * it searches every up interface for a private prefix containing the gateway.
 */
#include "interfaces/home_router.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "interfaces/route_file.h"
#include "logger/logger.h"

namespace zenmar::interfaces {

namespace {
constexpr int kMaxRouteLines = 1000;
constexpr uint32_t kRouteUp = 0x1;       // RTF_UP
constexpr uint32_t kRouteGateway = 0x2;  // RTF_GATEWAY

// Accepts 1 to 8 hex digits, so the 32-bit shifts never drop a digit; "0003" gives 3.
std::optional<uint32_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}
}  // namespace

HomeRouterGuess::HomeRouterGuess(std::string route_file, std::endian order, ListFn list)
    : route_file_(std::move(route_file)), order_(order), list_(std::move(list)) {}

HomeRouter HomeRouterGuess::guess() {
  HomeRouter out;
  if (unusable_.load()) return out;

  int fd = ::open(route_file_.c_str(), O_RDONLY | O_CLOEXEC);
  std::optional<Error> read_error;
  int lines = 0;
  std::string iface;
  if (fd < 0) {
    read_error = Error::from_errno(errno, "open " + route_file_);
  } else {
    LineScanner scanner(fd_reader(fd), 4096);
    std::string_view line;
    while (lines < kMaxRouteLines && scanner.next(line)) {
      ++lines;
      // The header line counts toward the 1000-line limit.
      if (lines == 1) continue;  // header
      auto f = split_fields(line);
      if (f.size() < 4) continue;
      auto flags = parse_hex(f[3]);
      // Both RTF_UP and RTF_GATEWAY must be set: flags 0001 is skipped, 0003 passes.
      if (!flags || (*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
      auto gw = parse_route_hex_addr(f[2], order_);
      if (!gw || !gw->is_private()) continue;
      out.gateway = *gw;
      iface = std::string(f[0]);
      break;
    }
    if (scanner.error()) read_error = scanner.error();
    ::close(fd);
  }

  if (read_error && !out.gateway.is_valid()) {
    unusable_.store(true);
    logger::Error("interfaces: failed to read /proc/net/route: %v", *read_error);
  }
  if (!out.gateway.is_valid()) {
    // lines reaches 1000 when the limit stopped the walk, and also when the file has exactly 1000
    // lines. Either case sets the flag.
    if (lines > kMaxRouteLines - 1) unusable_.store(true);
    return out;
  }

  if (auto list = list_ ? list_() : Result<InterfaceList>(InterfaceList{})) {
    for (auto& [ifc, prefixes] : *list) {
      if (ifc.Interface.Name != iface) continue;
      // Sorting a copy by address puts IPv4 first, so own becomes the lowest IPv4 address of that
      // interface.
      auto sorted = prefixes;
      std::sort(sorted.begin(), sorted.end(),
                [](const netip::Prefix& a, const netip::Prefix& b) { return a.addr() < b.addr(); });
      for (const auto& p : sorted) {
        if (p.addr().is_4()) {
          out.own = p.addr();
          break;
        }
      }
      break;
    }
  }
  // found is true here even when own is absent; likely() recomputes it.
  out.found = true;
  return out;
}

HomeRouter HomeRouterGuess::likely() {
  HomeRouter g = guess();
  if (!g.gateway.is_valid()) return {};
  if (!g.own.is_valid() && list_) {
    if (auto list = list_()) {
      for (const auto& [ifc, prefixes] : *list) {
        if (g.own.is_valid()) break;
        if (!ifc.IsUp()) continue;
        for (const auto& p : prefixes) {
          const auto& a = p.addr();
          if (a.is_4() && p.contains(g.gateway) && g.gateway.is_private() && a.is_private()) {
            g.own = a;
            break;
          }
        }
      }
    }
  }
  g.found = g.own.is_valid();
  return g;
}

}  // namespace zenmar::interfaces
