/*
 * Tests the routing-file readers and HomeRouterGuess against files shaped like the kernel's.
 * route_line and file_of build fixed-width lines and a header. from_text feeds text through
 * memory_reader in chosen chunk sizes, and TempDir holds real files for the functions that open a
 * path. Chunk sizes move the read boundaries while the expected answers stay the same. The byte
 * order is passed in explicitly, so both layouts run on any host.
 */
#include "interfaces/route_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "interfaces/home_router.h"

namespace zenmar::interfaces {
namespace {

// Fields are tab separated, so split_fields sees the same columns as in a kernel file.
const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";

// One line of the routing file, as the kernel pads it (127 characters).
std::string route_line(const char* iface, const char* dst, const char* gw, const char* flags, const char* mask) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s\t%s\t%s\t%s\t0\t0\t0\t%s\t0\t0\t0", iface, dst, gw, flags, mask);
  std::string s = buf;
  // Padding to 127 characters plus the line feed makes each line exactly 128 bytes, the size of
  // the first attempt's buffer.
  s.resize(127, ' ');
  return s;
}

std::string file_of(const std::vector<std::string>& lines) {
  std::string s = std::string(kHeader);
  s.resize(127, ' ');
  s += "\n";
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// n receives the normal-end report even when the caller passes no pointer.
Result<std::string> from_text(const std::string& text, std::size_t buffer, std::size_t chunk, bool* normal = nullptr) {
  bool n = false;
  auto r = default_route_from_lines(memory_reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), chunk), buffer, &n);
  if (normal) *normal = n;
  return r;
}

TEST(LineScanner, LinesChunksAndLimits) {
  std::string text = "one\r\ntwo\n\nlast";
  // Chunks of 0, 1 and 3 bytes split "\r\n" and the words at different places. The 16-byte buffer
  // still holds every line, and the empty line between "two" and "last" is kept.
  for (std::size_t chunk : {0, 1, 3}) {
    LineScanner s(memory_reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), chunk), 16);
    std::vector<std::string> got;
    std::string_view line;
    while (s.next(line)) got.emplace_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "last"})) << chunk;
    EXPECT_FALSE(s.error()) << chunk;
  }
  // 40 bytes without a line feed cannot fit a 16-byte buffer, so the first next() already fails.
  std::string longline(40, 'x');
  LineScanner s(memory_reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(longline.data()), longline.size())), 16);
  std::string_view line;
  EXPECT_FALSE(s.next(line));
  ASSERT_TRUE(s.error());
  EXPECT_EQ(s.error()->text(), "bufio.Scanner: token too long");
}

TEST(DefaultRouteFile, Answers) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // interface, or the error text
    bool ok;
  };
  // The wg0 line has a zero destination and mask but is skipped by its name, so eth0 on the next
  // line answers.
  auto wg_then_eth = file_of({route_line("wg0", "00000000", "00000000", "0001", "00000000"),
                              route_line("eth0", "00000000", "0101A8C0", "0003", "00000000")});
  auto no_default = file_of({route_line("eth0", "0001A8C0", "00000000", "0001", "00FFFFFF")});
  auto default_mask_only = file_of({route_line("eth0", "0A000000", "00000000", "0001", "00000000")});
  // "eth0 00000000 00000000" passes the zero filter but has only 3 fields, so it is skipped.
  auto short_fields = file_of({"eth0 00000000 00000000", route_line("eth1", "00000000", "0101A8C0", "0003", "00000000")});
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back(route_line("eth9", "0001A8C0", "00000000", "0001", "00FFFFFF"));
  many.push_back(route_line("eth0", "00000000", "0101A8C0", "0003", "00000000"));
  std::vector<Case> cases = {
      {"default on wg0 is ignored", wg_then_eth, "eth0", true},
      {"no line with zero destination and mask", no_default, "no default route found", false},
      {"zero mask alone is no default route", default_mask_only, "no default route found", false},
      {"lines with too few fields are skipped", short_fields, "eth1", true},
      {"default route beyond the line limit", file_of(many), "no default route found", false},
      {"empty file", "", "no default route found", false},
  };
  for (const auto& c : cases) {
    // Chunk 0 delivers the whole text in one read; chunk 5 delivers 5 bytes per read, forcing many
    // refills per 128-byte line.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{5}}) {
      auto r = from_text(c.text, 128, chunk);
      EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
      EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.name;
    }
  }
  // A line that does not fit the buffer is a read failure, not "not found".
  bool normal = true;
  // One line of 127 + 200 characters exceeds the 128-byte buffer.
  auto r = from_text(file_of({route_line("eth0", "00000000", "00000000", "0001", "00000000") + std::string(200, ' ')}), 128, 0, &normal);
  ASSERT_FALSE(r);
  EXPECT_FALSE(normal);
  EXPECT_EQ(r.error().text(), "bufio.Scanner: token too long");
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zm-route-XXXXXX";
    // mkdtemp replaces XXXXXX with a unique suffix and creates the directory. The destructor
    // deletes it along with everything written into it.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

