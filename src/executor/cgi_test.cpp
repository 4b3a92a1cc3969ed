/*
 * Exercises the CGI host end to end with curl against a loopback server, using shell scripts
 * written to a fresh temporary directory per test. The tests check the environment and body a
 * script sees, how status, Location and malformed answers map to HTTP codes, and that hanging,
 * flooding or leftover processes are killed and reaped. The last test runs many parallel requests
 * per scheme and verifies that thread, descriptor and child-process counts return to their
 * baseline.
 */
#include "executor/cgi.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/listener.h"
#include "executor/test_serve.h"

namespace zenmar::executor {
namespace {

namespace fs = std::filesystem;
using testing::Curl;
using testing::LoopbackServer;

// Each test gets its own directory from SetUp, removed with everything in it by TearDown.
class CgiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in tmpl in place; the result is copied into dir_ before tmpl goes
    // out of scope.
    char tmpl[] = "/tmp/zenmar-cgi-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes body after a /bin/sh shebang and sets mode 0700 so the host can execute the file
  // directly.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // Wraps CGIHost in a loopback server where each stream is served by ServeHTTP. EXPECT_TRUE
  // rather than ASSERT, since a helper returning a value cannot use ASSERT.
  std::unique_ptr<LoopbackServer> Host(const std::string& program, CgiOptions opts = {}) {
    auto h = CGIHost(program, opts);
    EXPECT_TRUE(h);
    return std::make_unique<LoopbackServer>([h = *h](const Context& ctx, base::Conn& stream) {
      Listener l(stream);
      ServeHTTP(ctx, l, h);
    });
  }
  fs::path dir_;
};

// Through Serve("cgi://..."): the environment a script sees, its input,
// and none of the agent's own environment.
TEST_F(CgiTest, EnvironmentAndBody) {
  ::setenv("ZENMAR_AGENT_ONLY", "must-not-leak", 1);
  // The script prints a header block, then its sorted environment, a "---" separator and its
  // stdin, so the body shows both what it received and what it was given.
  const std::string prog = Script("env.cgi",
                                  "printf 'Content-Type: text/plain\\r\\nX-Script: yes\\r\\n\\r\\n'\n"
                                  "env | sort\necho ---\ncat\n");
  define::ForwardRule rule;
  // "cgi:///path" would do as well, but libcurl's parser reads the first
  // path element of a non-file URL with an empty authority as the host.
  rule.Dst = *define::URL::parse("cgi://localhost" + prog);
  auto fn = Serve(rule, {});
  ASSERT_TRUE(fn) << fn.error().text() << " path " << rule.Dst.Path << " host " << rule.Dst.Host;
  LoopbackServer server(*fn);
  // The Proxy header must not become HTTP_PROXY. The agent-only variable is removed only after the
  // request, so it was set while the script ran.
  auto r = Curl("-H 'X-Custom: v1' -H 'Proxy: http://evil/' -H 'Content-Type: text/plain' --data-binary 'the body' '" +
                server.Base() + "/some/path?a=1&b=2'");
  ::unsetenv("ZENMAR_AGENT_ONLY");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("X-Script"), "yes");
  // The port is the text after the last ":" of the server's base URL.
  const std::string port = server.Base().substr(server.Base().rfind(':') + 1);
  for (const std::string& want : std::vector<std::string>{"GATEWAY_INTERFACE=CGI/1.1\n", "REQUEST_METHOD=POST\n", "QUERY_STRING=a=1&b=2\n", "PATH_INFO=/some/path\n",
        "SERVER_PROTOCOL=HTTP/1.1\n", "SERVER_NAME=127.0.0.1\n", "CONTENT_LENGTH=8\n", "CONTENT_TYPE=text/plain\n",
        "HTTP_X_CUSTOM=v1\n", "SCRIPT_FILENAME=" + prog + "\n", "SERVER_PORT=" + port + "\n", "REMOTE_ADDR="}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want << " in\n" << r.body;
  }
  EXPECT_EQ(r.body.find("HTTP_PROXY"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("must-not-leak"), std::string::npos) << r.body;
  // cat's output follows the separator, so the body arrived on stdin byte for byte.
  EXPECT_NE(r.body.find("---\nthe body"), std::string::npos) << r.body;
}

TEST_F(CgiTest, StatusLocationAndBadAnswers) {
  // Each case gives a script, the expected status and optionally one header with its expected
  // value; an empty header name skips the header check.
  struct Case {
    std::string script;
    int status;
    std::string header, value;
  } cases[] = {
      {"printf 'Status: 404 Not Found\\nContent-Type: text/plain\\n\\nnothing here'", 404, "Content-Type", "text/plain"},
      {"printf 'Location: /elsewhere\\n\\n'", 302, "Location", "/elsewhere"},
      {"printf 'Status: 201 Created\\nContent-Length: 999\\n\\nab'", 201, "Content-Length", "2"},
      {"echo 'not a header'", 502, "", ""},
      {"printf 'Content-Type: text/plain\\n'", 502, "", ""},  // no blank line
      {"exit 0", 502, "", ""},                                 // no answer at all
      {"echo oops >&2; exit 1", 502, "", ""},
  };
  // i gives every script its own file name within the shared directory.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A fresh server per case, destroyed at the end of each iteration.
    auto server = Host(Script("s" + std::to_string(i++) + ".cgi", c.script + "\n"));
    auto r = Curl("'" + server->Base() + "/'");
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.header.empty()) {
      EXPECT_EQ(r.header(c.header), c.value) << r.raw;
    }
  }
}

