/*
 * Checks sprintf against a table of formatted results and expected texts, covering each verb,
 * flags, widths, precisions, character-counted text widths and the markers for missing, extra and
 * trailing verbs.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace zenmar::base {
namespace {

// Has a String() member and no other conversion, so FormatArg takes it as a Custom argument for
// both %s and %v.
struct Named {
  std::string String() const { return "named"; }
};

TEST(FormatTest, VerbsTable) {
  std::vector<uint8_t> bytes{0x68, 0xa3, 0x0b};
  struct Case {
    std::string got, want;
  };
  // Each case is formatted when the table is built; the loop at the end only compares the pairs.
  const Case cases[] = {
      {sprintf("%d|%5d|%-5d|%05d", 42, 7, 7, 7), "42|    7|7    |00007"},
      {sprintf("%d %d", int64_t{-9223372036854775807LL - 1}, uint64_t{18446744073709551615ULL}),
       "-9223372036854775808 18446744073709551615"},
      {sprintf("%x %X %02x %x", 255, 255, 5, -255), "ff FF 05 -ff"},
      {sprintf("%s %v %q", "a", "b", "c\"\n"), "a b \"c\\\"\\n\""},
      {sprintf("%t %v", true, false), "true false"},
      {sprintf("%.2fKB %.2f", 0.9765625, -1.953125), "0.98KB -1.95"},
      {sprintf("%x %v", bytes, bytes), "68a30b [104 163 11]"},
      {sprintf("%s/%v", Named{}, Named{}), "named/named"},
      {sprintf("%-5s|", "[1]"), "[1]  |"},
      {sprintf("%-5s|", "中文"), "中文   |"},
      {sprintf("%.10s", "abcdefghijklmn"), "abcdefghij"},
      {sprintf("%.3s", "设备列表中"), "设备列"},
      {sprintf("100%% %d", 1), "100% 1"},
      {sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {sprintf("%s", 5), "5"},
      {sprintf("%v", 2.5), "2.5"},
      {sprintf("tail %"), "tail %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zenmar::base
