/*
 * Tests the status-view layout and the Grid it fills by building a ViewModel, laying it out at a
 * given size and tick, and comparing each row's text and per-column style letters with rows built
 * from spans placed at columns. The helpers cols, u32 and row compute the expected rows without
 * going through Grid, so a fault in Grid's own width handling cannot cancel itself out. base_model
 * is the fixed starting point that each Layout test changes in one field. CharWidth is checked
 * both against a hand table and, where the host has C.UTF-8, against the C library's wcwidth.
 */
#include "term/layout.h"

#include <locale.h>
#include <stdlib.h>
#include <time.h>
#include <wchar.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zenmar::term {
namespace {

using namespace std::chrono_literals;

// The sync time row is local time; pin the zone.
const bool kUtc = [] {
  // Runs during static initialization, before any test, so the local-time sync row always renders
  // the fixed instant of base_model as the same text.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// Width of the test's own texts: CJK and full-width forms take two columns.
int cols(const std::u32string& s) {
  // Covers only the characters these tests print: "笔记本" gives 6, "账号: " gives 2+2+1+1 = 6; it is
  // not a substitute for CharWidth.
  int n = 0;
  for (char32_t c : s) n += (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xFF00 && c <= 0xFF60) ? 2 : 1;
  return n;
}

std::u32string u32(const std::string& s) {
  // Decodes by lead byte alone (below 0x80 one byte, below 0xE0 two, below 0xF0 three, else four)
  // without validation, so it is fed only the tests' own well-formed strings; "中" (E4 B8 AD) gives
  // 4, then 0x138, then 0x4E2D.
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    out += c;
    i += static_cast<size_t>(len);
  }
  return out;
}

// One text printed at column x in one style, given by its Grid::styles letter.
struct Span {
  int x;
  std::string text;
  char style;  // letter of Grid::styles
};

// The expected row text and style letters for texts placed at columns.
std::pair<std::string, std::string> row(const std::vector<Span>& spans) {
  // Spans must come left to right without overlap, since the gap s.x - at is converted to size_t;
  // for {0, "账号: "} then {10, ...}, at becomes 6 and four blank columns pad up to column 10.
  std::string text, styles;
  int at = 0;
  for (const Span& s : spans) {
    text += std::string(static_cast<size_t>(s.x - at), ' ');
    styles += std::string(static_cast<size_t>(s.x - at), ' ');
    text += s.text;
    for (char32_t c : u32(s.text)) {
      // Grid::styles shows a blank plain cell as ' '.
      char letter = c == U' ' && s.style == 'p' ? ' ' : s.style;
      // A wide character yields two letters, matching Grid::styles' one letter per column.
      styles += std::string(static_cast<size_t>(cols(std::u32string(1, c))), letter);
    }
    // The trims below mirror Grid::text and Grid::styles, which drop trailing blanks.
    at = s.x + cols(u32(s.text));
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!styles.empty() && styles.back() == ' ') styles.pop_back();
  return {text, styles};
}

void expect_row(const Grid& g, int y, const std::vector<Span>& spans) {
  auto [text, styles] = row(spans);
  EXPECT_EQ(g.text(y), text) << "row " << y;
  EXPECT_EQ(g.styles(y), styles) << "row " << y;
}

// balance 100 and a quota of 1 GiB are the lowest values the threshold tests show as Good without
// a hint, so the device rows carry no hint text; started is set so the blocks are drawn, and there
// are no members.
ViewModel base_model() {
  ViewModel vm;
  vm.domain = "www.zenmar.net";
  vm.version = "0.1.40";
  vm.started = true;
  vm.account = "user@example.com";
  vm.balance = 100;
  vm.flow_quota = int64_t{1} << 30;
  vm.device_id = 11;
  vm.device_name = "dev";
  vm.subnet = SubnetView{"office", "10.20.0.0/16"};
  vm.ipv4 = "10.20.0.11";
  vm.ipv6 = "fd00::b";
  vm.public_key = std::string(64, 'a');
  vm.pass_time = std::chrono::system_clock::time_point(1700000000s);  // 2023-11-14 22:13:20 UTC
  return vm;
}

TEST(Layout, TitleLineKeepsAtLeast80Columns) {
  struct Case {
    int width;
    int quit_x;
  };
  // "(Ctrl+C to quit)" is 16 columns and sits against the right edge of a grid at least 80 wide:
  // 80 - 16 = 64 for widths 80 and 60, 100 - 16 = 84 for 100.
  for (const Case& c : {Case{80, 64}, Case{60, 64}, Case{100, 84}}) {
    SCOPED_TRACE(c.width);
    Grid g = Layout(base_model(), c.width, 24, 0);
    EXPECT_EQ(g.width(), std::max(c.width, 80));
    expect_row(g, 0, {{0, "www.zenmar.net", 'L'}, {20, "v0.1.40", 'L'}, {c.quit_x, "(Ctrl+C to quit)", 'p'}});
  }
}

TEST(Layout, StartingLineAnimatesUntilTheFirstPass) {
  ViewModel vm = base_model();
  vm.started = false;
  vm.members = {{3, "nas", "10.20.0.3", Path::P2P, 20ms, 0, 0, 0}};
  // The dot count runs 1, 2, 3 and back to 1 as the tick goes 0..3.
  for (auto [tick, dots] : std::vector<std::pair<int, std::string>>{{0, "."}, {1, ".."}, {2, "..."}, {3, "."}}) {
    SCOPED_TRACE(tick);
    Grid g = Layout(vm, 80, 24, tick);
    expect_row(g, 1, {{0, "Zenmar is Starting, Plase Wait " + dots, 'L'}});
    // The member in the model is still not drawn before the first pass.
    for (int y = 2; y < 24; ++y) EXPECT_EQ(g.text(y), "") << y;  // no blocks yet
  }
}

TEST(Layout, DeviceBlock) {
  ViewModel vm = base_model();
  // Row 14, between the device block and the members, stays blank.
  Grid g = Layout(vm, 80, 24, 0);
  EXPECT_EQ(g.text(1), "");
  expect_row(g, 4, {{0, "账号: ", 'L'}, {10, "user@example.com", 'p'}});
  expect_row(g, 5, {{0, "设备名: ", 'L'}, {10, "dev", 'p'}});
  expect_row(g, 6, {{0, "账户余额: ", 'L'}, {10, "100.00", 'G'}});
  expect_row(g, 7, {{0, "流量包: ", 'L'}, {10, "1.00GB", 'G'}});
  expect_row(g, 8, {{0, "MAC地址: ", 'L'}, {10, "68:a3:00:00:00:0b", 'p'}});
  expect_row(g, 9, {{0, "专有网络:", 'L'}, {10, "[office]10.20.0.0/16", 'p'}});
  expect_row(g, 10, {{0, "IPv4:", 'L'}, {10, "10.20.0.11", 'p'}});
  expect_row(g, 11, {{0, "IPv6:", 'L'}, {10, "fd00::b", 'p'}});
  expect_row(g, 12, {{0, "通讯公钥:", 'L'}, {10, std::string(64, 'a'), 'p'}});
  expect_row(g, 13, {{0, "同步时间:", 'L'}, {10, "2023-11-14 22:13:20", 'p'}});
  EXPECT_EQ(g.text(14), "");

  // The mobile number stands in for a missing e-mail; no subnet, no value.
  vm.account = "13800000000";
  vm.subnet.reset();
  g = Layout(vm, 80, 24, 0);
  expect_row(g, 4, {{0, "账号: ", 'L'}, {10, "13800000000", 'p'}});
  expect_row(g, 9, {{0, "专有网络:", 'L'}});
}

TEST(Layout, BalanceThresholds) {
  struct Case {
    double balance;
    std::string value;
    char style;
    std::string hint;
  };
  // From these cases: 100 and up is Good without a hint, below 100 down to 10.5 is Warn, 10 down
  // to 0.02 is Bad with one hint, and 0.01 or less is Bad with another; the hint starts at column
  // 20 in the value's style.
  const Case cases[] = {
      {1000, "1000.00", 'G', ""},
      {100, "100.00", 'G', ""},
      {99.99, "99.99", 'W', "账户余额不足100元，请关注帐户余额使用情况"},
      {10.5, "10.50", 'W', "账户余额不足100元，请关注帐户余额使用情况"},
      {10, "10.00", 'B', "账户余额即将用尽，为了避免给您带来业务损失，请尽快充值！"},
      {0.02, "0.02", 'B', "账户余额即将用尽，为了避免给您带来业务损失，请尽快充值！"},
      {0.01, "0.01", 'B', "账户余额不足，服务已暂停，充值后将自动恢复！"},
      {0, "0.00", 'B', "账户余额不足，服务已暂停，充值后将自动恢复！"},
      {-3, "-3.00", 'B', "账户余额不足，服务已暂停，充值后将自动恢复！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.balance);
    ViewModel vm = base_model();
    vm.balance = c.balance;
    std::vector<Span> spans = {{0, "账户余额: ", 'L'}, {10, c.value, c.style}};
    if (!c.hint.empty()) spans.push_back({20, c.hint, c.style});
    expect_row(Layout(vm, 80, 24, 0), 6, spans);
  }
}

TEST(Layout, TrafficPackageThresholds) {
  struct Case {
    int64_t quota;
    std::string value;
    char style;
    std::string hint;
  };
  // One byte under 1 GiB still prints "1.00GB" but turns Warn, so the threshold compares raw
  // bytes, not the rounded figure; likewise 10241 and 10240 both print "10.00KB" yet 10240 already
  // counts as exhausted.
  const Case cases[] = {
      {int64_t{5} << 30, "5.00GB", 'G', ""},
      {int64_t{1} << 30, "1.00GB", 'G', ""},
      {(int64_t{1} << 30) - 1, "1.00GB", 'W', "流量包流量较低，耗尽后将自动使用账户余额结算"},
      {10241, "10.00KB", 'W', "流量包流量较低，耗尽后将自动使用账户余额结算"},
      {10240, "10.00KB", 'W', "流量包流量耗尽，已自动使用帐户余额结算"},
      {0, "0B", 'W', "流量包流量耗尽，已自动使用帐户余额结算"},
      {-1, "-1B", 'W', "流量包流量耗尽，已自动使用帐户余额结算"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota);
    ViewModel vm = base_model();
    vm.flow_quota = c.quota;
    std::vector<Span> spans = {{0, "流量包: ", 'L'}, {10, c.value, c.style}};
    if (!c.hint.empty()) spans.push_back({20, c.hint, c.style});
    expect_row(Layout(vm, 80, 24, 0), 7, spans);
  }
}

TEST(Layout, MemberRowsSortedByIdWithPathRttAndTraffic) {
  ViewModel vm = base_model();
  // Given out of id order; the rows must come out as 3, 5, 7. 1536 bytes prints "1.50KB", 5 << 20
  // "5.00MB", 1000 "0.98KB" (1000/1024 = 0.977), while 999 stays in bytes.
  vm.members = {
      {7, "笔记本", "10.20.0.7", Path::Offline, 20ms, 0, 0, 0},
      {3, "nas", "10.20.0.3", Path::P2P, 20ms, 1536, 999, 0},
      {5, "phone", "10.20.0.5", Path::Relay, 1500ms, 5 << 20, 1000, 2},
  };
  Grid g = Layout(vm, 80, 24, 0);
  EXPECT_EQ(g.text(14), "");
  expect_row(g, 15, {{0, "68:a3:00:00:00:03", 'L'}, {18, "10.20.0.3", 'p'}, {34, "    P2P", 'G'},
                     {42, " 20 ms", 'G'}, {49, "Rx:", 'L'}, {53, "1.50KB", 'p'}, {62, "Tx:", 'L'},
                     {66, "999B", 'p'}, {75, "nas", 'b'}});
  // "%7s" pads Relay with plain spaces; the bold-less styles are their own.
  expect_row(g, 16, {{0, "68:a3:00:00:00:05", 'L'}, {18, "10.20.0.5", 'p'}, {34, "  Relay", 'p'},
                     {42, " 1.5 s", 'W'}, {49, "Rx:", 'L'}, {53, "5.00MB", 'p'}, {62, "Tx:", 'L'},
                     {66, "0.98KB", 'p'}, {75, "phone", 'b'}});
  // The name is cut at column 80: "笔记" fit, "本" would straddle the edge.
  expect_row(g, 17, {{0, "68:a3:00:00:00:07", 'L'}, {18, "10.20.0.7", 'p'}, {34, "Offline", 'r'},
                     {42, " -- ms", 'p'}, {49, "Rx:", 'L'}, {53, "0B", 'p'}, {62, "Tx:", 'L'},
                     {66, "0B", 'p'}, {75, "笔记", 'b'}, {79, " ", 'b'}});
  EXPECT_EQ(g.text(18), "");
}

TEST(Layout, RttThresholds) {
  struct Case {
    Path path;
    std::optional<std::chrono::nanoseconds> rtt;
    std::string path_text;
    char path_style;
    std::string text;
    char style;
  };
  // From these cases: 1999us truncates to 1 ms, 1 s still prints in ms (7 columns, ending at Rx:'s
  // column 49), 1.5 s to 4.9 s turns Warn in seconds, 5 s or more, a missing or a negative rtt is
  // a Bad "--", and Offline gives a plain "--" whatever its rtt.
  const Case cases[] = {
      {Path::P2P, 20ms, "    P2P", 'G', " 20 ms", 'G'},
      {Path::P2P, 1999us, "    P2P", 'G', "  1 ms", 'G'},
      {Path::P2P, 1s, "    P2P", 'G', "1000 ms", 'G'},
      {Path::P2P, 1500ms, "    P2P", 'G', " 1.5 s", 'W'},
      {Path::Relay, 4900ms, "  Relay", 'p', " 4.9 s", 'W'},
      {Path::Relay, 5s, "  Relay", 'p', " -- ms", 'B'},
      {Path::P2P, std::nullopt, "    P2P", 'G', " -- ms", 'B'},
      {Path::P2P, -1ns, "    P2P", 'G', " -- ms", 'B'},
      {Path::None, std::nullopt, "", ' ', " -- ms", 'B'},
      {Path::Offline, 20ms, "Offline", 'r', " -- ms", 'p'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.path_text);
    ViewModel vm = base_model();
    vm.members = {{3, "", "10.20.0.3", c.path, c.rtt, 0, 0, 0}};
    std::vector<Span> spans = {{0, "68:a3:00:00:00:03", 'L'}, {18, "10.20.0.3", 'p'}};
    // Path::None prints no path text at all.
    if (!c.path_text.empty()) spans.push_back({34, c.path_text, c.path_style});
    spans.push_back({42, c.text, c.style});
    spans.insert(spans.end(), {{49, "Rx:", 'L'}, {53, "0B", 'p'}, {62, "Tx:", 'L'}, {66, "0B", 'p'}});
    expect_row(Layout(vm, 80, 24, 0), 15, spans);
  }
}

TEST(Layout, MembersBeyondTheScreenAreCut) {
  ViewModel vm = base_model();
  for (uint64_t id = 1; id <= 20; ++id) vm.members.push_back({id, "", "", Path::None, std::nullopt, 0, 0, 0});
  // Members start at row 15, so 24 rows hold nine of them (ids 1 to 9); the rest are dropped and
  // the grid stays 24 high.
  Grid g = Layout(vm, 80, 24, 0);
  EXPECT_EQ(g.height(), 24);
  EXPECT_EQ(g.text(15).substr(0, 17), "68:a3:00:00:00:01");
  EXPECT_EQ(g.text(23).substr(0, 17), "68:a3:00:00:00:09");
}

TEST(Grid, WideZeroWidthAndControlCharacters) {
  struct Case {
    const char* name;
    std::vector<Span> prints;
    std::string text;
    std::string styles;
  };
  // Each case prints its spans in order onto a fresh 10x1 grid. Writing into the tail at column 1
  // blanks the head at 0; writing on the head at 2 blanks the tail at 3. The combining mark rides
  // on a space at column 1, which counts as non-blank, hence 'p'. ESC takes one column as U+FFFD
  // and "[2J" follows as plain text.
  const Case cases[] = {
      {"wide takes two columns", {{0, "中a", 'p'}}, "中a", "ppp"},
      {"overwriting a tail blanks the head", {{0, "中", 'p'}, {1, "x", 'p'}}, " x", " p"},
      {"overwriting a head blanks the tail", {{2, "中", 'p'}, {2, "x", 'p'}}, "  x", "  p"},
      {"combining mark rides on a space", {{0, "e\u0301z", 'p'}}, "e \u0301z", "ppp"},
      {"escape never reaches the screen", {{0, "a\x1b[2Jb", 'p'}}, "a\uFFFD[2Jb", "pppppp"},
      {"malformed UTF-8", {{0, "a\xff" "b", 'p'}}, "a\uFFFDb", "ppp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g(10, 1);
    for (const Span& p : c.prints) g.print(p.x, 0, p.text, Style::Plain);
    EXPECT_EQ(g.text(0), c.text);
    EXPECT_EQ(g.styles(0), c.styles);
  }
}

TEST(CharWidth, Table) {
  struct Case {
    char32_t c;
    int width;
  };
  // Alongside everyday characters, this covers the edges: zero-width format characters, Hangul
  // jamo, a combining mark inside a wide block, full- and half-width forms, C0/C1 controls, a line
  // separator and a value past U+10FFFF.
  const Case cases[] = {
      {U'a', 1},       {U'\u00e9', 1},  {U'\u00ad', 1},  {U'\u0301', 0},  {U'\u20dd', 0},  // enclosing
      {U'\u200b', 0},  {U'\u200d', 0},  {U'\ufeff', 0},  {U'\u1160', 0},  {U'\ud7b0', 0},
      {U'\u1100', 2},  {U'\u4e2d', 2},  {U'\ud55c', 2},  {U'\u3000', 2},  {U'\u302a', 0},  // Mn in a wide block
      {U'\uff21', 2},  {U'\uff61', 1},  {U'\U0001f600', 2}, {U'\U00020000', 2}, {U'\U000e0001', 0},
      {U'\u2028', -1}, {U'\x1b', -1},   {U'\x7f', -1},   {U'\u009b', -1},  {U'\u00a0', 1},
      {U'\u0600', 1},  {U'\U000110bd', 1}, {U'\u3248', 2}, {U'\u4dc0', 2},  {U'\U00110000', -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CharWidth(c.c), c.width) << std::hex << "U+" << static_cast<uint32_t>(c.c);
  }
}

// The table against the C library's wcwidth under C.UTF-8 where the host has
// that locale: every character both call printable gets the same width
// (characters newer than the C library's Unicode data it calls unprintable).
TEST(CharWidth, AgreesWithTheCLibrary) {
  // newlocale with only LC_CTYPE and the thread-local uselocale leave the process locale alone;
  // the old one is put back and the new one freed at the end.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale on this host";
  locale_t old = uselocale(utf8);
  int compared = 0;
  std::vector<std::string> differ;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const int libc = wcwidth(static_cast<wchar_t>(c));
    const int ours = CharWidth(c);
    // A character either side calls unprintable is skipped, so only printable widths are compared.
    if (libc < 0 || ours < 0) continue;
    ++compared;
    // At most 20 differences are kept, so a failure message stays readable.
    if (libc != ours && differ.size() < 20) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "U+%04X libc %d ours %d", static_cast<unsigned>(c), libc, ours);
      differ.emplace_back(buf);
    }
  }
  uselocale(old);
  freelocale(utf8);
  // A minimum count keeps the test from passing when the C library reports almost everything
  // unprintable.
  EXPECT_GT(compared, 100000);
  EXPECT_TRUE(differ.empty()) << testing::PrintToString(differ);
}

}  // namespace
}  // namespace zenmar::term
