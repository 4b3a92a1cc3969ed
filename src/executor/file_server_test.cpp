#include "executor/file_server.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/test_serve.h"

namespace zenmar::executor {
namespace {

namespace fs = std::filesystem;
using testing::Curl;
using testing::LoopbackServer;

// Binary mode and a std::string argument keep embedded NUL bytes, which blob needs.
void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Counts only names that do not start with '.', which drops "." and "..". A directory that cannot
// be opened counts 0.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A scratch tree: <tmp>/outside/secret.txt next to <tmp>/share (served).
class FileServerTest : public ::testing::Test {
 protected:
  // outside/secret.txt is what no request may reach. link-out and secret-link point there,
  // inside-link is a relative link that resolves inside share, and fifo is neither a file nor a
  // directory. digits.txt holds 20 bytes for the range cases.
  void SetUp() override {
    char tmpl[] = "/tmp/zenmar-files-XXXXXX";
    top_ = ::mkdtemp(tmpl);
    share_ = top_ / "share";
    fs::create_directories(share_ / "sub");
    fs::create_directories(top_ / "outside");
    write_file(top_ / "outside" / "secret.txt", "TOP-SECRET");
    write_file(share_ / "hello.txt", "hello, world\n");
    write_file(share_ / "page.html", "<p>hi</p>");
    write_file(share_ / "blob", std::string("\x00\x01\x02\xff", 4));
    write_file(share_ / "notes", "plain words\n");
    write_file(share_ / "sub" / "a<b>.txt", "x");
    write_file(share_ / "digits.txt", "0123456789abcdefghij");
    fs::create_symlink(top_ / "outside", share_ / "link-out");
    fs::create_symlink(top_ / "outside" / "secret.txt", share_ / "secret-link");
    fs::create_symlink("hello.txt", share_ / "inside-link");
    ::mkfifo((share_ / "fifo").c_str(), 0600);
  }
  // remove_all deletes the links themselves, not what they point to.
  void TearDown() override { fs::remove_all(top_); }

  // The rule the relay node sends: file://<path>; the path is also the
  // prefix of every request path.
  ServeFunc serve_for(const std::string& dst) {
    // The lookup passed to Serve returns "" for every name. A failed Serve records the failure and
    // returns an empty ServeFunc.
    define::ForwardRule rule;
    rule.Dst = *define::URL::parse(dst);
    auto fn = Serve(rule, [](std::string_view) { return std::string(); });
    EXPECT_TRUE(fn) << (fn ? "" : fn.error().text());
    return fn ? *fn : ServeFunc();
  }
  // Single quotes keep the shell from reading '?' or '&'. The share path goes right after Base()
  // because it is also the prefix.
  std::string url(LoopbackServer& s, const std::string& path) { return "'" + s.Base() + share_.string() + path + "'"; }

