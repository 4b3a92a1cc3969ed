/*
 * Table tests for form encoding, URL joining and the masking of secrets in logged answers.
 */
#include "api/form.h"

#include <gtest/gtest.h>

#include "api/mask.h"

namespace zenmar::api {
namespace {

// The first case escapes "+" and "%" themselves (%2B, %25), so a "+" in the output can only stand
// for a space. "中" is three UTF-8 bytes, each escaped.
TEST(FormTest, EncodeFormSortsKeysAndEscapesLikeAQuery) {
  struct Case {
    std::map<std::string, std::string> values;
    std::string want;
  };
  const Case cases[] = {
      {{{"username", "a b@x.com"}, {"password", "p&ss=1+%"}}, "password=p%26ss%3D1%2B%25&username=a+b%40x.com"},
      {{{"peer_id", "0"}, {"name", "router-1.lan"}}, "name=router-1.lan&peer_id=0"},
      {{{"version", "0.1.40"}, {"os", "linux"}, {"arch", "mipsle"}}, "arch=mipsle&os=linux&version=0.1.40"},
      {{{"k", "~_.-"}, {"z", "中"}}, "k=~_.-&z=%E4%B8%AD"},
      {{{"empty", ""}}, "empty="},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeForm(c.values), c.want);
}

TEST(FormTest, JoinURLPutsExactlyOneSlash) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"https://h/api/peer", "code", "https://h/api/peer/code"},
      {"https://h/api/peer/", "/code", "https://h/api/peer/code"},
      {"https://h/api/peer", "/code", "https://h/api/peer/code"},
      {"https://h/api/peer/", "code", "https://h/api/peer/code"},
      {"https://h/api/peer//", "//check_update?a=b", "https://h/api/peer/check_update?a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURL(c.base, c.path), c.want) << c.base << " + " << c.path;
}

// Masking re-serialises with keys sorted. The top-level "code":0 survives because only text values
// are masked. A secret nested in an array is masked too, and a body that is not JSON is reduced to
// its byte count (9 here).
TEST(MaskTest, MasksTextValuesOfSecretKeysAtAnyDepth) {
  EXPECT_EQ(MaskJSON(R"({"code":0,"errno":0,"msg":"","data":{"code":"LOGIN-7","peers":[{"name":"a"}]}})",
                     {"code", "token"}),
            R"({"code":0,"data":{"code":"***","peers":[{"name":"a"}]},"errno":0,"msg":""})");
  EXPECT_EQ(MaskJSON(R"({"data":{"token":"T0K"},"list":[{"token":"x"}]})", {"code", "token"}),
            R"({"data":{"token":"***"},"list":[{"token":"***"}]})");
  // Not JSON: nothing of it may be logged.
  const auto hidden = MaskJSON("token=T0K", {"token"});
  EXPECT_EQ(hidden.find("T0K"), std::string::npos);
  EXPECT_EQ(hidden, "(9 bytes, not JSON, withheld)");
}

}  // namespace
}  // namespace zenmar::api
