#include "tunnel/mask.h"

#include <gtest/gtest.h>

namespace zenmar::tunnel {
namespace {

TEST(MaskURLPasswords, HidesEveryPasswordAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"close", "close"},
      {R"({"dst":"tcp://127.0.0.1:22"})", R"({"dst":"tcp://127.0.0.1:22"})"},
      {R"({"dst":"file://alice:s3cret@/srv/share"})", R"({"dst":"file://alice:xxxxx@/srv/share"})"},
      {"ftp://bob:p@ss:w0rd@host:21/x", "ftp://bob:xxxxx@host:21/x"},
      {"ftp://bob@host/x", "ftp://bob@host/x"},  // no password
      {"http://host/a?u=http://x:y@z", "http://host/a?u=http://x:xxxxx@z"},
      {R"({"src":"tcp://a:b@h","dst":"webdav://c:d@h2/p"})", R"({"src":"tcp://a:xxxxx@h","dst":"webdav://c:xxxxx@h2/p"})"},
      {"trailing ://", "trailing ://"},
      {"x://u:", "x://u:"},  // no '@': not a user part
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLPasswords(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zenmar::tunnel
