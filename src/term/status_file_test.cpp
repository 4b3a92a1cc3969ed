/*
 * Tests WriteStatusFile in a fresh temporary directory: the written document parsed and compared
 * as JSON with the expected one, the file mode, no temporary left behind, a rewrite replacing the
 * content, a reader thread never seeing a partial file during 200 rewrites, and an error for a
 * missing directory.
 */
#include "term/status_file.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace zenmar::term {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// mkdtemp creates a uniquely named directory; the destructor removes it with its contents.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "status_file_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Members out of id order and with three rtt cases: Offline with 20ms becomes null, 1500us becomes
// 1.5, a missing one null; the quota of 10241 and balance of 10.5 are passed through as raw
// numbers.
ViewModel model() {
  ViewModel vm;
  vm.version = "0.1.40";
  vm.started = true;
  vm.account = "user@example.com";
  vm.balance = 10.5;
  vm.flow_quota = 10241;
  vm.device_id = 11;
  vm.device_name = "路由器";
  vm.subnet = SubnetView{"office", "10.20.0.0/16"};
  vm.ipv4 = "10.20.0.11";
  vm.ipv6 = "fd00::b";
  vm.public_key = std::string(64, 'a');
  vm.pass_time = std::chrono::system_clock::time_point(1700000000s);
  vm.members = {
      {7, "off", "10.20.0.7", Path::Offline, 20ms, 0, 0, 0},
      {3, "nas", "10.20.0.3", Path::P2P, 1500us, 1536, 999, 0},
      {5, "phone", "10.20.0.5", Path::Relay, std::nullopt, 5 << 20, 1000, 2},
  };
  return vm;
}

TEST(StatusFile, HoldsTheViewFiguresAndIsPrivate) {
  TempDir dir;
  ASSERT_TRUE(WriteStatusFile(dir.path.string(), model()));

  fs::path file = dir.path / "status.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means the temporary was renamed, not left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temp left

  // Comparing parsed values makes the two-space indentation of the dump irrelevant.
  auto j = define::Json::parse(slurp(file));
  auto want = define::Json::parse(R"({
    "version": "0.1.40", "time": "2023-11-14T22:13:20Z", "started": true,
    "account": "user@example.com", "balance": 10.5, "quota": 10241,
    "device": {"id": 11, "name": "路由器", "mac": "68:a3:00:00:00:0b", "ipv4": "10.20.0.11",
               "ipv6": "fd00::b", "public_key": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    "subnet": {"name": "office", "cidr": "10.20.0.0/16"},
    "members": [
      {"id": 3, "name": "nas", "mac": "68:a3:00:00:00:03", "address": "10.20.0.3", "path": "P2P",
       "rtt_ms": 1.5, "rx": 1536, "tx": 999, "relay_node_id": 0},
      {"id": 5, "name": "phone", "mac": "68:a3:00:00:00:05", "address": "10.20.0.5", "path": "Relay",
       "rtt_ms": null, "rx": 5242880, "tx": 1000, "relay_node_id": 2},
      {"id": 7, "name": "off", "mac": "68:a3:00:00:00:07", "address": "10.20.0.7", "path": "Offline",
       "rtt_ms": null, "rx": 0, "tx": 0, "relay_node_id": 0}
    ]})");
  EXPECT_EQ(j, want) << j.dump(2);

  // Rewriting keeps the mode and replaces the content.
  ViewModel vm = model();
  vm.subnet.reset();
  vm.members.clear();
  ASSERT_TRUE(WriteStatusFile(dir.path.string(), vm));
  j = define::Json::parse(slurp(file));
  EXPECT_TRUE(j["subnet"].is_null());
  EXPECT_TRUE(j["members"].empty());
}

TEST(StatusFile, ReaderNeverSeesAHalfFile) {
  TempDir dir;
  fs::path file = dir.path / "status.json";
  // Written once before the reader starts, so the reader never opens a missing file.
  ASSERT_TRUE(WriteStatusFile(dir.path.string(), model()));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = slurp(file);
      // accept checks the text without throwing, so a torn read is counted instead of ending the
      // thread.
      if (!define::Json::accept(text)) ++bad;
      ++reads;
    }
  });
  // Sizes alternate between a few hundred bytes and over 100 KB, so a
  // writer that truncated and rewrote in place would be caught mid-write.
  for (int i = 0; i < 200; ++i) {
    ViewModel vm = model();
    // Odd passes hold 1000 extra members with 64-character names, which makes the file far larger
    // than on even passes.
    if (i % 2) vm.members.resize(1000, MemberView{9, std::string(64, 'n'), "10.20.0.9", Path::P2P, 1ms, 1, 1, 0});
    ASSERT_TRUE(WriteStatusFile(dir.path.string(), vm));
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  // After 200 rewrites only status.json remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(StatusFile, MissingDirectoryFails) {
  // mkstemp cannot create the temporary in a directory that does not exist, so an error is
  // returned and nothing is written.
  EXPECT_FALSE(WriteStatusFile("/nonexistent/zenmar-status", model()));
}

}  // namespace
}  // namespace zenmar::term
