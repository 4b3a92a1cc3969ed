/*
 * Table test of ParseDeviceID. Colon, hyphen and dotted notations give the same id, the first two
 * bytes never count, and an eight-byte address still reads bytes 2 to 5. Short, malformed and
 * empty texts give nullopt.
 */
#include "cmd/device_id.h"

#include <gtest/gtest.h>

namespace zenmar::cmd {
namespace {

TEST(ParseDeviceIDTest, Notations) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  // Worked case: "68-A3-00-00-01-02" has bytes 2 to 5 equal to 00 00 01 02, which is 0x102, or
  // 258.
  const Case cases[] = {
      {"68:a3:00:00:00:0b", 11},
      {"00:00:00:00:00:0b", 11},  // the prefix bytes are ignored
      {"68-A3-00-00-01-02", 258},
      {"68a3.0000.0102", 258},
      {"68:a3:ff:ff:ff:ff", 0xffffffffu},
      {"68:a3:00:00:00:0b:00:00", 11},  // 8 bytes: bytes 2..5 still
      {"68:a3:00:00:00", std::nullopt},
      {"68:a3:00:00:00:0g", std::nullopt},
      {"11", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDeviceID(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zenmar::cmd
