#include "executor/webdav.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/test_serve.h"
#include "executor/xml.h"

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
      ServeHTTP(ctx, l, h);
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
