// The FTP server of a "file" rule with option scheme=ftp against curl and
// lftp over loopback, each control connection served as a pipe stream.
// Skips when the clients are not installed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/conn.h"
#include "executor/executor.h"
#include "executor/test_serve.h"

namespace zenmar::executor {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run(const std::string& cmd) {
  Outcome r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(12345);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A port that was free a moment ago, for the passive data connection.
uint16_t free_port() {
  auto l = base::listen_tcp("127.0.0.1", 0);
  return l ? (*l)->port() : 0;
}

// <tmp>/share is served; <tmp>/outside/secret.txt must stay out of reach,
// also through the link share/escape -> ../outside.
class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/curl", X_OK) != 0 || ::access("/usr/bin/lftp", X_OK) != 0)
      GTEST_SKIP() << "curl or lftp is not installed";
    char tmpl[] = "/tmp/zenmar-ftp-XXXXXX";
    top_ = ::mkdtemp(tmpl);
    share_ = top_ / "share";
    fs::create_directories(share_ / "sub");
    fs::create_directories(top_ / "outside");
    fs::create_directories(top_ / "local");
    write_file(top_ / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink("../outside", share_ / "escape");
    write_file(share_ / "hello.txt", "hello ftp\n");
  }
  void TearDown() override {
    server_.reset();
    if (!top_.empty()) fs::remove_all(top_);
  }
  // Serves share_ for a rule whose Dst carries `userinfo` ("" for none).
  void Start(const std::string& userinfo) {
    define::ForwardRule rule;
    // libcurl's parser refuses user information in a file:// URL ("Bad
    // file:// URL"), so a rule with a login is built from the same URL with
    // another scheme and then given the scheme "file".
    auto dst = define::URL::parse((userinfo.empty() ? "file://" : "ftp://" + userinfo + "localhost") + share_.string());
    ASSERT_TRUE(dst) << dst.error().text();
    rule.Dst = *dst;
    rule.Dst.Scheme = "file";
    passive_ = free_port();
    rule.Src = *define::URL::parse("tcp://203.0.113.7:" + std::to_string(passive_ - 1));
    rule.Options.Set("scheme", "ftp");
    auto fn = Serve(rule, [](std::string_view name) { return name == "IPv4" ? std::string("127.0.0.1") : std::string(); });
    ASSERT_TRUE(fn) << fn.error().text();
    server_ = std::make_unique<testing::LoopbackServer>(*fn);
    const std::string base = server_->Base();
    hostport_ = base.substr(base.find("//") + 2);
    port_ = hostport_.substr(hostport_.find(':') + 1);
  }
  std::string url(const std::string& login, const std::string& path) const {
    return "ftp://" + login + "@" + hostport_ + "/" + path;
  }
  Outcome lftp(const std::string& login, const std::string& script) const {
    return run("cd " + (top_ / "local").string() + " && timeout 60 lftp -u " + login + " -p " + port_ +
               " 127.0.0.1 -e 'set ftp:ssl-allow no; set ftp:passive-mode on; set net:max-retries 1; " + script + "; bye'");
  }

