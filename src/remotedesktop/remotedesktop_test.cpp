#include "remotedesktop/remotedesktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zenmar::remotedesktop {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A scripted `systemctl` first on PATH: it appends its arguments to
// calls.log, answers is-active with the text in state (exit status in
// state_rc) and start with the exit status in start_rc.
class RemoteDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zenmar-rd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const fs::path script = dir_ / "systemctl";
    std::ofstream(script) << "#!/bin/sh\n"
                             "d=$(dirname \"$0\")\n"
                             "echo \"$*\" >> \"$d/calls.log\"\n"
                             "case \"$1\" in\n"
                             "  is-active) cat \"$d/state\"; exit $(cat \"$d/state_rc\") ;;\n"
                             "  start) echo starting >&2; exit $(cat \"$d/start_rc\") ;;\n"
                             "esac\n"
                             "exit 1\n";
    fs::permissions(script, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    SetConfigPathForTesting((dir_ / "vncserver.users").string());
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    SetConfigPathForTesting("");
    fs::remove_all(dir_);
  }
  void Script(const std::string& state, int state_rc, int start_rc) {
    std::ofstream(dir_ / "state") << state;
    std::ofstream(dir_ / "state_rc") << state_rc;
    std::ofstream(dir_ / "start_rc") << start_rc;
  }
  void Config(const std::string& text) { std::ofstream(dir_ / "vncserver.users") << text; }
  std::string Calls() { return slurp(dir_ / "calls.log"); }
  std::string ConfigText() { return slurp(dir_ / "vncserver.users"); }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(RemoteDesktopTest, ActiveUsesTheConfiguredDisplay) {
  Script("  active\n", 0, 0);
  Config(":3=alice\n:4=bob\n");
  auto port = Init("remotedesktop");
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_EQ(*port, 5903);
  EXPECT_EQ(Calls(), "is-active vncserver@:1.service\n");
  EXPECT_EQ(ConfigText(), ":3=alice\n:4=bob\n");
}

TEST_F(RemoteDesktopTest, InactiveWritesDisplayZeroAndStarts) {
  Script("inactive\n", 0, 0);
  Config(":7=someone\n");
  auto port = Init("");
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_EQ(*port, 5900);
  EXPECT_EQ(ConfigText(), ":0=root\n");
  EXPECT_EQ(Calls(), "is-active vncserver@:1.service\nstart vncserver@:1.service\n");
}

TEST_F(RemoteDesktopTest, FailingIsActiveChangesNothing) {
  Script("inactive\n", 3, 0);
  Config(":2=alice\n");
  auto port = Init("");
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().text().find("exit status 3"), std::string::npos) << port.error().text();
  EXPECT_EQ(ConfigText(), ":2=alice\n");
  EXPECT_EQ(Calls(), "is-active vncserver@:1.service\n");
}

TEST_F(RemoteDesktopTest, FailingStartKeepsTheConfiguration) {
  Script("inactive", 0, 1);
  auto port = Init("");
  ASSERT_FALSE(port);
  EXPECT_EQ(ConfigText(), ":0=root\n");
}

TEST_F(RemoteDesktopTest, PortFromTheFirstLineOnly) {
  struct Case {
    std::string config;
    int port;  // 0: "未找到VNC端口信息"
  } cases[] = {
      {":0=root\n", 5900},
      {":12=x", 5912},
      {"# displays\n:3=alice\n", 0},
      {"", 0},
      {":=root\n", 0},
      {" :3=alice\n", 0},
      {":3 =alice\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Config(c.config);
    auto port = VNCPort();
    if (c.port) {
      ASSERT_TRUE(port) << port.error().text();
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().text(), "未找到VNC端口信息");
    }
  }
  fs::remove(dir_ / "vncserver.users");
  EXPECT_FALSE(VNCPort());
}

TEST_F(RemoteDesktopTest, NoSystemctlOnPath) {
  ::setenv("PATH", "/nonexistent", 1);
  auto active = EnabledVNCStatus();
  ASSERT_FALSE(active);
  EXPECT_NE(active.error().text().find("executable file not found"), std::string::npos) << active.error().text();
}

}  // namespace
}  // namespace zenmar::remotedesktop
