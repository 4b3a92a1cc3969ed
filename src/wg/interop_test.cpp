// Our protocol core against Debian's wireguard-go, both as initiator and as
// responder. wireguard-go runs in a network namespace this test creates
// (it needs a TUN device); our side's UDP socket is opened inside the same
// namespace, so all traffic stays on that namespace's loopback. Packets
// cross the tunnel both ways: a ping from us, a UDP exchange started in the
// namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <string>

#include "base/clock.h"
#include "wg/device.h"

namespace zenmar::wg {
namespace {

using namespace std::chrono_literals;

// Returns the command's exit status, or -1 when the shell did not exit normally, for example when
// killed by a signal.
int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// wg(8) writes keys in base64.
std::string b64(const key::Raw& k) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL. The 64-byte buffer therefore
  // fits keys of up to 45 bytes.
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), n);
}

// Computes the ones'-complement Internet checksum over big-endian 16-bit words. An odd final byte
// counts as the high byte of a word, and carries are folded back until the sum fits in 16 bits, so
// 0x1fffe becomes 0xffff.
uint16_t checksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo (type 8) or echo reply (type 0) between two IPv4 addresses.
std::vector<uint8_t> icmp(uint8_t type, const uint8_t src[4], const uint8_t dst[4], uint16_t id, uint16_t seq,
                          std::span<const uint8_t> payload) {
  // The packet is a 20-byte IPv4 header, an 8-byte ICMP header and the payload. For the 15-byte
  // payload used below, that is 43 bytes.
  std::vector<uint8_t> p(20 + 8 + payload.size(), 0);
  // 0x45 means version 4 with a 5-word header.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  // The header checksum is computed while bytes 10 and 11 are still zero, as the checksum rule
  // requires.
  uint16_t c = checksum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xff;
  p[20] = type;
  p[24] = id >> 8;
  p[25] = id & 0xff;
  p[26] = seq >> 8;
  p[27] = seq & 0xff;
  std::memcpy(&p[28], payload.data(), payload.size());
  // The ICMP checksum covers the ICMP header and payload, with its own field still zero.
  c = checksum(&p[20], p.size() - 20);
  p[22] = c >> 8;
  p[23] = c & 0xff;
  return p;
}

class WireGuardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || sh("command -v wireguard-go >/dev/null && command -v wg >/dev/null") != 0)
      GTEST_SKIP() << "needs root, wireguard-go and wg";
    // Names include the process id so that concurrent runs do not collide. The interface name
    // keeps at most five digits.
    ns = "zwgns" + std::to_string(getpid());
    ifname = "zwg" + std::to_string(getpid() % 100000);
    ASSERT_EQ(sh("ip netns add " + ns), 0);
    // Set as soon as the namespace exists, so TearDown removes it even if a later assertion fails.
    created = true;
    ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
    ASSERT_EQ(sh("ip netns exec " + ns + " wireguard-go " + ifname + " >/dev/null 2>&1"), 0);
    their = key::Private::New();
    std::string keyfile = "/tmp/" + ifname + ".key";
    std::ofstream(keyfile) << b64(their.raw()) << "\n";
    int rc = sh("ip netns exec " + ns + " wg set " + ifname + " listen-port 51821 private-key " + keyfile);
    // The key file is removed as soon as wg has read it.
    std::remove(keyfile.c_str());
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(sh("ip -n " + ns + " addr add 10.99.0.2/24 dev " + ifname), 0);
    ASSERT_EQ(sh("ip -n " + ns + " link set " + ifname + " up"), 0);

    // Our socket, opened inside the namespace.
    int self = open("/proc/self/ns/net", O_RDONLY);
    int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(self, 0);
    ASSERT_GE(target, 0);
    // A socket belongs to the network namespace that was current when it was created. The thread
    // switches in, creates it, and switches back.
    ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    setns(self, CLONE_NEWNET);
    close(self);
    close(target);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel choose a free loopback port. getsockname then reads that
    // port, which wireguard-go is given as our endpoint.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    our_port = ntohs(sa.sin_port);

    ours = key::Private::New();
    dev = std::make_unique<Device>(base::system_clock());
    dev->set_private_key(ours);
    dev->add_peer(their.Public());
    dev->set_endpoint(their.Public(), "127.0.0.1:51821");
    dev->add_allowed_ip(their.Public(), *netip::Prefix::parse("10.99.0.2/32"));
    ASSERT_EQ(sh("ip netns exec " + ns + " wg set " + ifname + " peer " + b64(ours.Public().raw()) +
                 " allowed-ips 10.99.0.1/32 endpoint 127.0.0.1:" + std::to_string(our_port)),
              0);
  }

  void TearDown() override {
    if (fd >= 0) close(fd);
    if (created) {
      sh("ip -n " + ns + " link del " + ifname + " 2>/dev/null");  // ends wireguard-go
      sh("ip netns del " + ns);
    }
  }

  void transmit(std::span<const uint8_t> d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(51821);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes to wireguard-go's listen port on the namespace's loopback.
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void flush() {
    // Sends every datagram the device has queued, such as handshake messages, after checking that
    // it is addressed to wireguard-go.
    for (auto& o : dev->take_outgoing()) {
      EXPECT_EQ(o.endpoint, "127.0.0.1:51821");
      transmit(o.data);
    }
  }

  // Runs the core until `want` accepts a decrypted packet or time runs out.
  bool run(const std::function<bool(std::span<uint8_t>)>& want, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> buf(65536);
    while (std::chrono::steady_clock::now() < end) {
      // Flushing on each pass sends whatever the device has queued since the last pass.
      flush();
      pollfd p{fd, POLLIN, 0};
      // A 100 ms wait keeps the loop checking the deadline and calling tick() even when nothing
      // arrives.
      if (poll(&p, 1, 100) > 0) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          // The source string matches the endpoint configured in SetUp.
          auto r = dev->receive(std::span<uint8_t>(buf.data(), n), Source{"127.0.0.1:51821", {}});
          if (r.kind == ReceiveResult::Kind::Packet && want(r.packet)) {
            // Sends anything the device queued while processing the accepted packet before
            // returning.
            flush();
            return true;
          }
        }
      }
      // Lets the device act on its timers between datagrams.
      dev->tick();
    }
    return false;
  }

  std::string ns, ifname;
  bool created = false;
  int fd = -1;
  uint16_t our_port = 0;
  key::Private their, ours;
  std::unique_ptr<Device> dev;
};

const uint8_t kOurs[4] = {10, 99, 0, 1};
const uint8_t kTheirs[4] = {10, 99, 0, 2};

TEST_F(WireGuardGo, WeInitiateAndPingThroughTheTunnel) {
  const uint8_t payload[] = "zenmar interop";
  // The payload includes the string's terminating NUL, so it is 15 bytes.
  auto ping = icmp(8, kOurs, kTheirs, 0x4242, 1, payload);
  std::vector<uint8_t> out(sealed_size_max(ping.size()));
  EXPECT_EQ(dev->send(ping, out).kind, SendResult::Kind::Staged);
  bool replied = run(
      [&](std::span<uint8_t> p) {
        // Accepts only an echo reply (type 0, protocol 1) from their address, with our id's high
        // byte and the same size and payload.
        return p.size() == ping.size() && p[9] == 1 && p[20] == 0 && std::memcmp(&p[12], kTheirs, 4) == 0 &&
               p[24] == 0x42 && std::memcmp(&p[28], payload, sizeof payload) == 0;
      },
      10s);
  EXPECT_TRUE(replied) << "no echo reply through wireguard-go";
  auto s = dev->current_session(their.Public());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->initiator);
  // The exchange must complete without any packet being counted as dropped.
  EXPECT_EQ(dev->total_drops(), 0u);
}

