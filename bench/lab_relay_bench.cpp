// Relay throughput as the agent sees it: two agent relay channels
// (relay::PacketConn over bridge connections, as a node connection opens
// them) through the lab's relay node on loopback. Member 1 puts 1400-byte
// packets on its send queue; member 2 takes them from its receive queue
// with ReadFrom, as the links do.
//
// Baseline in the same run: the same bytes as frames (8-byte frame header,
// 14-byte relay header, packet; one write per packet) through a plain TCP
// splice (20480-byte copy loop) on the same machine, parsed by a bare frame
// reader. Also measured: the node alone, between a bare frame writer and
// reader (members 3 and 4), the most the agent channels can get through it.
// The node and the splice run in a child process, so the allocation
// counter and the CPU and context-switch figures of this process see the
// agent side only: the target is no heap allocation per packet on the send
// or receive path.
//
//   build-x/bench/lab_relay_bench [PACKETS] [BUFFER]
//
// PACKETS per run (default 200000); BUFFER the size of the bridge
// connection's read and write buffers (default proto::kDefaultBufferSize,
// what the node connection uses), to weigh a larger one.
//
// Prints the throughputs (best of 3), the agent side's CPU time, context
// switches and allocations per packet and, last, "ratio relay/splice: X".
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "base/conn.h"
#include "base/task.h"
#include "bridge/conn.h"
#include "bridge/log.h"
#include "hub.h"
#include "relay/header.h"
#include "relay/relay.h"
#include "state.h"
#include "uniaddr/uniaddr.h"

namespace zl = zenmar::lab;
namespace base = zenmar::base;
namespace relay = zenmar::relay;
namespace bridge = zenmar::bridge;
using zenmar::Context;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPacket = 1400;
constexpr std::size_t kFrame = 8 + relay::kHeaderSize + kPacket;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "lab_relay_bench: %s\n", what.c_str());
  std::_Exit(1);
}

