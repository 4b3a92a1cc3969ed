// The upgrade fuzzer's seeds (and any crash saved next to them) run with
// the unit tests: a regression shows up without a fuzzing run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzSeeds, UpgradeResponse) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZENMAR_UPGRADE_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path();
    ++n;
  }
  EXPECT_GE(n, 5);
}
