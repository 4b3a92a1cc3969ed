#include "wg/uapi_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "wg/device.h"
#include "wg/uapi.h"

namespace zenmar::wg {
namespace {

int dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads up to and including the first empty line ("\n\n"); "" at end of stream.
std::string read_answer(int fd) {
  std::string out;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    out.push_back(c);
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) break;
  }
  return out;
}

class UapiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zenmar-uapi-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = uapi_socket_path("wgtest0", dir_ + "/wireguard");
    auto server = UapiServer::Listen(path_, UapiHandlers{
                                                [this](std::string_view body) {
                                                  std::lock_guard l(mu_);
                                                  return uapi_set(device_, body);
                                                },
                                                [this] {
                                                  std::lock_guard l(mu_);
                                                  return uapi_get(device_);
                                                }});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_, path_;
  std::mutex mu_;
  Device device_{base::system_clock()};
  std::unique_ptr<UapiServer> server_;
};

TEST_F(UapiServerTest, SocketFileModesAndRemoval) {
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/wireguard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A socket that still answers is not taken over.
  EXPECT_FALSE(UapiServer::Listen(path_, {}));
  server_->Close();
  EXPECT_NE(stat(path_.c_str(), &st), 0);
}

TEST_F(UapiServerTest, SeveralRequestsOnOneConnection) {
  int fd = dial(path_);
  ASSERT_GE(fd, 0);
  auto priv = key::Private::New();
  auto peer = key::Private::New().Public();
  std::string set = base::sprintf("set=1\nprivate_key=%s\nlisten_port=51999\npublic_key=%s\nallowed_ip=10.1.0.0/16\n\n",
                                  priv.String(), peer.String());
  ASSERT_EQ(send(fd, set.data(), set.size(), 0), ssize_t(set.size()));
  EXPECT_EQ(read_answer(fd), "errno=0\n\n");

  // A bad line in the middle: what came before stays, the rest is not applied.
  std::string bad = "set=1\nfwmark=5\nlisten_port=x\nfwmark=6\n\n";
  ASSERT_EQ(send(fd, bad.data(), bad.size(), 0), ssize_t(bad.size()));
  EXPECT_EQ(read_answer(fd), "errno=-22\n\n");

  std::string get = "get=1\n\n";
  ASSERT_EQ(send(fd, get.data(), get.size(), 0), ssize_t(get.size()));
  std::string dump;
  // The dump has no empty line before its end: read up to "errno=0\n\n".
  dump = read_answer(fd);
  EXPECT_NE(dump.find("private_key=" + priv.String() + "\n"), std::string::npos);
  EXPECT_NE(dump.find("listen_port=51999\n"), std::string::npos);
  EXPECT_NE(dump.find("fwmark=5\n"), std::string::npos);
  EXPECT_NE(dump.find("public_key=" + peer.String() + "\n"), std::string::npos);
  EXPECT_NE(dump.find("allowed_ip=10.1.0.0/16\n"), std::string::npos);
  EXPECT_TRUE(dump.ends_with("errno=0\n\n")) << dump;

  // An unknown operation is not answered: the connection closes.
  std::string unknown = "frob=1\n\n";
  ASSERT_EQ(send(fd, unknown.data(), unknown.size(), 0), ssize_t(unknown.size()));
  EXPECT_EQ(read_answer(fd), "");
  close(fd);

  // Another client is served afterwards.
  fd = dial(path_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, get.data(), get.size(), 0), ssize_t(get.size()));
  EXPECT_TRUE(read_answer(fd).ends_with("errno=0\n\n"));
  close(fd);
}

TEST_F(UapiServerTest, CloseEndsIdleConnectionsAndStaleSocketIsReplaced) {
  int fd = dial(path_);
  ASSERT_GE(fd, 0);
  server_->Close();  // must not wait for the idle client
  EXPECT_EQ(read_answer(fd), "");
  close(fd);
  // A socket file whose owner is gone is replaced.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(stale);
  auto again = UapiServer::Listen(path_, {});
  ASSERT_TRUE(again) << again.error().text();
}

// The framing does not depend on how the bytes arrive.
TEST(UapiSession, AnswersDoNotDependOnChunking) {
  base::FakeClock clock;
  const std::string stream =
      "get=1\n\nset=1\nlisten_port=1234\n\nset=1\nlisten_port=oops\n\nget=1\n\nbogus=1\n\nget=1\n\n";
  std::string reference;
  for (std::size_t chunk : {stream.size(), std::size_t(1), std::size_t(2), std::size_t(7)}) {
    Device dev(clock);
    UapiHandlers handlers{[&](std::string_view body) { return uapi_set(dev, body); },
                          [&] { return uapi_get(dev); }};
    UapiSession session(handlers);
    std::string out;
    bool open = true;
    std::size_t fed = 0;
    for (; fed < stream.size() && open; fed += chunk) open = session.feed(std::string_view(stream).substr(fed, chunk), &out);
    EXPECT_FALSE(open) << "bogus=1 must close, chunk " << chunk;
    if (chunk == stream.size()) {
      // Answers up to the unknown operation, nothing after it.
      EXPECT_EQ(out, "errno=0\n\nerrno=0\n\nerrno=-22\n\nlisten_port=1234\nerrno=0\n\n");
      reference = out;
    }
    EXPECT_EQ(out, reference) << "chunk " << chunk;
  }
}

TEST(UapiSession, OverlongLineCloses) {
  UapiHandlers handlers;
  UapiSession session(handlers);
  std::string out;
  std::string line(kUapiMaxLine + 1, 'a');
  EXPECT_FALSE(session.feed(line, &out));
  EXPECT_EQ(out, "");
}


// Creating the socket must not touch the process-wide umask: files other
// threads create meanwhile keep the mode the umask gives them.
TEST_F(UapiServerTest, ListenLeavesOtherThreadsFileModesAlone) {
  server_.reset();
  const mode_t mask = umask(022);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, made{0};
  std::thread creator([&] {
    std::string f = dir_ + "/probe";
    while (!stop.load()) {
      int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st {};
      if (fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644) ++wrong;
      ++made;
      close(fd);
      unlink(f.c_str());
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto server = UapiServer::Listen(path_, {});
    ASSERT_TRUE(server) << server.error().text();
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    (*server)->Close();
  }
  stop = true;
  creator.join();
  umask(mask);
  EXPECT_GT(made.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// With every descriptor in use, a waiting connection cannot be accepted;
// the accept loop must wait rather than spin, and serve it once it can.
TEST_F(UapiServerTest, OutOfDescriptorsDoesNotSpin) {
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;  // keeps the filling below cheap
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (;;) {
    int fd = dup(client);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  };
  auto before = cpu();
  // CPU use is what is measured; this wait only lets the loop run.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto used = cpu() - before;
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(used, std::chrono::milliseconds(100));

  timeval tv{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string get = "get=1\n\n";
  ASSERT_EQ(send(client, get.data(), get.size(), 0), ssize_t(get.size()));
  EXPECT_TRUE(read_answer(client).ends_with("errno=0\n\n"));
  close(client);
}
}  // namespace
}  // namespace zenmar::wg