template <class T>
T must(zenmar::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

// --- child process: the relay node and the splice ---------------------------

struct Ports {
  uint16_t node = 0, splice = 0;
};

void write_db(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string sql =
      "CREATE TABLE devices (id INTEGER PRIMARY KEY, subnet_id INTEGER, name TEXT);"
      "CREATE TABLE tokens (hash TEXT PRIMARY KEY, device_id INTEGER, created_at REAL);"
      "CREATE TABLE nodes (id INTEGER PRIMARY KEY, host TEXT, http_port INTEGER, https_port INTEGER,"
      " stun_port INTEGER, public_ipv4 TEXT, public_ipv6 TEXT);"
      "INSERT INTO devices VALUES (1, 1, 'one'), (2, 1, 'two'), (3, 1, 'three'), (4, 1, 'four');"
      "INSERT INTO tokens VALUES ('" + zl::Sha256Hex("t1") + "', 1, 0), ('" + zl::Sha256Hex("t2") + "', 2, 0), ('" +
      zl::Sha256Hex("t3") + "', 3, 0), ('" + zl::Sha256Hex("t4") + "', 4, 0);"
      "PRAGMA user_version = 1;";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_close(db);
}

// Serves until the parent closes `ctl` (or dies): the node on one port; on
// the other, pairs of connections (sender first, then receiver) spliced one
// way with a 20480-byte copy loop.
[[noreturn]] void serve(const std::string& db_path, int report_fd, int ctl_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto state = must(zl::State::Open(db_path), "state");
  zl::HubOptions ho;
  // No heartbeat traffic within a run.
  ho.ping_interval = std::chrono::hours(1);
  zl::Hub hub(*state, std::nullopt, ho);
  auto node = must(base::listen_tcp("127.0.0.1", 0), "listen");
  auto splice = must(base::listen_tcp("127.0.0.1", 0), "listen");
  auto acceptor = base::go([&] {
    while (true) {
      auto c = node->accept(Context::background());
      if (!c) return;
      hub.Accept(std::move(*c), false);
    }
  });
  auto splicer = base::go([&] {
    while (true) {
      auto in = splice->accept(Context::background());
      if (!in) return;
      auto out = splice->accept(Context::background());
      if (!out) return;
      std::vector<uint8_t> buf(20480);
      while (true) {
        auto n = (*in)->read(buf);
        if (!n) break;
        if (!(*out)->write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      (void)(*out)->close();
    }
  });
  Ports p{node->port(), splice->port()};
  if (::write(report_fd, &p, sizeof p) != static_cast<ssize_t>(sizeof p)) die("report ports");
  char c;
  while (::read(ctl_fd, &c, 1) > 0) {
  }
  std::_Exit(0);
}

// --- parent: the agent side ---------------------------------------------------

std::vector<uint8_t> frame_to(uint64_t dst, uint64_t src) {
  std::vector<uint8_t> f(kFrame);
  const uint16_t len = static_cast<uint16_t>(relay::kHeaderSize + kPacket);
  f[0] = 0x11;  // plain bridge message, number 1
  f[3] = 1;
  f[4] = static_cast<uint8_t>(len >> 8);
  f[5] = static_cast<uint8_t>(len);
  f[6] = static_cast<uint8_t>(~len >> 8);
  f[7] = static_cast<uint8_t>(~len);
  auto h = relay::BuildHeader({0x68, 0xA3, 0, 0, 0, static_cast<uint8_t>(dst)},
                              {0x68, 0xA3, 0, 0, 0, static_cast<uint8_t>(src)});
  std::memcpy(f.data() + 8, h.data(), h.size());
  for (std::size_t i = 0; i < kPacket; ++i) f[8 + 14 + i] = static_cast<uint8_t>(i);
  return f;
}

// Bare frame reader for the baseline: counts relay frames of full size.
void receive_frames(base::Conn& c, std::size_t packets) {
  std::vector<uint8_t> buf(256 * 1024);
  std::size_t have = 0, pos = 0, got = 0;
  while (got < packets) {
    const bool need_head = have - pos < 8;
    if (need_head || have - pos < 8 + (static_cast<std::size_t>(buf[pos + 4] << 8 | buf[pos + 5]))) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
      auto n = c.read(std::span<uint8_t>(buf).subspan(have));
      if (!n) die("receive: " + n.error().text());
      have += *n;
      continue;
    }
    const std::size_t len = static_cast<std::size_t>(buf[pos + 4] << 8 | buf[pos + 5]);
    if (len == relay::kHeaderSize + kPacket) ++got;
    pos += 8 + len;
  }
}

double mbps(std::size_t packets, std::chrono::steady_clock::time_point start) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(packets * kPacket) / secs / 1e6;  // MB/s of packets
}

// Bare frames written one per write on `a`, read and counted on `b`.
double bare_run(std::unique_ptr<base::Conn> a, std::unique_ptr<base::Conn> b, std::size_t packets,
                const std::vector<uint8_t>& frame) {
  auto start = std::chrono::steady_clock::now();
  auto sender = base::go([&] {
    for (std::size_t i = 0; i < packets; ++i) {
      if (!a->write(frame)) die("send failed");
    }
  });
  receive_frames(*b, packets);
  const double r = mbps(packets, start);
  sender.join();
  (void)a->close();
  (void)b->close();
  return r;
}

double splice_run(uint16_t port, std::size_t packets, const std::vector<uint8_t>& frame) {
  auto a = must(base::dial_tcp(Context::background(), "127.0.0.1", port, 5s), "dial splice");
  // The splice pairs connections in order of arrival: sender first.
  std::this_thread::sleep_for(20ms);
  auto b = must(base::dial_tcp(Context::background(), "127.0.0.1", port, 5s), "dial splice");
  return bare_run(std::move(a), std::move(b), packets, frame);
}

std::string upgrade_head(uint64_t id, const char* token) {
  return std::string("GET /connection?method=relay HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ") + token +
         "\r\nSession: " + std::to_string(id) +
         "\r\nX-Echo: \r\nX-Version: 0.1.40\r\nUpgrade: zenmar\r\nConnection: Upgrade\r\n"
         "X-Zenmar-Quick-Start: 1\r\n\r\n";
}

std::unique_ptr<base::Conn> dial_upgraded(uint16_t port, uint64_t id, const char* token) {
  auto c = must(base::dial_tcp(Context::background(), "127.0.0.1", port, 5s), "dial node");
  const std::string head = upgrade_head(id, token);
  if (!c->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()))) {
    die("upgrade write");
  }
  return c;
}

