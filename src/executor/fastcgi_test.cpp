// The FastCGI gateway against a FastCGI application of our own that echoes
// what it receives (the Filter role's parameters and data exactly), and
// against Debian's php-cgi (skipped when it is not installed).
#include "executor/fastcgi.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/conn.h"
#include "executor/executor.h"
#include "executor/listener.h"
#include "executor/test_serve.h"

#ifndef FCGI_ECHO_APP
#error "FCGI_ECHO_APP must name fcgi_echo.py"
#endif

namespace zenmar::executor {
namespace {

namespace fs = std::filesystem;
using testing::Curl;
using testing::LoopbackServer;

// A child process in its own process group, killed with the group.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  std::string first_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

uint16_t free_port() {
  auto l = base::listen_tcp("127.0.0.1", 0);
  return l ? (*l)->port() : 0;
}

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (base::dial_tcp(Context::background(), "127.0.0.1", port, std::chrono::milliseconds(200))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class FastCGITest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zenmar-fcgi-XXXXXX";
    top_ = ::mkdtemp(tmpl);
    dir_ = top_ / "www";
    fs::create_directories(dir_ / "app");
    fs::create_directories(top_ / "outside");
    std::ofstream(dir_ / "app" / "info.php") << "<?php header('X-Info: yes'); echo 'path_info=', $_SERVER['PATH_INFO'] ?? '', ' q=', $_GET['q'] ?? '', ' body=', file_get_contents('php://input');\n";
    std::ofstream(dir_ / "app" / "index.php") << "<?php echo 'index ok ', $_SERVER['SCRIPT_NAME'];\n";
    std::ofstream(top_ / "outside" / "x.php") << "<?php echo 'outside';\n";
  }
  void TearDown() override { fs::remove_all(top_); }

  std::unique_ptr<LoopbackServer> Through(const std::string& app) {
    define::ForwardRule rule;
    auto dst = define::URL::parse("fastcgi://" + app + dir_.string());
    EXPECT_TRUE(dst);
    rule.Dst = *dst;
    auto fn = Serve(rule, {});
    EXPECT_TRUE(fn);
    return std::make_unique<LoopbackServer>(*fn);
  }

  fs::path top_, dir_;
};

TEST_F(FastCGITest, EchoSeesTheFilterParametersAndData) {
  Child app({"/usr/bin/python3", FCGI_ECHO_APP});
  const std::string port = app.first_line();
  ASSERT_FALSE(port.empty());
  auto server = Through("127.0.0.1:" + port);
  struct stat info{}, index{};
  ::stat((dir_ / "app" / "info.php").c_str(), &info);
  ::stat((dir_ / "app" / "index.php").c_str(), &index);
  const std::string info_text = "<?php header('X-Info: yes'); echo 'path_info=', $_SERVER['PATH_INFO'] ?? '', ' q=', $_GET['q'] ?? '', ' body=', file_get_contents('php://input');\n";
  struct Case {
    std::string path, script, path_info, data;
    const struct stat* st;
  } cases[] = {
      {"/app/info.php/extra/path?q=1", "/app/info.php", "/extra/path", info_text, &info},
      {"/app/info.php", "/app/info.php", "", info_text, &info},
      {"/app/", "/app/", "", "<?php echo 'index ok ', $_SERVER['SCRIPT_NAME'];\n", &index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Curl("-H 'X-Test: t1' -H 'Proxy: http://evil/' --data-binary 'posted' '" + server->Base() + c.path + "'");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("X-Echo"), "1");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j["role"], 3);
    const auto& p = j["params"];
    const std::string path = c.path.substr(0, c.path.find('?'));
    EXPECT_EQ(p["SCRIPT_NAME"], c.script);
    EXPECT_EQ(p["PATH_INFO"], c.path_info);
    EXPECT_EQ(p["DOCUMENT_URI"], path);
    EXPECT_EQ(p["FCGI_DATA_LENGTH"], std::to_string(c.data.size()));
    EXPECT_EQ(p["FCGI_DATA_LAST_MOD"], std::to_string(c.st->st_mtim.tv_sec));
    EXPECT_EQ(p["GATEWAY_INTERFACE"], "CGI/1.1");
    EXPECT_EQ(p["REQUEST_METHOD"], "POST");
    EXPECT_EQ(p["QUERY_STRING"], c.path.find('?') == std::string::npos ? "" : c.path.substr(c.path.find('?') + 1));
    EXPECT_EQ(p["SERVER_NAME"], "127.0.0.1");
    EXPECT_EQ(p["HTTP_X_TEST"], "t1");
    EXPECT_TRUE(p.contains("REMOTE_ADDR"));
    EXPECT_FALSE(p.contains("HTTP_PROXY"));
    EXPECT_EQ(j["stdin"], "posted");
    EXPECT_EQ(j["data"], c.data);
  }
  // No data file, or one outside the directory: the request fails.
  for (const std::string path : {"/app/missing.php", "/app/../../outside/x.php", "/app/%2e%2e/%2e%2e/outside/x.php"}) {
    SCOPED_TRACE(path);
    auto r = Curl("--path-as-is '" + server->Base() + path + "'");
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(r.body, "failed to process request");
  }
}

TEST_F(FastCGITest, UnreachableAndSilentApplications) {
  auto unreachable = Through("127.0.0.1:" + std::to_string(free_port()));
  auto r = Curl("'" + unreachable->Base() + "/app/info.php'");
  EXPECT_EQ(r.status, 502) << r.raw;
  EXPECT_EQ(r.body, "failed to connect to FastCGI application");

  Child silent({"/usr/bin/python3", FCGI_ECHO_APP, "silent"});
  const std::string port = silent.first_line();
  ASSERT_FALSE(port.empty());
  Handler h = FastCGIGateway("127.0.0.1:" + port, dir_.string(), std::chrono::milliseconds(500));
  LoopbackServer server([h](const Context& ctx, base::Conn& stream) {
    Listener l(stream);
    ServeHTTP(ctx, l, h);
  });
  const auto start = std::chrono::steady_clock::now();
  r = Curl("'" + server.Base() + "/app/info.php'");
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FastCGITest, PhpCgi) {
  if (::access("/usr/bin/php-cgi", X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
  const uint16_t port = free_port();
  Child php({"/usr/bin/php-cgi", "-b", "127.0.0.1:" + std::to_string(port)}, {"PHP_FCGI_CHILDREN=2"});
  ASSERT_TRUE(wait_listening(port));
  auto server = Through("127.0.0.1:" + std::to_string(port));

  auto r = Curl("'" + server->Base() + "/app/'");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "index ok /app/") << r.raw;

  r = Curl("--data-binary 'hello' '" + server->Base() + "/app/info.php/extra/path?q=42'");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("X-Info"), "yes") << r.raw;
  EXPECT_EQ(r.body, "path_info=/extra/path q=42 body=hello") << r.raw;

  r = Curl("'" + server->Base() + "/app/missing.php'");
  EXPECT_EQ(r.status, 500) << r.raw;
}

}  // namespace
}  // namespace zenmar::executor