  fs::path top_, share_;
};

TEST_F(FileServerTest, FilesWithTypesLengthsAndHead) {
  LoopbackServer srv(serve_for("file://" + share_.string()));
  // blob and notes have no known extension, so their types come from the first bytes: blob's NUL
  // makes it binary.
  struct Case {
    std::string path, type, body;
  } cases[] = {
      {"/hello.txt", "text/plain; charset=utf-8", "hello, world\n"},
      {"/page.html", "text/html; charset=utf-8", "<p>hi</p>"},
      {"/blob", "application/octet-stream", std::string("\x00\x01\x02\xff", 4)},
      {"/notes", "text/plain; charset=utf-8", "plain words\n"},
      {"/inside-link", "text/plain; charset=utf-8", "hello, world\n"},  // a link that stays inside
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = Curl(url(srv, tc.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), tc.type);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(tc.body.size()));
    EXPECT_EQ(r.body, tc.body);
    EXPECT_FALSE(r.header("Last-Modified").empty());
    // -I sends HEAD, which gets the same Content-Length as GET and an empty body.
    auto h = Curl("-I " + url(srv, tc.path));
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Length"), std::to_string(tc.body.size()));
    EXPECT_EQ(h.body, "");
  }
  // -d makes curl send a POST.
  auto post = Curl("-d x " + url(srv, "/hello.txt"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

TEST_F(FileServerTest, PrefixRule) {
  LoopbackServer srv(serve_for("file://" + share_.string()));
  // A path without the share prefix never reaches the file system.
  auto outside = Curl("'" + srv.Base() + "/hello.txt'");
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, "404 page not found\n");
  EXPECT_EQ(Curl(url(srv, "/hello.txt")).body, "hello, world\n");
  // The prefix itself is the root directory.
  auto root = Curl(url(srv, "/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<a href=\"hello.txt\">hello.txt</a>"), std::string::npos) << root.body;
}

TEST_F(FileServerTest, DirectoryListingAndRedirect) {
  LoopbackServer srv(serve_for("file://" + share_.string()));
  auto r = Curl(url(srv, "/sub/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // Names are escaped for HTML and for the href.
  EXPECT_NE(r.body.find("<a href=\"a%3Cb%3E.txt\">a&lt;b&gt;.txt</a>"), std::string::npos) << r.body;
  auto top = Curl(url(srv, "/"));
  EXPECT_NE(top.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << top.body;
  // The redirect is relative to the last element and keeps the query.
  auto moved = Curl(url(srv, "/sub?x=1"));
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "sub/?x=1");
  // Each request opens its names anew, so an index.html written while the server runs replaces the
  // listing on the next request.
  write_file(share_ / "sub" / "index.html", "<h1>index</h1>");
  EXPECT_EQ(Curl(url(srv, "/sub/")).body, "<h1>index</h1>");
}

TEST_F(FileServerTest, Ranges) {
  LoopbackServer srv(serve_for("file://" + share_.string()));
  // Against the 20-byte digits.txt: "-3" gives bytes 17-19, "18-100" is clipped to 19, and "20-"
  // starts at the end, so it answers 416.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-9", 206, "0123456789", "bytes 0-9/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=0-1,5-6", 200, "0123456789abcdefghij", ""},  // several ranges: the whole file
      {"bytes=5-2", 200, "0123456789abcdefghij", ""},      // malformed: ignored
      {"items=0-1", 200, "0123456789abcdefghij", ""},      // unknown unit: ignored
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto r = Curl("-H 'Range: " + tc.range + "' " + url(srv, "/digits.txt"));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.header("Content-Range"), tc.content_range);
  }
  // If-Range with another date: the whole file.
  auto stale = Curl("-H 'Range: bytes=0-1' -H 'If-Range: Mon, 01 Jan 2001 00:00:00 GMT' " + url(srv, "/digits.txt"));
  // The If-Range date differs from Last-Modified, so the Range is dropped.
  EXPECT_EQ(stale.status, 200);
}

TEST_F(FileServerTest, IfModifiedSince) {
  LoopbackServer srv(serve_for("file://" + share_.string()));
  auto first = Curl(url(srv, "/hello.txt"));
  const std::string modified = first.header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Echoing Last-Modified gives equal seconds, which count as not modified.
  auto same = Curl("-H 'If-Modified-Since: " + modified + "' " + url(srv, "/hello.txt"));
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  auto older = Curl("-H 'If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT' " + url(srv, "/hello.txt"));
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, "hello, world\n");
  // curl's own conditional request (-z) with a date after the file's time.
  auto newer = Curl("-z 'Fri, 01 Jan 2100 00:00:00 GMT' " + url(srv, "/hello.txt"));
  EXPECT_EQ(newer.status, 304);
}

// Every attempt to leave the root is refused and shows nothing of it.
TEST_F(FileServerTest, EscapeAttemptsAreRefused) {
  // Every ".." form, encoded or using backslash escapes, gets 400 after decoding. "//" or "%2f"
  // before an absolute path stays under the root, where that path does not exist, so it gets 404.
  // The links lead outside and the fifo is not a regular file, so both get 404.
  LoopbackServer srv(serve_for("file://" + share_.string()));
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/../outside/secret.txt", 400},
      {"/%2e%2e/outside/secret.txt", 400},
      {"/%2E%2E/%2e%2e" + top_.string() + "/outside/secret.txt", 400},
      {"/..%2foutside%2fsecret.txt", 400},
      {"/sub/..%5c..%5coutside/secret.txt", 400},
      {"/sub/../../outside/secret.txt", 400},
      {"/%00", 400},
      {"//" + (top_ / "outside" / "secret.txt").string(), 404},
      {"/%2f" + (top_ / "outside" / "secret.txt").string().substr(1), 404},
      {"/link-out/secret.txt", 404},
      {"/link-out/", 404},
      {"/secret-link", 404},
      {"/fifo", 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    // --path-as-is stops curl from collapsing ".." elements before sending.
    auto r = Curl("--path-as-is " + url(srv, tc.path));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos);
    // Also checks that no listing of the outside directory shows through.
    EXPECT_EQ(r.body.find("secret.txt"), std::string::npos);
  }
  // A root given with ".." elements is cleaned before use; the escape
  // checks then hold against the cleaned root.
  LoopbackServer dotted(serve_for("file://" + (share_ / "sub" / "..").string()));
  // The ".." after the dotted prefix is still refused with 400.
  auto r = Curl("--path-as-is '" + dotted.Base() + (share_ / "sub" / "..").string() + "/../outside/secret.txt'");
  EXPECT_EQ(r.status, 400);
}

TEST_F(FileServerTest, LargeFileAndKeepAlive) {
  // 4 MiB of patterned bytes, many times one 64 KiB chunk, so the body takes many reads.
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  write_file(share_ / "big.bin", big);
  LoopbackServer srv(serve_for("file://" + share_.string()));
  auto r = Curl(url(srv, "/big.bin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
  // Two requests on one stream: the one-stream server answers both.
  auto two = Curl("-o /dev/null -o /dev/null -w '[%{num_connects} %{http_code}]' " + url(srv, "/hello.txt") + " " +
                  url(srv, "/digits.txt"));
  // num_connects is 1 and then 0, so the second request reused the first connection.
  EXPECT_EQ(two.raw, "[1 200][0 200]");
}

// Each serve function returns once its stream ended: after a batch of
// requests (some refused) no thread and no descriptor is left.
TEST_F(FileServerTest, NothingLeftBehind) {
  LoopbackServer srv(serve_for("file://" + share_.string()));
  (void)Curl(url(srv, "/hello.txt"));
  // The baseline is taken after Drain, once the first request's stream has ended.
  srv.Drain();
  const auto threads = count_entries("/proc/self/task");
  const auto fds = count_entries("/proc/self/fd");
  // The requests cycle through 200, 404 for a missing name, and 400 for "..".
  for (int i = 0; i < 30; ++i) {
    (void)Curl(url(srv, i % 3 == 0 ? "/hello.txt" : i % 3 == 1 ? "/missing" : "/../x") + " --path-as-is");
  }
  srv.Drain();
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

TEST(HTTPDate, FormsParseToTheSameSecond) {
  // The same instant in all three forms, including RFC 850's two-digit year and asctime's
  // space-padded day.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, 784111777) << text;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace zenmar::executor