// The node alone: bare frame writer and reader as members 3 and 4, no
// agent code on either side; the upper bound for the agent channels.
double node_run(uint16_t port, std::size_t packets) {
  auto a = dial_upgraded(port, 3, "t3");
  auto b = dial_upgraded(port, 4, "t4");
  std::this_thread::sleep_for(200ms);  // both registered
  return bare_run(std::move(a), std::move(b), packets, frame_to(4, 3));
}

// One member's relay channel, opened the way a node connection opens it:
// upgraded with quick start, then a bridge connection under the channel.
struct Member {
  std::shared_ptr<relay::ReceiveQueue> rq = std::make_shared<relay::ReceiveQueue>();
  std::shared_ptr<relay::SendQueue> sq = std::make_shared<relay::SendQueue>();
  std::shared_ptr<relay::PacketConn> pc = std::make_shared<relay::PacketConn>();
  std::shared_ptr<bridge::ConnImpl> conn;

  void open(const Context& ctx, uint16_t port, uint64_t id, const char* token, std::size_t buffer) {
    auto c = dial_upgraded(port, id, token);
    conn = std::make_shared<bridge::ConnImpl>(
        std::move(c), [](const Context&, bridge::Conn&, zenmar::proto::Reader&, const bridge::Reply*) {
          return base::ok();
        },
        [](bridge::Conn&) {}, buffer);
    if (auto st = pc->Open(ctx, id, zenmar::uniaddr::ParsePeerID(id), rq, sq, conn); !st) {
      die("open: " + st.error().text());
    }
    conn->Start(ctx);
  }
  void close() {
    rq->close();
    sq->close();
    (void)pc->Close();
  }
};

// Takes `packets` packets of full size from member 2's receive queue.
void receive_packets(Member& m, std::size_t packets) {
  std::vector<uint8_t> buf(2048);
  std::size_t got = 0;
  const Context bg = Context::background();  // made once: a context is a heap node
  while (got < packets) {
    auto pc = m.rq->pop(bg);
    if (!pc) die("receive queue: " + pc.error().text());
    auto r = (*pc)->ReadFrom(buf);
    if (r.Err) die("relay read: " + r.Err->text());
    if (r.N == kPacket) ++got;
  }
}

// CPU time (microseconds) and context switches of this process.
struct Usage {
  double cpu_us = 0;
  double switches = 0;
};
Usage usage_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.cpu_us = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  u.switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
  return u;
}

