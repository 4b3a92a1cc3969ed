// The port mapper's real sockets against a scripted NAT-PMP gateway on
// loopback (portmap_scripted_gateway.py): what a stock gateway will not do
// on demand, a refusal, a malformed answer, silence, a PCP answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "logger/testing/capture.h"
#include "portmapper/portmapper.h"

#ifndef PORTMAP_GATEWAY_PY
#error "PORTMAP_GATEWAY_PY must name the scripted gateway"
#endif

namespace zenmar::portmapper {
namespace {

using namespace std::chrono_literals;
using netip::Addr;

// The scripted gateway as a child process: its port, and what it received.
class ScriptedGateway {
 public:
  // Starts the gateway script and reads its first output line, expected as "port N"; on any
  // failure port_ stays 0, which each test asserts against before going on. The exec makes the
  // interpreter replace the shell, so pclose waits for the gateway itself.
  explicit ScriptedGateway(const std::string& mode) {
    pipe_ = ::popen(("exec /usr/bin/python3 " PORTMAP_GATEWAY_PY " " + mode).c_str(), "r");
    char line[256];
    if (pipe_ && std::fgets(line, sizeof line, pipe_) && std::sscanf(line, "port %hu", &port_) == 1) return;
    port_ = 0;
  }
  // Stops the gateway even when a test returns early on a failed assertion.
  ~ScriptedGateway() { finish(); }
  uint16_t port() const { return port_; }

  // Stops the gateway; the datagrams it got, as hexadecimal texts.
  std::vector<std::string> finish() {
    // A second or later call returns the list collected by the first.
    if (!pipe_) return got_;
    // The "quit" datagram tells the gateway to stop; the loop then reads its remaining output to
    // end of file and keeps only lines starting with "got ", minus that prefix.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, "quit", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    char line[4096];
    while (std::fgets(line, sizeof line, pipe_)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // rfind from position 0 can match only at the start, so this is a prefix test.
      if (l.rfind("got ", 0) == 0) got_.push_back(l.substr(4));
    }
    ::pclose(pipe_);
    pipe_ = nullptr;
    return got_;
  }

 private:
  FILE* pipe_ = nullptr;
  uint16_t port_ = 0;
  std::vector<std::string> got_;
};

// The fake clock makes renewal and expiry times exact offsets from clock.now(), and the captured
// log lets tests assert that nothing was logged.
struct GatewayTest : ::testing::Test {
  base::FakeClock clock;
  logger::Capture logs;