TEST_F(WireGuardGo, TheyInitiateAndWeAnswerTheirDatagram) {
  // A UDP client in the namespace sends "hello" to our tunnel address until
  // it gets an answer, which it writes to a file; wireguard-go starts the
  // handshake, we respond.
  std::string result = "/tmp/" + ifname + ".answer";
  std::remove(result.c_str());
  // The client resends every 0.5 s, up to 20 times, so it gives up after about 10 s. It writes the
  // first answer it gets to the result file.
  std::string script =
      "import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.bind(('10.99.0.2', 0))\n"
      "s.settimeout(0.5)\n"
      "for i in range(20):\n"
      "    s.sendto(b'hello', ('10.99.0.1', 9999))\n"
      "    try:\n"
      "        d, a = s.recvfrom(100)\n"
      "        open('" + result + "', 'wb').write(d)\n"
      "        break\n"
      "    except socket.timeout:\n"
      "        pass\n";
  std::string file = "/tmp/" + ifname + ".py";
  std::ofstream(file) << script;
  // The subshell with & runs the client in the background, so sh returns at once while run()
  // services the tunnel.
  sh("(ip netns exec " + ns + " /usr/bin/python3 " + file + " >/dev/null 2>&1 &)");
  std::vector<uint8_t> hello;
  bool got = run(
      [&](std::span<uint8_t> p) {
        // Requires at least IPv4 and UDP headers (28 bytes), protocol 17, and their tunnel address
        // as source.
        if (p.size() < 28 || p[9] != 17 || std::memcmp(&p[12], kTheirs, 4) != 0) return false;
        hello.assign(p.begin(), p.end());
        return true;
      },
      10s);
  ASSERT_TRUE(got) << "no datagram from the namespace";
  EXPECT_EQ(std::string(hello.begin() + 28, hello.end()), "hello");
  auto s = dev->current_session(their.Public());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->initiator);

  // Answer: a UDP datagram back to its port (checksum 0: none, allowed on IPv4).
  const uint8_t answer[] = {'w', 'o', 'r', 'l', 'd'};
  // The reply's total length is 33 bytes, small enough that only the low length byte (3) needs
  // setting.
  std::vector<uint8_t> reply(28 + sizeof answer, 0);
  reply[0] = 0x45;
  reply[3] = static_cast<uint8_t>(reply.size());
  reply[8] = 64;
  reply[9] = 17;
  std::memcpy(&reply[12], kOurs, 4);
  std::memcpy(&reply[16], kTheirs, 4);
  uint16_t c = checksum(reply.data(), 20);
  reply[10] = c >> 8;
  reply[11] = c & 0xff;
  // 9999 is 0x270f, so the answer comes from the port the client sent to.
  reply[20] = 0x27;  // source port 9999
  reply[21] = 0x0f;
  // The destination port is the client's source port, taken from bytes 20 and 21 of its datagram.
  reply[22] = hello[20];  // their port
  reply[23] = hello[21];
  // The UDP length is the 8-byte header plus the 5-byte answer, 13 in all.
  reply[25] = static_cast<uint8_t>(8 + sizeof answer);
  std::memcpy(&reply[28], answer, sizeof answer);
  std::vector<uint8_t> out(sealed_size_max(reply.size()));
  auto r = dev->send(reply, out);
  // With a session already established, send is expected to return a sealed datagram in out,
  // r.size bytes long, which the test sends itself.
  ASSERT_EQ(r.kind, SendResult::Kind::Datagram);
  transmit(std::span<const uint8_t>(out.data(), r.size));
  std::string seen;
  // Polls the result file every 100 ms for up to 3 s while the background client writes its
  // answer.
  for (int i = 0; i < 30 && seen.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    std::ifstream in(result);
    std::getline(in, seen);
  }
  EXPECT_EQ(seen, "world");
  std::remove(file.c_str());
  std::remove(result.c_str());
}

}  // namespace
}  // namespace zenmar::wg
