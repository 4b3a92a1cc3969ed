#include "executor/webdav.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <sstream>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/test_serve.h"
#include "executor/xml.h"
#include "base/task.h"

namespace zenmar::executor {
namespace {

namespace fs = std::filesystem;
using testing::Curl;
using testing::LoopbackServer;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// <tmp>/share is served under the prefix "/dav"; <tmp>/outside holds
// secret.txt, reachable from the share only through the link "escape".
class WebDAVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zenmar-davt-XXXXXX";
    top_ = ::mkdtemp(tmpl);
    share_ = top_ / "share";
    fs::create_directories(share_ / "sub");
    fs::create_directories(top_ / "outside");
    std::ofstream(top_ / "outside" / "secret.txt") << "secret\n";
    std::ofstream(share_ / "a.txt") << "alpha\n";
    fs::create_directory_symlink("../outside", share_ / "escape");
    auto h = WebDAV(share_.string(), "/dav");
    ASSERT_TRUE(h);
    server_ = std::make_unique<LoopbackServer>([h = *h](const Context& ctx, base::Conn& stream) {
      Listener l(stream);
      ServeHTTP(ctx, l, h, WebDAVStreamsBody);
    });
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(top_);
  }
  std::string U(const std::string& path) const { return "'" + server_->Base() + path + "'"; }

  fs::path top_, share_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(WebDAVTest, NothingOutsideTheRoot) {
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"--path-as-is " + U("/dav/../outside/secret.txt"), 400},
      {"--path-as-is " + U("/dav/%2e%2e/outside/secret.txt"), 400},
      {U("/dav/escape/secret.txt"), 404},
      {"-X PROPFIND -H 'Depth: 0' " + U("/dav/escape/"), 404},
      {"-X DELETE " + U("/dav/escape/secret.txt"), 404},
      {"-X MKCOL " + U("/dav/escape/newdir"), 409},
      {"-T /etc/hostname " + U("/dav/escape/put.txt"), 409},
      {"-X COPY -H 'Destination: /dav/../outside/copied.txt' " + U("/dav/a.txt"), 400},
      {"-X COPY -H 'Destination: /dav/escape/copied.txt' " + U("/dav/a.txt"), 409},
      {"-X MOVE -H 'Destination: /elsewhere/a.txt' " + U("/dav/a.txt"), 502},
      {"-X LOCK --data-binary '<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
       "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>' " + U("/dav/escape/lock.txt"), 409},
      {U("/other/a.txt"), 404},  // the prefix rule
      {"--request-target '/dav/a.txt#frag' " + U("/"), 400},  // curl itself never sends a fragment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = Curl(c.args);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(slurp(top_ / "outside" / "secret.txt"), "secret\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(top_ / "outside"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(share_ / "a.txt"));
  // A listing of the share leaves out the link that leads out.
  auto r = Curl("-X PROPFIND -H 'Depth: 1' " + U("/dav/"));
  EXPECT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<D:href>/dav/a.txt</D:href>"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("escape"), std::string::npos) << r.body;
}

// Dead properties: namespaced values come back meaning the same, and a
// PROPPATCH that touches a DAV: property changes nothing at all.
TEST_F(WebDAVTest, PropertiesAllOrNothing) {
  auto set = Curl("-X PROPPATCH --data-binary '<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
                  "<D:set><D:prop><Z:color><Z:v xmlns:Z=\"urn:inner\">red &amp; blue</Z:v></Z:color></D:prop></D:set>"
                  "</D:propertyupdate>' " + U("/dav/a.txt"));
  ASSERT_EQ(set.status, 207) << set.raw;
  EXPECT_NE(set.body.find("HTTP/1.1 200 OK"), std::string::npos) << set.body;
  auto mixed = Curl("-X PROPPATCH --data-binary '<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:remove><D:prop>"
                    "<Z:color/><D:getetag/></D:prop></D:remove></D:propertyupdate>' " + U("/dav/a.txt"));
  ASSERT_EQ(mixed.status, 207);
  EXPECT_NE(mixed.body.find("HTTP/1.1 403 Forbidden"), std::string::npos) << mixed.body;
  EXPECT_NE(mixed.body.find("HTTP/1.1 424 Failed Dependency"), std::string::npos) << mixed.body;
  auto get = Curl("-X PROPFIND -H 'Depth: 0' --data-binary '<D:propfind xmlns:D=\"DAV:\"><D:prop><color xmlns=\"urn:z\"/>"
                  "</D:prop></D:propfind>' " + U("/dav/a.txt"));
  ASSERT_EQ(get.status, 207);
  auto doc = xml::Parse(get.body);
  ASSERT_TRUE(doc) << get.body;
  auto* prop = doc->child("DAV:", "response")->child("DAV:", "propstat")->child("DAV:", "prop");
  ASSERT_TRUE(prop);
  auto* color = prop->child("urn:z", "color");
  ASSERT_TRUE(color) << get.body;
  auto* v = color->child("urn:inner", "v");
  ASSERT_TRUE(v) << get.body;
  EXPECT_EQ(v->inner_text(), "red & blue");
  // Properties follow a MOVE.
  ASSERT_EQ(Curl("-X MOVE -H 'Destination: /dav/sub/b.txt' " + U("/dav/a.txt")).status, 201);
  auto moved = Curl("-X PROPFIND -H 'Depth: 0' " + U("/dav/sub/b.txt"));
  EXPECT_NE(moved.body.find("red &amp; blue"), std::string::npos) << moved.body;
}

