// Diagnose with injected failures: a fake modprobe (a shell script in a
// temporary directory), an injected uname and TUN path. No real modprobe runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "tun/tun.h"

namespace zenmar::tun {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory named after the process id, and TearDown removes it with
// everything in it.
class Diag : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tun-diag-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A modprobe stand-in that records its arguments and answers as told.
  std::string fake_modprobe(const std::string& body) {
    const fs::path p = dir_ / "modprobe";
    // The script records its arguments in the args file before running body, so ran() and args()
    // show whether Diagnose called it and with what.
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << (dir_ / "args").string() << "\n" << body << "\n";
    // owner_all sets the execute bit the script needs to be run by its path.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  bool ran() const { return fs::exists(dir_ / "args"); }
  std::string args() const {
    std::ifstream in(dir_ / "args");
    std::string s;
    std::getline(in, s);
    return s;
  }
  DiagnoseEnv env(const std::string& modprobe, const std::string& tun_path) {
    DiagnoseEnv e;
    // release is padded with whitespace on both sides, so the test also exercises the trimming in
    // Diagnose.
    e.uname = [](struct utsname* u) {
      std::memset(u, 0, sizeof *u);
      std::strcpy(u->release, "  6.1.0-test \n");
      return 0;
    };
    e.modprobe = modprobe;
    e.tun_path = tun_path;
    return e;
  }

  fs::path dir_;
};

TEST_F(Diag, BusyNamesTheDeviceAndRunsNothing) {
  // EBUSY is wrapped with %w, so the busy check has to look through the wrapping.
  const Error created = errorf("create device fail: %w", Error::from_errno(EBUSY));
  auto e = env(fake_modprobe("exit 0"), "/dev/null");
  bool uname_called = false;
  // This replaces the fixture's uname so the test can record whether Diagnose consulted it.
  e.uname = [&](struct utsname*) {
    uname_called = true;
    return 0;
  };
  const Error d = Diagnose("zenmar", created, e);
  EXPECT_EQ(d.text(),
            "TUN device zenmar is busy; another process probably still has it open To fix, kill the process that has "
            "it open. Find with:\n\n$ sudo lsof -n /dev/net/tun\n\n... and then kill those PID(s)");
  // A busy device must be reported before modprobe or uname runs.
  EXPECT_FALSE(ran());
  EXPECT_FALSE(uname_called);
}

TEST_F(Diag, OutcomesInOrder) {
  const Error created = errorf("create device fail: %w", Error::from_errno(ENOENT));
  const std::string tun_file = (dir_ / "tun").string();
  // An empty file is enough for the stat step to succeed.
  std::ofstream(tun_file) << "";
  // Each case makes one step fail, in Diagnose's order, and the last case passes every step. On
  // failure, modprobe's stdout and stderr appear together in the message. A modprobe that does not
  // exist leaves the text after "with: " empty.
  struct Case {
    const char* name;
    std::string modprobe_body;
    bool missing_modprobe;
    std::string tun_path;
    bool uname_fails;
    std::string want;
  } cases[] = {
      {"uname fails", "exit 0", false, tun_file, true, "no TUN, and failed to look up kernel version"},
      {"modprobe fails", "echo out; echo 'modprobe: FATAL: Module tun not found' >&2; exit 1", false, tun_file, false,
       "is CONFIG_TUN enabled in your kernel? `modprobe tun` failed with: out\nmodprobe: FATAL: Module tun not "
       "found\n"},
      {"modprobe missing", "", true, tun_file, false, "is CONFIG_TUN enabled in your kernel? `modprobe tun` failed with: "},
      {"tun path missing", "exit 0", false, (dir_ / "no-such").string(), false,
       "tun module loaded in kernel, but " + (dir_ / "no-such").string() + " does not exist"},
      {"nothing wrong found", "exit 0", false, tun_file, false, "'modprobe tun' successful"},
  };
  for (const auto& c : cases) {
    // Removing the args file before each case makes ran() and args() reflect only this case's
    // call.
    fs::remove(dir_ / "args");
    // This path is never created, so running it fails and produces no output.
    const std::string modprobe = c.missing_modprobe ? (dir_ / "absent").string() : fake_modprobe(c.modprobe_body);
    auto e = env(modprobe, c.tun_path);
    if (c.uname_fails) e.uname = [](struct utsname*) { return -1; };
    EXPECT_EQ(Diagnose("zenmar", created, e).text(), c.want) << c.name;
    // Whenever the script ran, it must have been given the single argument tun.
    if (!c.uname_fails && !c.missing_modprobe) {
      EXPECT_EQ(args(), "tun") << c.name;
    }
    // A failing uname must stop Diagnose before modprobe runs.
    if (c.uname_fails) {
      EXPECT_FALSE(ran()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zenmar::tun
