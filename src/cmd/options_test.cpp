/*
 * Tests parseArgs and join_path with an injected environment. env turns a map into a Getenv, so
 * TMPDIR is set per case, and parse runs parseArgs on a list of words. The cases pin down which
 * inputs end the process with the help or the version text, how values and defaults land in
 * Options, that parsing stops at the first word that is not an option, the -token fallback, and
 * the rules for the default log path.
 */
#include "cmd/options.h"

#include <gtest/gtest.h>

#include <map>

namespace zenmar::cmd {
namespace {

Getenv env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The environment defaults to empty, so TMPDIR is unset and the default path falls back to "/tmp".
ParsedArgs parse(std::vector<std::string> argv, std::map<std::string, std::string> vars = {}) {
  return parseArgs(argv, env(std::move(vars)));
}

// The help exit: an empty message with the help flag set.
const ExitRequest kHelp{"", true};

TEST(ParseArgsTest, HelpAndErrorsShowHelp) {
  // Every parse error ends in the help, with no message of the parser.
  const std::vector<std::vector<std::string>> cases = {
      {"zenmar", "-h"},
      {"zenmar", "-x"},
      {"zenmar", "-debug", "five"},
      {"zenmar", "-u"},
      {"zenmar", "--help"},
      {"zenmar", "-v", "-h"},        // help comes before the version
      {"zenmar", "-h", "-t", "tok"},
  };
  for (const auto& argv : cases) {
    auto got = parse(argv);
    ASSERT_TRUE(got.exit.has_value()) << argv[1];
    EXPECT_EQ(*got.exit, kHelp) << argv[1];
  }
}

TEST(ParseArgsTest, Version) {
  // A double-dash option with an explicit value, "--v=true", counts the same as -v.
  for (auto argv : {std::vector<std::string>{"zenmar", "-v"}, {"zenmar", "-u", "a", "--v=true"}}) {
    auto got = parse(argv);
    ASSERT_TRUE(got.exit.has_value());
    EXPECT_EQ(*got.exit, (ExitRequest{"Version: v0.1.40\n BuildID: 4d87138", false}));
  }
  // An explicit false leaves the version off, so the run goes on with no exit request.
  EXPECT_FALSE(parse({"zenmar", "-v=false"}).exit.has_value());
}

TEST(ParseArgsTest, Values) {
  auto got = parse({"zenmar", "-u", "a@b.c", "-p=secret", "-d", "68:a3:00:00:00:0b", "-debug", "7",
                    "-logpath", "/x"});
  ASSERT_FALSE(got.exit.has_value());
  const Options& o = got.options;
  EXPECT_EQ(o.user, "a@b.c");
  EXPECT_EQ(o.password, "secret");
  EXPECT_EQ(o.device, "68:a3:00:00:00:0b");
  EXPECT_EQ(o.debug, 7);
  EXPECT_TRUE(o.background());
  EXPECT_EQ(o.log_path, "/x");

  auto defaults = parse({"zenmar"});
  EXPECT_EQ(defaults.options.debug, 5);
  EXPECT_FALSE(defaults.options.background());
  EXPECT_FALSE(defaults.options.help);
  EXPECT_EQ(defaults.options.token, "");
}

TEST(ParseArgsTest, ParsingStopsAtFirstWord) {
  // "extra" ends option parsing, so the -v and -p after it are ignored.
  auto got = parse({"zenmar", "-u", "a", "extra", "-v", "-p", "x"});
  ASSERT_FALSE(got.exit.has_value());
  EXPECT_EQ(got.options.user, "a");
  EXPECT_EQ(got.options.password, "");
  EXPECT_FALSE(got.options.version);
}

TEST(ParseArgsTest, TokenAlias) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{"zenmar", "-token", "A"}, "A"},
      {{"zenmar", "-t", "T", "-token", "A"}, "T"},
      {{"zenmar", "-t", "", "-token", "A"}, "A"},
      {{"zenmar", "-t", "T"}, "T"},
  };
  // Cases are labelled by their first option.
  for (const auto& c : cases) EXPECT_EQ(parse(c.argv).options.token, c.want) << c.argv[1];
}

TEST(ParseArgsTest, LogPath) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // A trailing slash in TMPDIR is dropped, and a relative TMPDIR is cleaned lexically, so
  // "./a//b/../c" gives "a/c/zenmar".
  const Case cases[] = {
      {"tmpdir_default", {"zenmar"}, {}, "/tmp/zenmar"},
      {"tmpdir_env", {"zenmar"}, {{"TMPDIR", "/var/tmp/t/"}}, "/var/tmp/t/zenmar"},
      {"tmpdir_relative", {"zenmar"}, {{"TMPDIR", "./a//b/../c"}}, "a/c/zenmar"},
      // The text of the option counts, not its value.
      {"debug_5", {"zenmar", "-debug", "5"}, {{"TMPDIR", "/t"}}, "./zenmar.log"},
      {"debug_7", {"zenmar", "-debug=7"}, {}, "./zenmar.log"},
      {"debug_in_command_path", {"/opt/zenmar-debug/zenmar"}, {}, "./zenmar.log"},
      // Words after the options are searched as well.
      {"debug_after_options", {"zenmar", "-u", "a", "word", "x-debug"}, {}, "./zenmar.log"},
      {"debug_as_value", {"zenmar", "-p", "my-debug-pass"}, {}, "./zenmar.log"},
      {"logpath_wins", {"zenmar", "-debug", "7", "-logpath", "/x"}, {}, "/x"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.argv, c.env);
    ASSERT_FALSE(got.exit.has_value()) << c.name;
    EXPECT_EQ(got.options.log_path, c.want) << c.name;
  }
}

// "." and ".." are resolved without touching the file system; ".." at the root is dropped, but in
// front of a relative path it is kept.
TEST(JoinPathTest, Cleans) {
  EXPECT_EQ(join_path("/tmp", "zenmar"), "/tmp/zenmar");
  EXPECT_EQ(join_path("/tmp/", "zenmar"), "/tmp/zenmar");
  EXPECT_EQ(join_path("/", "zenmar"), "/zenmar");
  EXPECT_EQ(join_path("/a/./b/..//c", "zenmar"), "/a/c/zenmar");
  EXPECT_EQ(join_path("/../a", "zenmar"), "/a/zenmar");
  EXPECT_EQ(join_path("../a", "zenmar"), "../a/zenmar");
}

}  // namespace
}  // namespace zenmar::cmd
