/*
 * Draws a ViewModel as a fixed-size grid of terminal cells. print decodes UTF-8 with next_rune,
 * sizes each character with CharWidth and stores it through put. A two-column character is kept as
 * a lead cell plus a tail cell. Layout writes the header row, then either a starting notice or the
 * device block and member list. text and styles read a row back as characters or as one style
 * letter per column.
 */
#include "term/layout.h"

#include <time.h>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <ctime>

#include "base/format.h"
#include "define/quantity.h"
#include "mac/hardware_addr.h"

namespace zenmar::term {
namespace {

// Decodes one UTF-8 sequence at s[i]; a malformed one yields U+FFFD and
// consumes one byte.
char32_t next_rune(const std::string& s, size_t& i) {
  // Requires i < s.size(). The lead byte gives the length, 1 to 4, or 0 for a stray continuation
  // or an invalid lead. A truncated sequence also consumes only one byte.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return len == 1 ? b : U'\uFFFD';
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    // A byte that is not a continuation ends the sequence. Only the lead byte is consumed, so the
    // next call starts at this byte.
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return U'\uFFFD';
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += static_cast<size_t>(len);
  // Overlong forms, values past U+10FFFF and surrogates become U+FFFD but consume the whole
  // sequence. Example: C0 80 decodes to 0, which is below kMin[2] = 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return U'\uFFFD';
  return c;
}

// Encodes c in 1 to 4 bytes chosen by its range; for example U+4E2D becomes E4 B8 AD. No range or
// surrogate check is made here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Labels at x 0, values at x 10, hints at x 20 of the device block.
constexpr int kValueX = 10;
constexpr int kHintX = 20;
constexpr int kDeviceY = 2;
constexpr int kMeshY = 12;
// Members start at row kMeshY + kMemberRow = 15, below the last device row at kDeviceY + 11 = 13.
constexpr int kMemberRow = 3;  // first member row inside the mesh area

constexpr int64_t kGiB = int64_t{1} << 30;
// A traffic package at or below 10 KiB counts as used up.
constexpr int64_t kFlowEmpty = 10240;

struct Shown {
  Style style;
  const char* hint;  // nullptr: none
};

// 100 and up is Good with no hint; above 10 is Warn; above 0.01 is Bad; anything lower is Bad with
// the service-paused hint. For example, 10.5 is Warn.
Shown balance_shown(double b) {
  if (b >= 100) return {Style::Good, nullptr};
  if (b > 10) return {Style::Warn, "账户余额不足100元，请关注帐户余额使用情况"};
  if (b > 0.01) return {Style::Bad, "账户余额即将用尽，为了避免给您带来业务损失，请尽快充值！"};
  return {Style::Bad, "账户余额不足，服务已暂停，充值后将自动恢复！"};
}

// Never Bad. Below kGiB, a quota above kFlowEmpty gets the low-quota hint and one at or below it
// gets the used-up hint; 10241 gets the low-quota hint.
Shown flow_shown(int64_t q) {
  if (q >= kGiB) return {Style::Good, nullptr};
  if (q > kFlowEmpty) return {Style::Warn, "流量包流量较低，耗尽后将自动使用账户余额结算"};
  return {Style::Warn, "流量包流量耗尽，已自动使用帐户余额结算"};
}

struct RttShown {
  std::string text;
  Style style;
};

// A missing or negative RTT, or one of 5 s or more, shows " -- ms" as Bad. Over 1 s shows seconds,
// so 1500 ms gives " 1.5 s" as Warn. Anything else shows whole milliseconds, so 20 ms gives " 20
// ms" as Good.
RttShown rtt_shown(const std::optional<std::chrono::nanoseconds>& rtt) {
  using namespace std::chrono_literals;
  if (!rtt || *rtt < 0ns || *rtt >= 5s) return {" -- ms", Style::Bad};
  if (*rtt > 1s) return {base::sprintf("%4.1f s", std::chrono::duration<double>(*rtt).count()), Style::Warn};
  return {base::sprintf("%3d ms", std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count()),
          Style::Good};
}

// Uses the process's local time zone and formats as YYYY-MM-DD HH:MM:SS.
std::string local_time(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return base::sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

void device_block(Grid& g, const ViewModel& vm) {
  // Row r goes at y = kDeviceY + r; rows 2..11 are used, which is y 4..13.
  auto row = [&](int r, const char* label, const std::string& value, Style style = Style::Plain) {
    g.print(0, kDeviceY + r, label, Style::Label);
    g.print(kValueX, kDeviceY + r, value, style);
  };
  row(2, "账号: ", vm.account);
  row(3, "设备名: ", vm.device_name);

  Shown bal = balance_shown(vm.balance);
  row(4, "账户余额: ", base::sprintf("%.2f", vm.balance), bal.style);
  if (bal.hint) g.print(kHintX, kDeviceY + 4, bal.hint, bal.style);

  Shown flow = flow_shown(vm.flow_quota);
  row(5, "流量包: ", define::Bytes(vm.flow_quota).String(), flow.style);
  if (flow.hint) g.print(kHintX, kDeviceY + 5, flow.hint, flow.style);

  row(6, "MAC地址: ", mac::FromPeerID(vm.device_id).String());
  row(7, "专有网络:", vm.subnet ? base::sprintf("[%s]%s", vm.subnet->name, vm.subnet->cidr) : std::string());
  row(8, "IPv4:", vm.ipv4);
  row(9, "IPv6:", vm.ipv6);
  row(10, "通讯公钥:", vm.public_key);
  row(11, "同步时间:", local_time(vm.pass_time));
}

void member_block(Grid& g, const ViewModel& vm) {
  // Sorts pointers instead of copies; stable_sort keeps report order among equal ids.
  std::vector<const MemberView*> sorted;
  for (const auto& m : vm.members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id < b->id; });

  int y = kMeshY + kMemberRow;
  for (const MemberView* m : sorted) {
    // Members that do not fit above the grid's bottom are dropped, not wrapped.
    if (y >= g.height()) break;
    g.print(0, y, mac::FromPeerID(m->id).String(), Style::Label);
    g.print(18, y, m->ipv4, Style::Plain);
    switch (m->path) {
      case Path::P2P: g.print(34, y, base::sprintf("%7s", "P2P"), Style::Good); break;
      case Path::Relay: g.print(34, y, base::sprintf("%7s", "Relay"), Style::Plain); break;
      case Path::Offline: g.print(34, y, "Offline", Style::Red); break;
      // Path::None leaves the path column blank, but its RTT still goes through rtt_shown.
      case Path::None: break;
    }
    // Offline always shows a plain " -- ms", even when the member carries an RTT.
    if (m->path == Path::Offline) {
      g.print(42, y, " -- ms", Style::Plain);
    } else {
      RttShown r = rtt_shown(m->rtt);
      g.print(42, y, r.text, r.style);
    }
    g.print(49, y, "Rx:", Style::Label);
    g.print(53, y, define::Bytes(m->rx_bytes).String(), Style::Plain);
    g.print(62, y, "Tx:", Style::Label);
    g.print(66, y, define::Bytes(m->tx_bytes).String(), Style::Plain);
    // The name goes last; put discards whatever lies past the grid's right edge.
    g.print(75, y, m->name, Style::Blue);
    ++y;
  }
}

}  // namespace

namespace {

struct CharRange {
  char32_t first, last;
};

#include "term/char_width_table.inc"

// The table must be sorted by first with no overlapping ranges. upper_bound finds the first range
// that starts after c, and c matches only if it lies within the range just before it.
template <size_t N>
bool in_table(const CharRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CharRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

}  // namespace

int CharWidth(char32_t c) {
  // The table rather than wcwidth: wcwidth follows the process locale, and a
  // static router binary has no locale files at all (newlocale("C.UTF-8")
  // fails there and every non-ASCII character would count as one column).
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return -1;
  // After the control check, every code point below U+0300 is one column, so the tables are
  // searched only above that.
  if (c < 0x300) return 1;
  // Values past U+10FFFF, surrogates and U+2028/U+2029 are also -1, which print replaces with
  // U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0x2028 || c == 0x2029) return -1;
  if (in_table(kZeroWidth, c)) return 0;
  if (in_table(kWide, c)) return 2;
  return 1;
}

// Negative sizes clamp to 0, which gives a grid where every put is ignored.
Grid::Grid(int width, int height)
    : w_(std::max(width, 0)), h_(std::max(height, 0)), cells_(static_cast<size_t>(w_ * h_)) {}

void Grid::put(int x, int y, Cell c) {
  // Out-of-range coordinates are skipped silently; this is how text gets clipped at the edges.
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  auto& here = cells_[static_cast<size_t>(y * w_ + x)];
  // Overwriting half of a wide character blanks its other half.
  if (here.tail && x > 0) cells_[static_cast<size_t>(y * w_ + x - 1)] = Cell{};
  // Example: a wide character at x 5 has its tail at 6. Writing at 6 blanks column 5, and writing
  // at 5 blanks column 6.
  if (!here.tail && x + 1 < w_ && cells_[static_cast<size_t>(y * w_ + x + 1)].tail)
    cells_[static_cast<size_t>(y * w_ + x + 1)] = Cell{};
  here = c;
}

void Grid::print(int x, int y, const std::string& text, Style style) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_rune(text, i);
    int w = CharWidth(c);
    // Unprintable characters are drawn as a one-column U+FFFD.
    if (w < 0) {
      c = U'\uFFFD';
      w = 1;
    }
    // A zero-width character becomes the mark of a blank cell of its own, one column right of the
    // character before it, not on top of it.
    if (w == 0) {
      put(x, y, Cell{U' ', c, style, false});
      x += 1;
      continue;
    }
    if (w == 2 && x + 1 >= w_) {
      // A wide character does not fit in the last column: a blank instead.
      put(x, y, Cell{U' ', 0, style, false});
    } else {
      put(x, y, Cell{c, 0, style, false});
      if (w == 2) put(x + 1, y, Cell{U' ', 0, style, true});
    }
    // After a blank for a wide character at the edge, x still advances by 2, so later characters
    // fall past the edge and are dropped.
    x += w;
  }
}