// Running, not merely a zombie waiting for whoever inherited it.
bool alive(pid_t pid) {
  // The state letter sits two characters after the last ")" of /proc/<pid>/stat; rfind skips any
  // ")" inside the command name. A missing file counts as not alive, and "Z" marks a zombie.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Returns 0 when the file is missing or holds no number; callers assert a positive pid.
pid_t read_pid(const fs::path& p) {
  std::ifstream f(p);
  pid_t pid = 0;
  f >> pid;
  return pid;
}

// A script that never answers, and one that floods: the request ends with
// an error status, and neither the script nor what it started survives.
TEST_F(CgiTest, HangAndFloodLeaveNoProcess) {
  // Each script writes its own pid to "<script>.pid" and a background sleep's pid to
  // "<script>.child". hang never answers (504 after 800 ms); flood prints a header and then
  // endless output past 1 MiB (502); leftover answers properly but leaves a detached sleep (200).
  struct Case {
    std::string name, body;
    int status;
  } cases[] = {
      {"hang.cgi", "sleep 300 &\necho $! > \"$0.child\"\necho $$ > \"$0.pid\"\nsleep 300\n", 504},
      {"flood.cgi", "sleep 300 &\necho $! > \"$0.child\"\necho $$ > \"$0.pid\"\nprintf 'Content-Type: text/plain\\n\\n'\nyes\n", 502},
      {"leftover.cgi",
       "sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > \"$0.child\"\necho $$ > \"$0.pid\"\nprintf 'Content-Type: text/plain\\n\\nok'\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = Script(c.name, c.body);
    // An 800 ms timeout and a 1 MiB output cap keep each case short.
    auto server = Host(prog, CgiOptions{std::chrono::milliseconds(800), 1 << 20});
    const auto start = std::chrono::steady_clock::now();
    auto r = Curl("'" + server->Base() + "/'");
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    // 5 s is well above the 800 ms timeout plus the exit grace period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The server is destroyed first, so every request it handled has fully finished before the
    // processes are inspected.
    server.reset();
    const pid_t pid = read_pid(prog + ".pid"), child = read_pid(prog + ".child");
    ASSERT_GT(pid, 0);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(alive(pid)) << "script " << pid;  // reaped by the host
    // SIGKILL reaches a grandchild asynchronously: give it a moment.
    for (int i = 0; i < 200 && alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(child)) << "its child " << child;
  }
}

}  // namespace
}  // namespace zenmar::executor

namespace zenmar::executor {
namespace {

// Counts entries not starting with "."; used on /proc/self/task for threads and /proc/self/fd for
// descriptors.
std::size_t count_dir(const char* dir) {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string()[0] != '.';
  return n;
}

// Processes whose parent is this test.
std::size_t count_children() {
  // Walks every /proc/<pid>/stat and counts processes whose parent pid equals this test's pid.
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  for (auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the last ")" and a space come the state and then the parent pid, read in that order.
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    n += ppid == me;
  }
  return n;
}

// 200 pipe requests per scheme, 20 at a time, served or failed: afterwards
// as many threads, descriptors and child processes as before.
TEST_F(CgiTest, TwoHundredRequestsLeaveNothingBehind) {
  const std::string prog = Script("ok.cgi", "printf 'Content-Type: text/plain\\n\\nok'\n");
  struct Case {
    define::ForwardRule rule;
    std::string url_suffix;
  };
  // Builds a rule from a destination URL, setting the "scheme" option only when one is given.
  auto rule = [](const std::string& dst, const std::string& option) {
    define::ForwardRule r;
    r.Dst = *define::URL::parse(dst);
    if (!option.empty()) r.Options.Set("scheme", option);
    return r;
  };
  std::ofstream(dir_ / "f.txt") << "file";
  // curl's "[1-200]" and "[1-100]" globs expand to 200 and 100 URLs. The FastCGI case targets port
  // 1, where nothing listens, so every request fails with 502.
  Case cases[] = {
      {rule("cgi://localhost" + prog, ""), "/x[1-200]"},
      {rule("file://" + dir_.string(), "webdav"), dir_.string() + "/f.txt?[1-100]"},
      {rule("file://" + dir_.string(), "webdav"), dir_.string() + "/missing[1-100]"},
      {rule("fastcgi://127.0.0.1:1" + dir_.string(), ""), "/a.php?[1-100]"},  // nothing listens: 502
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rule.Dst.Text + " " + c.rule.Options.Get("scheme"));
    auto fn = Serve(c.rule, {});
    ASSERT_TRUE(fn) << fn.error().text();
    LoopbackServer server(*fn);
    (void)Curl("'" + server.Base() + "/warm-up'");
    server.Drain();
    const auto threads = count_dir("/proc/self/task"), fds = count_dir("/proc/self/fd"), kids = count_children();
    // -Z runs up to 20 transfers at once. -w prints one status line per transfer, so at least 100
    // lines shows every URL of the smaller cases got an answer.
    auto r = Curl("-Z --parallel-max 20 -H 'Connection: close' -o /dev/null -w '%{http_code}\\n' '" + server.Base() +
                  c.url_suffix + "'");
    EXPECT_GE(std::count(r.raw.begin(), r.raw.end(), '\n'), 100) << r.raw.substr(0, 200);
    server.Drain();
    // After the final drain, threads, descriptors and child processes must match the baseline
    // exactly.
    EXPECT_EQ(count_dir("/proc/self/task"), threads);
    EXPECT_EQ(count_dir("/proc/self/fd"), fds);
    EXPECT_EQ(count_children(), kids);
  }
}

}  // namespace
}  // namespace zenmar::executor
