// Debian's litmus (the WebDAV compliance suite) against the WebDAV server,
// each TCP connection served by its own serve function as a pipe stream
// would be. Skips when litmus is not installed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/test_serve.h"

namespace zenmar::executor {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(WebDAVLitmus, BasicCopymovePropsLocksAllPass) {
  if (::access("/usr/bin/litmus", X_OK) != 0) GTEST_SKIP() << "litmus is not installed";
  char tmpl[] = "/tmp/zenmar-dav-XXXXXX";
  const fs::path top = ::mkdtemp(tmpl);
  const fs::path share = top / "share", work = top / "work";
  fs::create_directories(share);
  fs::create_directories(work);

  define::ForwardRule rule;
  rule.Dst = *define::URL::parse("file://" + share.string());
  rule.Options.Set("scheme", "webdav");
  auto fn = Serve(rule, [](std::string_view) { return std::string(); });
  ASSERT_TRUE(fn) << fn.error().text();
  testing::LoopbackServer server(*fn);

  // litmus writes debug.log and child.log into its working directory.
  const std::string out = run("cd " + work.string() + " && TESTS='basic copymove props locks' timeout 300 litmus -k " +
                              server.Base() + share.string() + "/ 2>&1");
  server.Stop();
  std::cout << out;
  const std::regex summary(R"(<- summary for [`'](\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed)");
  int suites = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), summary); it != std::sregex_iterator(); ++it) {
    ++suites;
    EXPECT_EQ((*it)[4].str(), "0") << "suite " << (*it)[1] << ": " << (*it)[0];
  }
  EXPECT_EQ(suites, 4);
  fs::remove_all(top);
}

}  // namespace
}  // namespace zenmar::executor
