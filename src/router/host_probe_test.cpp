#include "router/host_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zenmar::router {
namespace {

TEST(BusyBoxVersion, Banners) {
  struct Case {
    const char* output;
    const char* want;  // "a.b.c" or the error text
  };
  std::vector<Case> cases = {
      {"BusyBox v1.36.1 (2023-07-27 17:12:24 UTC) multi-call binary.\n", "1.36.1"},
      {"BusyBox v1.32.1 () multi-call binary.", "1.32.1"},
      {"BusyBox v1.35.0.git (x)", "1.35.0"},
      {"ip utility, iproute2-6.1.0", "missing BusyBox banner"},
      {"BusyBox v1.36.1", "missing end delimiter"},
      {"BusyBox v1.36 (x)", "expected 3 version elements, got 2"},
      {"BusyBox vX.36.1 (x)", "parsing major: strconv.Atoi: parsing \"X\": invalid syntax"},
      {"BusyBox v1..1 (x)", "parsing minor: strconv.Atoi: parsing \"\": invalid syntax"},
      {"BusyBox v1.2.3a (x)", "parsing patch: strconv.Atoi: parsing \"3a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto v = parse_busybox_version(c.output);
    std::string got = v ? std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch)
                        : v.error().text();
    EXPECT_EQ(got, c.want) << c.output;
  }
}

class IpDir {
 public:
  IpDir() {
    char tmpl[] = "/tmp/zm-ip-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~IpDir() { std::filesystem::remove_all(path); }
  // A "busybox" script printing `banner` (exit status `rc`), and ip -> busybox.
  void busybox(const std::string& banner, int rc = 0) {
    std::string bb = path + "/busybox";
    std::ofstream(bb) << "#!/bin/sh\necho '" << banner << "'\nexit " << rc << "\n";
    ::chmod(bb.c_str(), 0755);
    ::unlink((path + "/ip").c_str());
    ASSERT_EQ(::symlink("busybox", (path + "/ip").c_str()), 0);
  }
  std::string path;
};

TEST(IpCommandProbe, BusyBoxVersionRule) {
  struct Case {
    const char* banner;
    bool want;
  };
  std::vector<Case> cases = {
      {"BusyBox v1.32.1 (2021-01-01) multi-call binary.", false},
      {"BusyBox v1.33.0 (2021-05-03) multi-call binary.", true},
      {"BusyBox v1.36.0 (2023-01-03) multi-call binary.", true},
      {"BusyBox v0.99.9 (1999) multi-call binary.", false},
      {"something else entirely", false},  // unparseable: no fwmask, no error
  };
  for (const auto& c : cases) {
    IpDir d;
    d.busybox(c.banner);
    auto r = ip_cmd_supports_fwmask(d.path);
    ASSERT_TRUE(r) << c.banner << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.banner;
  }
}

TEST(IpCommandProbe, NonBusyBoxAndFailures) {
  IpDir d;
  auto r = ip_cmd_supports_fwmask(d.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lookpath: exec: \"ip\": executable file not found in $PATH");

  // A failing command is an error.
  d.busybox("BusyBox v1.36.0 (x) y", 3);
  r = ip_cmd_supports_fwmask(d.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 3");

  // A plain executable (iproute2) supports masks without being run.
  IpDir plain;
  std::ofstream(plain.path + "/ip") << "#!/bin/sh\nexit 9\n";
  ::chmod((plain.path + "/ip").c_str(), 0755);
  r = ip_cmd_supports_fwmask(plain.path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(HostProbe, DistributionMarkers) {
  IpDir root;
  EXPECT_FALSE(is_openwrt(root.path));
  EXPECT_FALSE(is_wsl(root.path));
  std::filesystem::create_directories(root.path + "/etc");
  std::ofstream(root.path + "/etc/openwrt_version") << "r1\n";
  std::filesystem::create_directories(root.path + "/mnt/wsl");
  EXPECT_TRUE(is_openwrt(root.path));
  EXPECT_TRUE(is_wsl(root.path));
}

}  // namespace
}  // namespace zenmar::router
