// run_combined: one capture in write order, kept on failure; exit and
// signal endings as error identities. (run_command's endings are checked
// through the firewall's exit-status reader in its own tests.)
#include "process/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace zenmar::process {
namespace {

TEST(RunCombined, OneCaptureInOrderKeptOnFailure) {
  std::string out;
  ASSERT_TRUE(run_combined({"/bin/sh", "-c", "echo one; echo two >&2; echo three"}, out));
  EXPECT_EQ(out, "one\ntwo\nthree\n");

  out.clear();
  auto st = run_combined({"/bin/sh", "-c", "echo 'modprobe: FATAL: Module tun not found' >&2; exit 1"}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), std::error_code(1, exit_status_category()));
  EXPECT_EQ(st.error().text(), "exit status 1");
  EXPECT_EQ(out, "modprobe: FATAL: Module tun not found\n");

  out.clear();
  st = run_combined({"/bin/sh", "-c", "kill -9 $$"}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), std::error_code(9, signal_category()));

  // Arguments are not seen by a shell.
  out.clear();
  ASSERT_TRUE(run_combined({"/usr/bin/printf", "%s|", "a b", "$HOME", "*"}, out));
  EXPECT_EQ(out, "a b|$HOME|*|");
}

TEST(RunCombined, MissingProgramFailsToStart) {
  std::string out;
  auto st = run_combined({"/nonexistent/modprobe", "tun"}, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), std::errc::no_such_file_or_directory)) << st.error().text();
}

TEST(LookPath, SearchPathAndSlashes) {
  auto sh = look_path("sh", "/nonexistent:/bin");
  ASSERT_TRUE(sh);
  EXPECT_EQ(*sh, "/bin/sh");
  auto missing = look_path("no-such-tool-here", "/bin:/usr/bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"no-such-tool-here\": executable file not found in $PATH");
  EXPECT_TRUE(look_path("/bin/sh", "/nonexistent"));
  // A regular file without execute permission is not a program.
  char plain[] = "/tmp/zenmar-look-path-XXXXXX";
  int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(look_path(plain, ""));
  ::unlink(plain);
}

}  // namespace
}  // namespace zenmar::process
