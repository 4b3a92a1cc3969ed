// Relay throughput of the lab's relay node: two relay channels through the
// node on loopback carry 1400-byte packets from one member to the other.
// Baseline in the same run: the same frames through a plain TCP splice
// (20480-byte copies) on the same machine. Each side sends one frame per
// write (8-byte frame header, 14-byte relay header, packet), as an agent
// does, and the receiver parses frames and counts packet bytes.
//
// Also counts heap allocations in this process while packets flow through
// the node (which runs in-process): the target is none per packet.
//
//   build-x/bench/lab_relay_bench [PACKETS]     (default 200000 per run)
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/task.h"
#include "bridge/log.h"
#include "hub.h"
#include "relay/header.h"
#include "state.h"
#include "upgrade.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zl = zenmar::lab;
namespace base = zenmar::base;
using zenmar::Context;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPacket = 1400;
constexpr std::size_t kFrame = 8 + zenmar::relay::kHeaderSize + kPacket;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "lab_relay_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(zenmar::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

std::vector<uint8_t> frame_to(uint64_t dst, uint64_t src) {
  std::vector<uint8_t> f(kFrame);
  const uint16_t len = static_cast<uint16_t>(zenmar::relay::kHeaderSize + kPacket);
  f[0] = 0x11;  // plain bridge message, number 1
  f[3] = 1;
  f[4] = static_cast<uint8_t>(len >> 8);
  f[5] = static_cast<uint8_t>(len);
  f[6] = static_cast<uint8_t>(~len >> 8);
  f[7] = static_cast<uint8_t>(~len);
  auto h = zenmar::relay::BuildHeader({0x68, 0xA3, 0, 0, 0, static_cast<uint8_t>(dst)},
                                      {0x68, 0xA3, 0, 0, 0, static_cast<uint8_t>(src)});
  std::memcpy(f.data() + 8, h.data(), h.size());
  for (std::size_t i = 0; i < kPacket; ++i) f[8 + 14 + i] = static_cast<uint8_t>(i);
  return f;
}

// Reads frames until `packets` relay frames arrived. The node's pings are
// skipped, not answered: a run lasts seconds, the heartbeat gives up after
// four unanswered pings (and runs hourly here).
void receive(base::Conn& c, std::size_t packets) {
  std::vector<uint8_t> buf(256 * 1024);
  std::size_t have = 0, pos = 0, got = 0;
  while (got < packets) {
    if (have - pos < 8) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
      auto n = c.read(std::span<uint8_t>(buf).subspan(have));
      if (!n) die("receive: " + n.error().text());
      have += *n;
      continue;
    }
    const std::size_t len = static_cast<std::size_t>(buf[pos + 4] << 8 | buf[pos + 5]);
    if (have - pos < 8 + len) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
      auto n = c.read(std::span<uint8_t>(buf).subspan(have));
      if (!n) die("receive: " + n.error().text());
      have += *n;
      continue;
    }
    const bool request = buf[pos + 1] & 0x40;
    if (!request && len == zenmar::relay::kHeaderSize + kPacket) ++got;
    pos += 8 + len;
  }
}

double run_pair(base::Conn& tx, base::Conn& rx, std::size_t packets, const std::vector<uint8_t>& frame) {
  auto start = std::chrono::steady_clock::now();
  auto sender = base::go([&] {
    for (std::size_t i = 0; i < packets; ++i) {
      if (!tx.write(frame)) die("send failed");
    }
  });
  receive(rx, packets);
  sender.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(packets * kPacket) / secs / 1e6;  // MB/s of packets
}

