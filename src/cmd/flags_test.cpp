/*
 * Tests the option parser against a table of argument lists. Each case gives the stored values,
 * the leftover words, or the exact error. It also tests the integer limits and prefixes of
 * ParseInt, and the layout and sorting of Usage.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zenmar::cmd {
namespace {

// The defaults are all distinct and non-zero, so a case shows whether an option was left alone or
// overwritten.
struct Values {
  bool b = false;
  std::string s = "def";
  int64_t n = 5;
  bool operator==(const Values&) const = default;
};

struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  Values want;
  std::vector<std::string> rest;
  // The text of the error must match exactly. The stream output must begin with this error.
  std::string error;  // empty: success
};

class FlagParseTest : public ::testing::TestWithParam<ParseCase> {};

// Every case builds a fresh FlagSet bound to a fresh Values, so no case can affect another.
TEST_P(FlagParseTest, Parses) {
  const auto& c = GetParam();
  Values got;
  FlagSet flags("prog");
  flags.Bool("b", &got.b, "a bool");
  flags.String("s", &got.s, "a text");
  flags.Int("n", &got.n, "a number");
  std::ostringstream out;
  flags.SetOutput(&out);
  auto st = flags.Parse(c.args);
  if (c.error.empty()) {
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(flags.Args(), c.rest);
    // A successful parse must write nothing to the output stream.
    EXPECT_EQ(out.str(), "");
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    // The error and the usage go to the output stream.
    EXPECT_EQ(out.str().rfind(c.error + "\nUsage of prog:\n", 0), 0u) << out.str();
  }
}

// The name generator turns each case's name into the test name, so names must be unique and usable
// as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagParseTest,
    ::testing::Values(
        ParseCase{"empty", {}, {}, {}, ""},
        ParseCase{"separate_value", {"-s", "x", "-n", "42"}, {false, "x", 42}, {}, ""},
        ParseCase{"joined_value", {"-s=x=y", "-n=-3"}, {false, "x=y", -3}, {}, ""},
        ParseCase{"double_dash_name", {"--s", "x", "--b"}, {true, "x", 5}, {}, ""},
        ParseCase{"bool_explicit_false", {"-b=false", "-s", "x"}, {false, "x", 5}, {}, ""},
        ParseCase{"bool_explicit_one", {"-b=1"}, {true, "def", 5}, {}, ""},
        // A word after a boolean option is no value: parsing stops there.
        ParseCase{"bool_takes_no_word", {"-b", "false", "-s", "x"}, {true, "def", 5}, {"false", "-s", "x"}, ""},
        ParseCase{"value_may_look_like_option", {"-s", "-b"}, {false, "-b", 5}, {}, ""},
        ParseCase{"empty_joined_value", {"-s="}, {false, "", 5}, {}, ""},
        ParseCase{"stops_at_word", {"-b", "word", "-s", "x"}, {true, "def", 5}, {"word", "-s", "x"}, ""},
        ParseCase{"stops_at_single_dash", {"-", "-b"}, {false, "def", 5}, {"-", "-b"}, ""},
        ParseCase{"double_dash_consumed", {"-n", "1", "--", "-b"}, {false, "def", 1}, {"-b"}, ""},
        ParseCase{"last_wins", {"-s", "a", "-s", "b"}, {false, "b", 5}, {}, ""},
        ParseCase{"hex_octal_binary", {"-n", "0x1f"}, {false, "def", 31}, {}, ""},
        ParseCase{"leading_zero_octal", {"-n", "010"}, {false, "def", 8}, {}, ""},
        ParseCase{"undefined", {"-x"}, {}, {}, "flag provided but not defined: -x"},
        ParseCase{"undefined_after_good", {"-b", "-help"}, {}, {}, "flag provided but not defined: -help"},
        ParseCase{"bad_int", {"-n", "abc"}, {}, {}, "invalid value \"abc\" for flag -n: parsing \"abc\": invalid syntax"},
        ParseCase{"int_overflow", {"-n", "9223372036854775808"}, {}, {},
                  "invalid value \"9223372036854775808\" for flag -n: parsing \"9223372036854775808\": value out of range"},
        ParseCase{"bad_bool", {"-b=yes"}, {}, {}, "invalid value \"yes\" for flag -b: parsing \"yes\": invalid syntax"},
        ParseCase{"missing_value", {"-s"}, {}, {}, "flag needs an argument: -s"},
        ParseCase{"triple_dash", {"---s", "x"}, {}, {}, "bad flag syntax: ---s"},
        ParseCase{"empty_name", {"-=x"}, {}, {}, "bad flag syntax: -=x"}),
    [](const auto& info) { return info.param.name; });

// Checks both int64 limits and each base prefix. The bad list holds a bare sign, a prefix with no
// digits, a non-octal digit after a leading zero, an exponent, a leading space and a bad hex
// digit.
TEST(ParseIntTest, Limits) {
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseInt("+7").value(), 7);
  EXPECT_EQ(ParseInt("0b101").value(), 5);
  EXPECT_EQ(ParseInt("0o17").value(), 15);
  EXPECT_EQ(ParseInt("0").value(), 0);
  for (const char* bad : {"", "-", "0x", "08", "1e3", " 1", "0xg"}) {
    EXPECT_FALSE(ParseInt(bad)) << bad;
  }
}

// The options are defined out of order and listed sorted. The integer shows its type and a
// non-zero default, the string shows a quoted default, and the boolean shows neither.
TEST(FlagUsageTest, ListsOptionsSorted) {
  bool b = false;
  std::string s = "d";
  int64_t n = 5;
  FlagSet flags("zenmar");
  flags.String("u", &s, "用户名");
  flags.Bool("h", &b, "显示此帮助");
  flags.Int("debug", &n, "log level");
  EXPECT_EQ(flags.Usage(),
            "Usage of zenmar:\n"
            "  -debug int\n    \tlog level (default 5)\n"
            "  -h\n    \t显示此帮助\n"
            "  -u string\n    \t用户名 (default \"d\")\n");
}

}  // namespace
}  // namespace zenmar::cmd