std::string Grid::text(int y) const {
  std::string out;
  for (int x = 0; x < w_; ++x) {
    const Cell& c = at(x, y);
    // Tail cells are skipped so each wide character is written once.
    if (c.tail) continue;
    append_utf8(out, c.ch);
    if (c.mark) append_utf8(out, c.mark);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Grid::styles(int y) const {
  std::string out;
  for (int x = 0; x < w_; ++x) {
    const Cell& c = at(x, y);
    static constexpr char kLetters[] = {'p', 'L', 'G', 'B', 'W', 'r', 'b'};
    // A column is empty only when it holds a blank, unmarked, non-tail cell with Plain style.
    // Letters are indexed by Style's numeric value, so the enum's first seven values must follow
    // this letter order.
    bool blank = c.ch == U' ' && !c.mark && !c.tail;
    out += blank && c.style == Style::Plain ? ' ' : kLetters[static_cast<int>(c.style)];
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Grid Layout(const ViewModel& vm, int width, int height, int tick) {
  // Width is raised to kMinWidth so the fixed columns and the quit text at w - 16 have room; a
  // height of at least 1 keeps the header row.
  const int w = std::max(width, kMinWidth);
  Grid g(w, std::max(height, 1));
  g.print(0, 0, vm.domain, Style::Label);
  g.print(20, 0, "v" + vm.version, Style::Label);
  // The text is 16 characters long, so it ends in the last column.
  g.print(w - 16, 0, "(Ctrl+C to quit)", Style::Plain);
  if (!vm.started) {
    // Folds any tick, including a negative one, into 1..3 dots: tick 4 gives 2 and tick -1 gives
    // 3.
    int dots = (tick % 3 + 3) % 3 + 1;
    g.print(0, 1, base::sprintf("Zenmar is Starting, Plase Wait %s", std::string(static_cast<size_t>(dots), '.')),
            Style::Label);
    return g;
  }
  device_block(g, vm);
  member_block(g, vm);
  return g;
}

}  // namespace zenmar::term