// The dead-property table is bounded: a PROPPATCH that would take it past
// kMaxPropBytes records nothing and answers 507 for every property; room
// made by deleting a resource is usable again.
TEST_F(WebDAVTest, DeadPropertiesAreBounded) {
  const std::size_t value = 1 << 20;
  const fs::path body = top_ / "big-proppatch.xml";
  {
    std::ofstream f(body, std::ios::binary);
    f << "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:big>" << std::string(value, 'x')
      << "</Z:big></D:prop></D:set></D:propertyupdate>";
  }
  const std::size_t fit = kMaxPropBytes / value;  // the sizes of paths and names tip the last one over
  std::vector<std::string> made;
  int ok = 0, full = 0;
  for (std::size_t i = 0; i <= fit; ++i) {
    const std::string name = "/dav/big" + std::to_string(i) + ".txt";
    ASSERT_EQ(Curl("-X PUT --data-binary x " + U(name)).status, 201);
    made.push_back(name);
    auto r = Curl("-X PROPPATCH --data-binary @" + body.string() + " " + U(name));
    ASSERT_EQ(r.status, 207) << r.raw;
    if (r.body.find("HTTP/1.1 200 OK") != std::string::npos) ++ok;
    if (r.body.find("HTTP/1.1 507 Insufficient Storage") != std::string::npos) ++full;
  }
  EXPECT_EQ(ok, static_cast<int>(fit) - 1);
  EXPECT_EQ(full, 2);
  // The refused one kept nothing.
  auto none = Curl("-X PROPFIND -H 'Depth: 0' " + U(made.back()));
  EXPECT_EQ(none.body.find("xxxx"), std::string::npos);
  // Deleting a resource drops its properties: one fits again.
  ASSERT_EQ(Curl("-X DELETE " + U(made.front())).status, 204);
  auto again = Curl("-X PROPPATCH --data-binary @" + body.string() + " " + U(made.back()));
  EXPECT_NE(again.body.find("HTTP/1.1 200 OK"), std::string::npos) << again.body;
  // The table is process-wide: leave it empty for the other tests.
  for (std::size_t i = 1; i < made.size(); ++i) EXPECT_EQ(Curl("-X DELETE " + U(made[i])).status, 204);
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

std::vector<std::string> uploads_left(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().rfind(".zenmar-upload-", 0) == 0) out.push_back(e.path().string());
  return out;
}