// Also gives the agent side's CPU time and context switches per packet.
double relay_run(Member& from, Member& to, std::size_t packets, const std::vector<uint8_t>& packet,
                 const relay::AddrPtr& dst, Usage& per_packet) {
  auto start = std::chrono::steady_clock::now();
  const Usage u0 = usage_now();
  auto sender = base::go([&] {
    const Context bg = Context::background();
    for (std::size_t i = 0; i < packets; ++i) {
      relay::SendMsg m;
      m.P = packet;
      m.Addr = dst;
      if (!from.sq->push(bg, std::move(m))) die("send queue closed");
    }
  });
  receive_packets(to, packets);
  const double r = mbps(packets, start);
  sender.join();
  const Usage u1 = usage_now();
  per_packet.cpu_us = (u1.cpu_us - u0.cpu_us) / static_cast<double>(packets);
  per_packet.switches = (u1.switches - u0.switches) / static_cast<double>(packets);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t packets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const std::size_t buffer = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : zenmar::proto::kDefaultBufferSize;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zenmar-relay-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string db_path = (dir / "lab.db").string();
  write_db(db_path);

  // The close banner of every connection (with a call trace) is noise here,
  // in both processes.
  bridge::SetLogHooks({.Debug = zenmar::logger::Logf(), .Error = bridge::ErrorLog()});
  // Forked before this process starts any thread.
  int report[2], ctl[2];
  if (::pipe(report) != 0 || ::pipe(ctl) != 0) die("pipe");
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::close(report[0]);
    ::close(ctl[1]);
    serve(db_path, report[1], ctl[0]);
  }
  ::close(report[1]);
  ::close(ctl[0]);
  Ports ports;
  if (::read(report[0], &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) die("node did not start");

  auto ctx = Context::background().child();
  Member one, two;
  one.open(ctx, ports.node, 1, "t1", buffer);
  two.open(ctx, ports.node, 2, "t2", buffer);
  const relay::AddrPtr to_two = std::make_shared<const zenmar::uniaddr::UniAddr>(zenmar::uniaddr::ParsePeerID(2));
  const auto frame = frame_to(2, 1);
  const std::vector<uint8_t> packet(frame.begin() + 8 + relay::kHeaderSize, frame.end());

  // Warm up until packets flow: the node registers both channels first.
  {
    std::atomic<bool> flowing{false};
    auto rx = base::go([&] {
      receive_packets(two, 1);
      flowing = true;
    });
    for (int i = 0; i < 5000 && !flowing; ++i) {
      relay::SendMsg m;
      m.P = packet;
      m.Addr = to_two;
      (void)one.sq->push(Context::background(), std::move(m));
      std::this_thread::sleep_for(1ms);
    }
    if (!flowing) die("no packet came through the node");
    rx.join();
    // What the warm-up left in flight.
    auto drain = ctx.child();
    auto drainer = base::go([&] {
      std::vector<uint8_t> buf(2048);
      while (auto pc = two.rq->pop(drain)) (void)(*pc)->ReadFrom(buf);
    });
    std::this_thread::sleep_for(200ms);
    drain.cancel();
    drainer.join();
  }

  double best_relay = 0, best_splice = 0, best_node = 0;
  Usage best_usage;
  uint64_t allocs = 0;
  std::size_t relayed = 0;
  for (int round = 0; round < 3; ++round) {
    best_splice = std::max(best_splice, splice_run(ports.splice, packets, frame));
    best_node = std::max(best_node, node_run(ports.node, packets));
    const uint64_t before = zenmar::bench::AllocationsSoFar().count;
    Usage u;
    const double r = relay_run(one, two, packets, packet, to_two, u);
    if (r > best_relay) {
      best_relay = r;
      best_usage = u;
    }
    allocs += zenmar::bench::AllocationsSoFar().count - before;
    relayed += packets;
  }
  std::printf("plain TCP splice:     %.1f MB/s of packets (best of 3, %zu x %zu bytes)\n", best_splice, packets,
              kPacket);
  std::printf("node, bare endpoints:  %.1f MB/s of packets (best of 3; what the node alone allows)\n", best_node);
  std::printf("agent relay channels: %.1f MB/s of packets (best of 3, %zu-byte bridge buffers)\n", best_relay,
              buffer);
  std::printf("agent side in that run: %.2f us CPU and %.2f context switches per packet\n", best_usage.cpu_us,
              best_usage.switches);
  std::printf("agent-side heap allocations while relaying: %llu for %zu packets (%.4f per packet)\n",
              static_cast<unsigned long long>(allocs), relayed, static_cast<double>(allocs) / relayed);
  std::printf("ratio relay/splice: %.2f\n", best_relay / best_splice);
  std::fflush(stdout);

  one.close();
  two.close();
  ctx.cancel();
  one.conn->Wait();
  two.conn->Wait();
  ::close(ctl[1]);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