TEST(DefaultRouteFile, FileAttempts) {
  TempDir dir;
  auto p = dir.write("route", file_of({route_line("eth0", "00000000", "0101A8C0", "0003", "00000000")}));
  EXPECT_EQ(default_route_interface_from_file(p).value_or("?"), "eth0");
  // A file of overlong lines fails in the first attempt, which is final.
  auto q = dir.write("long", std::string(300, 'x') + "\n");
  auto r = default_route_interface_from_file(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bufio.Scanner: token too long");
  // A missing file fails at open.
  EXPECT_FALSE(default_route_interface_from_file(dir.path + "/missing"));
}

TEST(RouteHexAddr, HostByteOrder) {
  struct Case {
    const char* field;
    std::endian order;
    const char* want;  // "" for rejected
  };
  // The same 0101A8C0 read as big-endian gives 1.1.168.192. Fields of 7 or 9 digits, or with the
  // non-hex G, are rejected.
  std::vector<Case> cases = {
      {"C0A80101", std::endian::big, "192.168.1.1"},
      {"0101A8C0", std::endian::little, "192.168.1.1"},
      {"0101a8c0", std::endian::little, "192.168.1.1"},
      {"0101A8C0", std::endian::big, "1.1.168.192"},
      {"0000000", std::endian::little, ""},
      {"0101A8CG", std::endian::little, ""},
      {"000000000", std::endian::little, ""},
  };
  for (const auto& c : cases) {
    auto a = parse_route_hex_addr(c.field, c.order);
    EXPECT_EQ(a ? a->String() : "", c.want) << c.field;
  }
}

InterfaceList fake_list() {
  Interface eth0;
  eth0.Interface.Name = "eth0";
  eth0.Interface.Flags = 1;  // IFF_UP
  Interface br;
  br.Interface.Name = "br-lan";
  br.Interface.Flags = 1;
  return {{eth0, {*netip::Prefix::parse("fd00::9/64"), *netip::Prefix::parse("192.168.1.77/24"),
                  *netip::Prefix::parse("192.168.1.20/24")}},
          {br, {*netip::Prefix::parse("10.0.0.5/8")}}};
}

TEST(HomeRouter, GatewayInTheHostsByteOrder) {
  TempDir dir;
  // A big-endian host prints the gateway in address order.
  auto be = dir.write("be", file_of({route_line("eth0", "00000000", "C0A80101", "0003", "00000000")}));
  // Big-endian C0A80101 reads in address order as 192.168.1.1. eth0 matches the route's interface,
  // so own comes from guess() itself.
  HomeRouterGuess g(be, std::endian::big, fake_list);
  auto h = g.likely();
  EXPECT_TRUE(h.found);
  EXPECT_EQ(h.gateway.String(), "192.168.1.1");
  EXPECT_EQ(h.own.String(), "192.168.1.20");  // the lowest IPv4 address of eth0

  auto le = dir.write("le", file_of({route_line("eth0", "00000000", "0101A8C0", "0003", "00000000")}));
  HomeRouterGuess l(le, std::endian::little, fake_list);
  EXPECT_EQ(l.likely().gateway.String(), "192.168.1.1");
}

TEST(HomeRouter, SkipsUnusableLinesAndFallsBackToContainingInterface) {
  TempDir dir;
  // Each of the first four route lines fails a different check. The wan line's FE00000A, read
  // little-endian, gives bytes 0A 00 00 FE, which is 10.0.0.254.
  auto p = dir.write("r", file_of({
                              route_line("eth0", "00000000", "0101A8C0", "0001", "00000000"),  // no gateway flag
                              route_line("eth0", "00000000", "08080808", "0003", "00000000"),  // public gateway
                              "x y z",                                                          // too few fields
                              route_line("eth0", "00000000", "zz", "0003", "00000000"),        // bad gateway
                              route_line("wan", "00000000", "FE00000A", "0003", "00000000"),   // 10.0.0.254
                          }));
  // The gateway's interface "wan" has no address: the own address comes from
  // the up interface whose prefix contains the gateway.
  HomeRouterGuess g(p, std::endian::little, fake_list);
  // wan is not in fake_list, so guess() leaves own empty, and likely() then finds br-lan, whose /8
  // contains 10.0.0.254.
  auto h = g.likely();
  EXPECT_TRUE(h.found);
  EXPECT_EQ(h.gateway.String(), "10.0.0.254");
  EXPECT_EQ(h.own.String(), "10.0.0.5");

  // Nobody on that network: the gateway alone is not "found".
  HomeRouterGuess none(p, std::endian::little, [] { return Result<InterfaceList>(InterfaceList{}); });
  auto n = none.likely();
  EXPECT_FALSE(n.found);
  EXPECT_EQ(n.gateway.String(), "10.0.0.254");
  // A gateway was found, so neither the read-error rule nor the line-limit rule raises the flag.
  EXPECT_FALSE(none.unusable());
}

TEST(HomeRouter, UnusableRoutingFileIsSticky) {
  TempDir dir;
  // Unreadable: raised at once, and stays raised once the file is there.
  std::string missing = dir.path + "/later";
  HomeRouterGuess g(missing, std::endian::little, fake_list);
  // Open fails with no gateway known, so the flag is raised. The next call returns before opening
  // the file written meanwhile.
  EXPECT_FALSE(g.likely().found);
  EXPECT_TRUE(g.unusable());
  dir.write("later", file_of({route_line("eth0", "00000000", "0101A8C0", "0003", "00000000")}));
  EXPECT_FALSE(g.likely().found);

  // A thousand lines without a private gateway.
  std::vector<std::string> many;
  // 1100 lines plus the header: the walk stops at 1000 lines without a private gateway.
  for (int i = 0; i < 1100; ++i) many.push_back(route_line("eth0", "0001A8C0", "00000000", "0001", "00FFFFFF"));
  HomeRouterGuess big(dir.write("big", file_of(many)), std::endian::little, fake_list);
  EXPECT_FALSE(big.likely().found);
  EXPECT_TRUE(big.unusable());

  // A short file without gateway is no reason to give up.
  HomeRouterGuess small(dir.write("small", file_of({route_line("eth0", "0001A8C0", "00000000", "0001", "00FFFFFF")})),
                        std::endian::little, fake_list);
  // The two-line file ends the walk early, so the missing gateway does not raise the flag.
  EXPECT_FALSE(small.likely().found);
  EXPECT_FALSE(small.unusable());
}

}  // namespace
}  // namespace zenmar::interfaces
