// Data-path throughput of two running devices while a stranger floods one
// of them with handshake initiations, against the same pair without the
// flood, in the same run.
//
// Two Tunnels over UdpBind on loopback, each on an in-memory TUN. A sender
// keeps at most 1024 packets of 1400 bytes in flight from A to B; what B's
// TUN receives in a round is the throughput. In flood rounds a third socket
// sends B initiations that pass mac1 (a peer that knows B's public key but
// is not configured on B) at a fixed rate, as an attacker on the path
// would: each one costs Diffie-Hellman unless B answers with a cookie.
//
// Rounds alternate (quiet, flood) so that drift of a shared machine hits
// both alike; the medians are compared. Prints the figures of every round,
// then "ratio flood / quiet: X" last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "wg/device.h"
#include "wg/testing/fake_tun.h"
#include "wg/tunnel.h"
#include "wg/udp_bind.h"

using namespace zenmar;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPacketSize = 1400;
constexpr auto kRound = 2s;
constexpr int kRounds = 3;
// Initiations per second in flood rounds: far above what the device should
// process (its load threshold is 64 per second), far below what loopback
// could carry, so the flood sender itself costs little CPU.
constexpr int kFloodRate = 20000;

std::vector<uint8_t> packet(uint32_t seq) {
  std::vector<uint8_t> p(kPacketSize, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(kPacketSize >> 8);
  p[3] = static_cast<uint8_t>(kPacketSize & 0xff);
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::memcpy(&p[28], &seq, 4);
  return p;
}

struct Side {
  key::Private priv = key::Private::New();
  wg::testing::FakeTun* tun = nullptr;
  std::unique_ptr<wg::Tunnel> dev;
  uint16_t port = 0;
};

bool start(Side& s) {
  auto tun = std::make_unique<wg::testing::FakeTun>();
  s.tun = tun.get();
  s.dev = std::make_unique<wg::Tunnel>(std::move(tun), std::make_unique<wg::UdpBind>(),
                                         zenmar::logger::Logs::Discard());
  s.dev->DisableRoaming();
  if (!s.dev->IpcSet(base::sprintf("private_key=%s\nlisten_port=0\n", s.priv.String()))) return false;
  if (!s.dev->Up()) return false;
  s.port = s.dev->with_core([](wg::Device& d) { return d.listen_port(); });
  return s.port != 0;
}

bool peer(Side& self, Side& other, int ip) {
  return bool(self.dev->IpcSet(base::sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=10.0.0.%d/32\n",
                                             other.priv.Public().String(), other.port, ip)));
}

// An initiation to `target` from a key it does not know, with a valid mac1.
std::vector<uint8_t> stranger_initiation(const key::Public& target) {
  wg::Device c(base::system_clock());
  c.set_private_key(key::Private::New());
  c.add_peer(target);
  c.set_endpoint(target, "x");
  c.add_allowed_ip(target, *netip::Prefix::parse("0.0.0.0/0"));
  std::vector<uint8_t> out(2048);
  auto p = packet(0);
  c.send(p, out);
  auto sent = c.take_outgoing();
  return sent.empty() ? std::vector<uint8_t>{} : sent[0].data;
}

struct Round {
  double packets_per_s = 0;
  uint64_t flood_sent = 0;
  uint64_t cookies = 0;
  uint64_t dh_refused = 0;  // initiations processed in full (bad handshake)
};

Round run_round(Side& a, Side& b, const std::vector<uint8_t>* flood) {
  Round r;
  auto drops = [&](wg::Drop d) { return b.dev->with_core([&](wg::Device& dev) { return dev.drops(d); }); };
  uint64_t cookies0 = drops(wg::Drop::CookieSent), bad0 = drops(wg::Drop::BadHandshake);
  std::atomic<bool> stop{false};
  std::thread flooder;
  std::atomic<uint64_t> flood_sent{0};
  if (flood) {
    flooder = std::thread([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(b.port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Bursts every millisecond; cookie replies are left unread.
      constexpr int kBurst = kFloodRate / 1000;
      auto next = Steady::now();
      while (!stop.load()) {
        for (int i = 0; i < kBurst; ++i)
          if (::send(fd, flood->data(), flood->size(), 0) > 0) ++flood_sent;
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
    std::this_thread::sleep_for(200ms);  // the flood is under way before measuring
  }
  b.tun->take_written();
  uint64_t before = b.tun->written_count();
  auto t0 = Steady::now();
  uint32_t seq = 0;
  while (Steady::now() - t0 < kRound) {
    for (int i = 0; i < 64; ++i) a.tun->inject(packet(seq++));
    // At most 1024 packets in flight, like a TCP sender's window.
    while (seq > b.tun->written_count() - before + 1024 && Steady::now() - t0 < kRound)
      std::this_thread::sleep_for(100us);
    if (seq % 4096 < 64) b.tun->take_written();
  }
  auto elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  r.packets_per_s = double(b.tun->written_count() - before) / elapsed;
  stop = true;
  if (flooder.joinable()) flooder.join();
  a.tun->wait_drained(0, 5s);
  std::this_thread::sleep_for(100ms);
  b.tun->take_written();
  r.flood_sent = flood_sent.load();
  r.cookies = drops(wg::Drop::CookieSent) - cookies0;
  r.dh_refused = drops(wg::Drop::BadHandshake) - bad0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  Side a, b;
  if (!start(a) || !start(b) || !peer(a, b, 2) || !peer(b, a, 1)) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  // The handshake first.
  a.tun->inject(packet(0));
  if (!b.tun->wait_written(1, 5s)) {
    std::fprintf(stderr, "no handshake\n");
    return 1;
  }
  auto flood = stranger_initiation(b.priv.Public());
  if (flood.size() != wg::kInitiationSize) {
    std::fprintf(stderr, "no initiation\n");
    return 1;
  }
  std::vector<double> quiet, flooded;
  for (int i = 0; i < kRounds; ++i) {
    auto q = run_round(a, b, nullptr);
    std::printf("round %d quiet: %.0f packets/s (%.1f Mbit/s)\n", i + 1, q.packets_per_s,
                q.packets_per_s * kPacketSize * 8 / 1e6);
    auto f = run_round(a, b, &flood);
    std::printf("round %d flood: %.0f packets/s (%.1f Mbit/s); %llu initiations sent, %llu answered with a cookie, "
                "%llu processed in full\n",
                i + 1, f.packets_per_s, f.packets_per_s * kPacketSize * 8 / 1e6,
                static_cast<unsigned long long>(f.flood_sent), static_cast<unsigned long long>(f.cookies),
                static_cast<unsigned long long>(f.dh_refused));
    std::fflush(stdout);
    quiet.push_back(q.packets_per_s);
    flooded.push_back(f.packets_per_s);
  }
  a.dev->Close();
  b.dev->Close();
  double mq = median(quiet), mf = median(flooded);
  std::printf("median quiet: %.0f packets/s, median flood: %.0f packets/s\n", mq, mf);
  std::printf("ratio flood / quiet: %.2f\n", mq > 0 ? mf / mq : 0.0);
  return 0;
}