long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A PUT far beyond what is kept in memory: streamed to disk, whole, with
// the server's peak memory growing by much less than the body.
TEST_F(WebDAVTest, LargePutIsStreamedToDisk) {
  const fs::path src = top_ / "big.src";
  {
    std::ofstream f(src, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
    for (int i = 0; i < 64; ++i) {
      for (auto& v : chunk) v = rng();
      f.write(reinterpret_cast<const char*>(chunk.data()), chunk.size() * sizeof(uint64_t));
    }
  }
  const long before = peak_rss_kib();
  auto put = Curl("--max-time 60 -T '" + src.string() + "' " + U("/dav/big.bin"));
  EXPECT_EQ(put.status, 201) << put.raw;
  server_->Drain();
  const long grown_mib = (peak_rss_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 16) << "peak memory grew by " << grown_mib << " MiB for a 64 MiB body";
  ASSERT_EQ(fs::file_size(share_ / "big.bin"), 64u << 20);
  EXPECT_TRUE(same_content(src, share_ / "big.bin"));
  EXPECT_EQ(fs::status(share_ / "big.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Replacing it keeps the file's permission bits.
  fs::permissions(share_ / "big.bin", fs::perms::owner_read | fs::perms::owner_write);
  auto again = Curl("-T /etc/hostname " + U("/dav/big.bin"));
  EXPECT_EQ(again.status, 204) << again.raw;
  EXPECT_TRUE(same_content("/etc/hostname", share_ / "big.bin"));
  EXPECT_EQ(fs::status(share_ / "big.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(uploads_left(share_).empty());
}

// An upload that breaks off leaves the old content in place and no
// partial file anywhere; the next request is served as usual.
TEST_F(WebDAVTest, BrokenPutLeavesNoHalfFile) {
  const std::string base = server_->Base();
  const auto colon = base.rfind(':');
  auto conn = base::dial_tcp(Context::background(), "127.0.0.1",
                             static_cast<uint16_t>(std::stoi(base.substr(colon + 1))), std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  std::string head = "PUT /dav/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
  ASSERT_TRUE((*conn)->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size())));
  std::vector<uint8_t> part(100 * 1024, 'z');
  ASSERT_TRUE((*conn)->write(part));
  (void)(*conn)->close();
  server_->Drain();
  EXPECT_EQ(slurp(share_ / "a.txt"), "alpha\n");
  EXPECT_TRUE(uploads_left(share_).empty());
  // A new file broken off does not appear at all.
  conn = base::dial_tcp(Context::background(), "127.0.0.1",
                        static_cast<uint16_t>(std::stoi(base.substr(colon + 1))), std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  head = "PUT /dav/new.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n";
  ASSERT_TRUE((*conn)->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size())));
  ASSERT_TRUE((*conn)->write(std::span<const uint8_t>(part.data(), 1000)));
  (void)(*conn)->close();
  server_->Drain();
  EXPECT_FALSE(fs::exists(share_ / "new.bin"));
  EXPECT_TRUE(uploads_left(share_).empty());
  EXPECT_EQ(Curl(U("/dav/a.txt")).body, "alpha\n");
  // A refused PUT (into a missing collection) is answered and its unread
  // body skipped: the request behind it on the same stream is served.
  conn = base::dial_tcp(Context::background(), "127.0.0.1",
                        static_cast<uint16_t>(std::stoi(base.substr(colon + 1))), std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  head = "PUT /dav/missing/x.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
         "GET /dav/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*conn)->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size())));
  (*conn)->set_read_deadline(base::Conn::time_point(Context::Clock::now() + std::chrono::seconds(10)));
  std::string answers;
  uint8_t buf[4096];
  while (auto n = (*conn)->read(buf)) answers.append(reinterpret_cast<char*>(buf), *n);
  EXPECT_EQ(answers.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answers;
  EXPECT_EQ(answers.substr(answers.size() - 6), "alpha\n") << answers;
  EXPECT_FALSE(fs::exists(share_ / "missing"));
}

// Bodies the handler takes whole are bounded: past 16 MiB (declared, or
// counted as chunks arrive) the answer is 413 and the stream ends.
TEST_F(WebDAVTest, WholeBodiesAreBounded) {
  const std::string base = server_->Base();
  const auto port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"PROPPATCH /dav/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n<x/>",
       "HTTP/1.1 413 Payload Too Large"},
      {"PROPPATCH /dav/a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n<x/>",
       "HTTP/1.1 413 Payload Too Large"},
      // Within the limit the handler sees it (and finds it is no propertyupdate).
      {"PROPPATCH /dav/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\n<x/>",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto conn = base::dial_tcp(Context::background(), "127.0.0.1", port, std::chrono::seconds(5));
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.request.data()), c.request.size())));
    (*conn)->set_read_deadline(base::Conn::time_point(Context::Clock::now() + std::chrono::seconds(10)));
    std::string answer;
    uint8_t buf[4096];
    while (auto n = (*conn)->read(buf)) answer.append(reinterpret_cast<char*>(buf), *n);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
  }
}