// The baseline: A -> proxy (copy loop each way) -> B.
double splice_run(std::size_t packets, const std::vector<uint8_t>& frame) {
  auto front = must(base::listen_tcp("127.0.0.1", 0), "listen");
  auto back = must(base::listen_tcp("127.0.0.1", 0), "listen");
  std::unique_ptr<base::Conn> in, out, a, b;
  auto acc = base::go([&] {
    in = must(front->accept(Context::background()), "accept");
    out = must(base::dial_tcp(Context::background(), "127.0.0.1", back->port(), 5s), "dial");
  });
  a = must(base::dial_tcp(Context::background(), "127.0.0.1", front->port(), 5s), "dial");
  acc.join();
  b = must(back->accept(Context::background()), "accept");
  auto proxy = base::go([&] {
    std::vector<uint8_t> buf(20480);
    while (true) {
      auto n = in->read(buf);
      if (!n) break;
      if (!out->write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
  });
  double mbps = run_pair(*a, *b, packets, frame);
  (void)a->close();
  proxy.join();
  return mbps;
}

std::unique_ptr<base::Conn> relay_channel(uint16_t port, const char* token, int64_t session) {
  auto c = must(base::dial_tcp(Context::background(), "127.0.0.1", port, 5s), "dial node");
  std::string head = std::string("GET /connection?method=relay HTTP/1.1\r\nAuthorization: ") + token +
                     "\r\nSession: " + std::to_string(session) + "\r\nX-Echo: \r\nUpgrade: zenmar\r\n"
                     "Connection: Upgrade\r\nX-Zenmar-Quick-Start: 1\r\n\r\n";
  if (!c->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()))) {
    die("upgrade write");
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t packets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  // The close banner of every connection (with a call trace) is noise here.
  zenmar::bridge::SetLogHooks(zenmar::logger::Logf(), zenmar::bridge::ErrorLog());
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zenmar-relay-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string db_path = (dir / "lab.db").string();
  {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    const std::string sql =
        "CREATE TABLE devices (id INTEGER PRIMARY KEY, subnet_id INTEGER, name TEXT);"
        "CREATE TABLE tokens (hash TEXT PRIMARY KEY, device_id INTEGER, created_at REAL);"
        "CREATE TABLE nodes (id INTEGER PRIMARY KEY, host TEXT, http_port INTEGER, https_port INTEGER,"
        " stun_port INTEGER, public_ipv4 TEXT, public_ipv6 TEXT);"
        "INSERT INTO devices VALUES (1, 1, 'one'), (2, 1, 'two');"
        "INSERT INTO tokens VALUES ('" + zl::Sha256Hex("t1") + "', 1, 0), ('" + zl::Sha256Hex("t2") + "', 2, 0);"
        "PRAGMA user_version = 1;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    sqlite3_close(db);
  }
  auto state = must(zl::State::Open(db_path), "state");
  zl::HubOptions ho;
  // No heartbeat traffic within a run.
  ho.ping_interval = std::chrono::hours(1);
  zl::Hub hub(*state, std::nullopt, ho);
  auto listener = must(base::listen_tcp("127.0.0.1", 0), "listen");
  auto acceptor = base::go([&] {
    while (true) {
      auto c = listener->accept(Context::background());
      if (!c) return;
      hub.Accept(std::move(*c), false);
    }
  });
  auto one = relay_channel(listener->port(), "t1", 1);
  auto two = relay_channel(listener->port(), "t2", 2);
  const auto frame = frame_to(2, 1);
  // Warm up: the first packets also wait for both channels to register.
  for (int i = 0; i < 200; ++i) {
    (void)one->write(frame);
    std::this_thread::sleep_for(1ms);
  }

  double best_relay = 0, best_splice = 0;
  uint64_t allocs = 0;
  std::size_t relayed = 0;
  for (int round = 0; round < 3; ++round) {
    best_splice = std::max(best_splice, splice_run(packets, frame));
    // Drain what the warm-up left before measuring.
    if (round == 0) {
      auto drain = base::go([&] { receive(*two, 1); });
      drain.join();
      std::this_thread::sleep_for(100ms);
      std::vector<uint8_t> sink(1 << 20);
      two->set_read_deadline(base::Conn::time_point(Context::Clock::now() + 200ms));
      while (two->read(sink)) {
      }
      two->set_read_deadline(base::Conn::kNoDeadline);
    }
    const uint64_t before = g_allocs.load();
    best_relay = std::max(best_relay, run_pair(*one, *two, packets, frame));
    allocs += g_allocs.load() - before;
    relayed += packets;
  }
  std::printf("plain TCP splice: %.1f MB/s of packets (best of 3, %zu x %zu bytes)\n", best_splice, packets, kPacket);
  std::printf("relay node:       %.1f MB/s of packets (best of 3)\n", best_relay);
  std::printf("heap allocations while relaying: %llu for %zu packets (%.4f per packet)\n",
              static_cast<unsigned long long>(allocs), relayed, static_cast<double>(allocs) / relayed);
  std::printf("ratio relay/splice: %.2f\n", best_relay / best_splice);

  (void)one->close();
  (void)two->close();
  listener->close();
  acceptor.join();
  hub.Shutdown();
  fs::remove_all(dir);
  return 0;
}