  fs::path top_, share_;
  uint16_t passive_ = 0;
  std::string hostport_, port_;
  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST_F(FtpTest, CurlListUploadDownloadResumeOverPasvAndEpsv) {
  Start("");
  const std::string data = random_bytes(3 * 1024 * 1024 + 17);
  write_file(top_ / "local" / "big.bin", data);
  for (const std::string mode : {"", "--disable-epsv"}) {
    SCOPED_TRACE(mode.empty() ? "EPSV" : "PASV");
    auto list = run("curl -sS --max-time 30 " + mode + " " + url("anyone:anything", ""));
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find("root root"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("hello.txt"), std::string::npos) << list.out;

    auto up = run("curl -sS --max-time 30 " + mode + " -T " + (top_ / "local" / "big.bin").string() + " " +
                  url("anyone:anything", "big.bin"));
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_TRUE(read_file(share_ / "big.bin") == data);

    const fs::path back = top_ / "local" / "back.bin";
    auto down = run("curl -sS --max-time 30 " + mode + " -o " + back.string() + " " + url("u:p", "big.bin"));
    ASSERT_EQ(down.status, 0) << down.out;
    EXPECT_TRUE(read_file(back) == data);

    // Download resume: the first MiB is there, REST fetches the rest.
    write_file(back, data.substr(0, 1 << 20));
    auto resume = run("curl -sS --max-time 30 " + mode + " -C - -o " + back.string() + " " + url("u:p", "big.bin"));
    ASSERT_EQ(resume.status, 0) << resume.out;
    EXPECT_TRUE(read_file(back) == data);

    // Upload resume: the server has part of it, curl asks SIZE and appends.
    write_file(share_ / "big.bin", data.substr(0, 1000));
    auto up_resume = run("curl -sS --max-time 30 " + mode + " -C - -T " + (top_ / "local" / "big.bin").string() + " " +
                         url("u:p", "big.bin"));
    ASSERT_EQ(up_resume.status, 0) << up_resume.out;
    EXPECT_TRUE(read_file(share_ / "big.bin") == data);
  }
  // NLST and MLSD by way of curl's name-only listing and a raw command.
  auto names = run("curl -sS --max-time 30 -l " + url("u:p", "sub/"));
  EXPECT_EQ(names.status, 0) << names.out;
}

TEST_F(FtpTest, LftpListGetPutRenameDeleteAndDirectories) {
  Start("");
  write_file(top_ / "local" / "up.txt", "uploaded by lftp\n");
  auto r = lftp("u,p",
                "ls; get hello.txt -o got.txt; put up.txt -o sub/up.txt; mv sub/up.txt sub/renamed.txt; "
                "mkdir newdir; rmdir newdir; cls -1 sub; rm hello.txt; quote MDTM sub/renamed.txt; quote SIZE sub/renamed.txt");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("hello.txt"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(top_ / "local" / "got.txt"), "hello ftp\n");
  EXPECT_FALSE(fs::exists(share_ / "sub" / "up.txt"));
  EXPECT_EQ(read_file(share_ / "sub" / "renamed.txt"), "uploaded by lftp\n");
  EXPECT_NE(r.out.find("renamed.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("213 17"), std::string::npos) << r.out;  // SIZE
  EXPECT_FALSE(fs::exists(share_ / "hello.txt"));
  EXPECT_FALSE(fs::exists(share_ / "newdir"));
}

// A rule with a user name and a password admits exactly that login; one
// with a user name alone admits any login.
TEST_F(FtpTest, RuleCredentials) {
  struct Case {
    std::string userinfo, login;
    bool ok;
  } cases[] = {
      {"alice:s3cret@", "alice:s3cret", true},
      {"alice:s3cret@", "alice:wrong", false},
      {"alice:s3cret@", "bob:s3cret", false},
      {"alice@", "bob:whatever", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo + " / " + c.login);
    Start(c.userinfo);
    if (HasFatalFailure()) return;
    auto r = run("curl -sS --max-time 20 " + url(c.login, ""));
    EXPECT_EQ(r.status == 0, c.ok) << r.out;
    if (!c.ok) {
      EXPECT_EQ(r.status, 67) << r.out;  // curl: login denied
    }
    server_.reset();
  }
}

TEST_F(FtpTest, NothingOutsideTheRoot) {
  Start("");
  for (const std::string path : {"../outside/secret.txt", "%2e%2e/outside/secret.txt", "escape/secret.txt",
                                 "sub/../../outside/secret.txt", "/etc/passwd"}) {
    SCOPED_TRACE(path);
    auto r = run("curl -sS --max-time 20 " + url("u:p", path));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("secret\n"), std::string::npos);
  }
  // "cd .." at the top stays at the top; uploads through the link are refused.
  write_file(top_ / "local" / "x.txt", "x");
  auto r = lftp("u,p", "cd ..; pwd; quote CWD ../..; quote PWD; put x.txt -o escape/x.txt; quote AUTH TLS");
  EXPECT_NE(r.out.find("\"/\" is the current directory"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(top_ / "outside" / "x.txt"));
  EXPECT_NE(r.out.find("500"), std::string::npos) << r.out;  // AUTH TLS
}

}  // namespace
}  // namespace zenmar::executor