// The lock table is bounded: past kMaxLocks live locks a LOCK answers 503;
// expired locks make room again. Timeouts are granted up to an hour.
TEST_F(WebDAVTest, LockTableIsBounded) {
  const std::string base = server_->Base();
  const auto port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  const std::string body =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  auto lock_request = [&](const std::string& timeout, bool last) {
    return "LOCK /dav/a.txt HTTP/1.1\r\nHost: x\r\nDepth: 0\r\nTimeout: " + timeout +
           "\r\nContent-Length: " + std::to_string(body.size()) + (last ? "\r\nConnection: close" : "") +
           "\r\n\r\n" + body;
  };
  // The answers to pipelined requests, and a count of their status codes.
  auto run = [&](const std::string& requests, std::string* text = nullptr) {
    auto conn = base::dial_tcp(Context::background(), "127.0.0.1", port, std::chrono::seconds(5));
    EXPECT_TRUE(conn);
    if (!conn) return std::map<std::string, int>{};
    std::shared_ptr<base::Conn> c(std::move(*conn));
    auto writer = base::go([c, &requests] {
      (void)c->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(requests.data()), requests.size()));
    });
    c->set_read_deadline(base::Conn::time_point(Context::Clock::now() + std::chrono::seconds(60)));
    std::string answers;
    std::vector<uint8_t> buf(1 << 16);
    while (auto n = c->read(buf)) answers.append(reinterpret_cast<char*>(buf.data()), *n);
    writer.join();
    std::map<std::string, int> count;
    for (std::size_t p = answers.find("HTTP/1.1 "); p != std::string::npos; p = answers.find("HTTP/1.1 ", p + 1))
      ++count[answers.substr(p + 9, 3)];
    if (text) *text = std::move(answers);
    return count;
  };
  // Long-lived locks fill the table but one, which expires in a second.
  std::string many, answers;
  for (std::size_t i = 0; i + 1 < kMaxLocks; ++i) many += lock_request("Second-600", false);
  many += lock_request("Second-1", true);
  auto counts = run(many, &answers);
  EXPECT_EQ(counts["200"], static_cast<int>(kMaxLocks));
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_EQ(run(lock_request("Infinite", true)), (std::map<std::string, int>{{"503", 1}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto one = Curl("-X LOCK -H 'Timeout: Infinite' -H 'Depth: 0' --data-binary '" + body + "' " + U("/dav/a.txt"));
  EXPECT_EQ(one.status, 200) << one.raw;
  EXPECT_NE(one.body.find("<D:timeout>Second-3600</D:timeout>"), std::string::npos) << one.body;
  EXPECT_EQ(run(lock_request("Second-5", true)), (std::map<std::string, int>{{"503", 1}}));
  // The table is the process's: leave it empty.
  std::string unlocks;
  auto add_unlock = [&](const std::string& token) {
    unlocks += "UNLOCK /dav/a.txt HTTP/1.1\r\nHost: x\r\nLock-Token: " + token + "\r\n\r\n";
  };
  add_unlock(one.header("Lock-Token"));
  for (std::size_t p = answers.find("Lock-Token: "); p != std::string::npos; p = answers.find("Lock-Token: ", p + 1))
    add_unlock(answers.substr(p + 12, answers.find("\r\n", p) - p - 12));
  unlocks += "OPTIONS /dav/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto unlocked = run(unlocks);
  // The 4095 long locks and the newest one; the expired one is gone already.
  EXPECT_EQ(unlocked["204"], static_cast<int>(kMaxLocks));
  EXPECT_EQ(unlocked["409"], 1);
}

TEST(Xml, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"<?xml version=\"1.0\"?><a:x xmlns:a=\"urn:a\"><b/></a:x>", true},
      {"<x><![CDATA[<not markup>]]><!-- c --></x>", true},
      {"<x>&#x10000;&lt;&#65;</x>", true},
      {"<x>", false},
      {"<x></y>", false},
      {"<p:x/>", false},                                   // unbound prefix
      {"<x xmlns:p=\"\"/>", false},                        // prefix bound to ""
      {"<!DOCTYPE x [<!ENTITY e \"e\">]><x>&e;</x>", false},  // no DTDs, no entities
      {"<x>&bogus;</x>", false},
      {"<x a=\"1\" a=\"2\"/>", false},
      {"<x/><y/>", false},
      {std::string(100, '<') , false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xml::Parse(c.text).has_value(), c.ok);
  }
  auto deep = xml::Parse([] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "<x>";
    for (int i = 0; i < 70; ++i) s += "</x>";
    return s;
  }());
  EXPECT_FALSE(deep) << "nesting beyond the limit";

  auto doc = xml::Parse("<r xmlns=\"urn:d\" xmlns:q=\"urn:q\"><q:a q:at=\"1\" plain=\"2\">t<b/></q:a></r>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->name, (xml::Name{"urn:d", "r"}));
  // The inner XML stands on its own: parsed again inside a neutral
  // element it names the same things.
  auto again = xml::Parse("<w>" + xml::InnerXML(*doc) + "</w>");
  ASSERT_TRUE(again) << xml::InnerXML(*doc);
  auto* a = again->child("urn:q", "a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->attrs.size(), 2u);
  EXPECT_EQ(a->attrs[0].first, (xml::Name{"urn:q", "at"}));
  EXPECT_EQ(a->attrs[1].first, (xml::Name{"", "plain"}));
  EXPECT_TRUE(a->child("urn:d", "b"));
  EXPECT_EQ(a->inner_text(), "t");
}

}  // namespace
}  // namespace zenmar::executor
