/*
 * Table-driven test of ClassifyLocalAddresses. Each case builds an InterfaceList from interface
 * names, flag words and prefix texts, then classifies it. The regular and loopback results are
 * compared as strings, so the order of each list is checked as well as its contents.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include "interfaces/interfaces.h"

namespace zenmar::interfaces {
namespace {

// Builds one list entry. Each prefix text must parse, because the optional is dereferenced without
// a check.
std::pair<Interface, std::vector<netip::Prefix>> iface(const char* name, uint32_t flags,
                                                       std::vector<const char*> prefixes) {
  Interface ifc;
  ifc.Interface.Name = name;
  ifc.Interface.Flags = flags;
  std::vector<netip::Prefix> ps;
  for (auto p : prefixes) ps.push_back(*netip::Prefix::parse(p));
  return {ifc, ps};
}

std::vector<std::string> texts(const std::vector<netip::Addr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(LocalAddresses, Classification) {
  // A zero flag word makes an interface count as down, as eth1 shows in the zt case.
  const uint32_t up = IFF_UP, lo = IFF_UP | IFF_LOOPBACK;
  struct Case {
    const char* name;
    InterfaceList list;
    std::vector<std::string> regular, loopback;
  };
  std::vector<Case> cases = {
      {"link-local fallback when nothing else",
       {iface("lo", lo, {"127.0.0.1/8"}), iface("eth0", up, {"169.254.3.4/16", "fe80::1/64"})},
       {"169.254.3.4"},
       {"127.0.0.1"}},
      {"CGNAT skipped, unique-local unused beside a regular address",
       {iface("eth0", up, {"192.168.1.20/24", "100.101.102.103/10", "fd00::5/64"})},
       {"192.168.1.20"},
       {}},
      {"unique-local and link-local used together as the fallback",
       {iface("eth0", up, {"fd00::5/64", "169.254.9.9/16", "fe80::2/64"})},
       {"169.254.9.9", "fd00::5"},
       {}},
      {"zt interfaces and down interfaces contribute nothing",
       {iface("zt0", up, {"10.1.2.3/8"}), iface("eth1", 0, {"10.9.9.9/8"}), iface("eth0", up, {"8.8.4.4/24"})},
       {"8.8.4.4"},
       {}},
      {"ChromeOS range inside CGNAT is kept; overlay ULA never",
       {iface("arc0", up, {"100.115.92.5/23", "fd7a:115c:a1e0::9/48", "100.64.0.1/10"})},
       {"100.115.92.5"},
       {}},
      {"sorted, IPv4 first; any address of a loopback interface is loopback",
       {iface("eth0", up, {"2001:db8::2/64", "10.0.0.9/8", "2001:db8::1/64", "10.0.0.2/8"}),
        iface("lo", lo, {"::1/128", "127.0.0.1/8", "10.255.0.1/32"})},
       {"10.0.0.2", "10.0.0.9", "2001:db8::1", "2001:db8::2"},
       {"10.255.0.1", "127.0.0.1", "::1"}},
      {"IPv4-mapped given as IPv4",
       {iface("eth0", up, {"::ffff:192.0.2.7/128"})},
       {"192.0.2.7"},
       {}},
  };
  for (const auto& c : cases) {
    auto got = ClassifyLocalAddresses(c.list);
    EXPECT_EQ(texts(got.regular), c.regular) << c.name;
    EXPECT_EQ(texts(got.loopback), c.loopback) << c.name;
  }
}

}  // namespace
}  // namespace zenmar::interfaces