  std::unique_ptr<Client> make_client(uint16_t gw_port) {
    ClientOptions o;
    o.clock = &clock;
    o.gateway_port = gw_port;
    o.logf = logs.logf();
    // Both the gateway and the local address are loopback, where the scripted gateway listens.
    auto loop = Addr::v4(127, 0, 0, 1);
    return std::make_unique<Client>([loop] { return interfaces::HomeRouter{loop, loop, true}; }, nullptr,
                                    std::move(o));
  }
};

TEST_F(GatewayTest, GrantedMapping) {
  ScriptedGateway gw("grant");
  ASSERT_NE(0, gw.port());
  auto c = make_client(gw.port());
  c->SetLocalPort(41641);
  auto res = c->createOrGetMapping(Context::background());
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ("203.0.113.5:41641", res->String());
  auto m = c->current_mapping();
  ASSERT_TRUE(m);
  // Renewal comes at half the lifetime: 3600 s of 7200.
  EXPECT_EQ(clock.now() + 3600s, m->renewAfter);
  EXPECT_EQ(clock.now() + 7200s, m->goodUntil);
  c->SetLocalPort(41642);  // releases
  // The datagrams are compared as hex text, in the order the gateway received them.
  EXPECT_EQ((std::vector<std::string>{"0000", "00010000a2a9000000001c20", "00010000a2a9a2a900000000"}), gw.finish());
}

TEST_F(GatewayTest, ResultCode2) {
  ScriptedGateway gw("code2");
  ASSERT_NE(0, gw.port());
  auto c = make_client(gw.port());
  c->SetLocalPort(41641);
  auto res = c->createOrGetMapping(Context::background());
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsNoMappingError(res.error()));
  // The refusal shows up only in the error, never in the log.
  EXPECT_EQ("no NAT mapping available: PMP response Op=0x81,Res=0x2", res.error().text());
  EXPECT_FALSE(c->have_mapping());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(GatewayTest, TwelveByteMappingAnswerIsSkipped) {
  ScriptedGateway gw("short129");
  ASSERT_NE(0, gw.port());
  auto c = make_client(gw.port());
  c->SetLocalPort(41641);
  auto res = c->createOrGetMapping(Context::background());
  ASSERT_FALSE(res);
  EXPECT_EQ("no NAT mapping available: no port mapping services were found", res.error().text());
  // The short answer is logged byte by byte and skipped; with nothing else answering, the attempt
  // ends as no services found.
  EXPECT_EQ(std::vector<std::string>{"unexpected PMP response: 00 81 00 00 00 00 04 d2 00 00 00 00"}, logs.lines());
}

TEST_F(GatewayTest, SilenceEndsAfter250ms) {
  ScriptedGateway gw("silent");
  ASSERT_NE(0, gw.port());
  auto c = make_client(gw.port());
  c->SetLocalPort(41641);
  // The time is measured on the real steady clock, because waiting for the gateway takes real time
  // even though the client's clock is fake.
  auto start = std::chrono::steady_clock::now();
  auto res = c->createOrGetMapping(Context::background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::is(res.error(), ErrNoServices()));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(logs.lines().empty());

  // In the background: no log, and the next call starts a new attempt.
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne());
  // With no mapping cached, the call above returns empty and starts an attempt; this loop polls up
  // to 300 × 10 ms = 3 s for that attempt to end.
  for (int i = 0; i < 300 && c->attempt_running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(c->attempt_running());
  // A failed background attempt does not stop another from starting.
  EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne());
  for (int i = 0; i < 300 && c->attempt_running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.lines().empty());
  // Three attempts, two requests each.
  EXPECT_EQ(6u, gw.finish().size());
}

TEST_F(GatewayTest, PcpAnswer) {
  ScriptedGateway gw("pcp");
  ASSERT_NE(0, gw.port());
  auto c = make_client(gw.port());
  c->SetLocalPort(41641);
  auto res = c->createOrGetMapping(Context::background());
  ASSERT_TRUE(res) << res.error().text();
  // Here the mapping and its lifetimes of 300 and 600 s come from the PCP answer.
  EXPECT_EQ("198.51.100.7:50000", res->String());
  auto m = c->current_mapping();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->pcp);
  EXPECT_EQ(clock.now() + 300s, m->renewAfter);
  EXPECT_EQ(clock.now() + 600s, m->goodUntil);
  // Close() sends the release, which becomes the fourth datagram.
  EXPECT_TRUE(c->Close());
  auto got = gw.finish();
  // Public address and mapping in NAT-PMP, the mapping again in PCP, then
  // the release.
  ASSERT_EQ(4u, got.size());
  // Each datagram is hex text with two characters per byte: 120 characters is a 60-byte request,
  // substr(0, 16) is its first 8 bytes and substr(72, 12) is bytes 36 to 41.
  const std::string& req = got[2];
  ASSERT_EQ(120u, req.size());
  EXPECT_EQ("02010000" "00001c20", req.substr(0, 16));  // MAP, lifetime 7200 s
  EXPECT_EQ("11000000" "a2a9", req.substr(72, 12));     // UDP, internal port 41641
  // The release: PCP MAP, lifetime 0, our address, random nonce, UDP, ports, external address.
  const std::string& rel = got[3];
  ASSERT_EQ(120u, rel.size());
  // substr(0, 48) covers the first 24 bytes; everything from character 72 on is matched in one
  // piece.
  EXPECT_EQ("0201000000000000" "00000000000000000000ffff7f000001", rel.substr(0, 48));
  EXPECT_EQ("11000000" "a2a9" "c350" "00000000000000000000ffffc6336407", rel.substr(72));
}

}  // namespace
}  // namespace zenmar::portmapper
