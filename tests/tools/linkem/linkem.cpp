// linkem: a userspace link emulator for kernels without netem.
//
// Binds one NFQUEUE and holds every packet the kernel queues to it for a
// fixed delay (optionally also behind a serialising rate limit) before it
// gives the packet back with NF_ACCEPT. Packets leave in the order they
// arrived: with a constant delay and a single serialising link, due times
// never decrease, so a FIFO ordered by arrival is also ordered by due time.
//
//   linkem --queue N --delay-ms D [--rate-kbit R] [--limit P] [--stats-ms T]
//
// The kernel keeps the packets; this process only keeps (id, due time)
// pairs. The kernel queue length and the netlink receive buffer are sized
// for the bandwidth-delay product (--limit packets); when they overflow the
// kernel drops the packet (no fail-open) and the drop is counted: the
// kernel's own counters for the queue are printed with ours on exit
// (SIGINT/SIGTERM) and every --stats-ms if given.
// glibc's <netinet/in.h> (through <arpa/inet.h>) must come before the
// kernel headers that libnetfilter_queue pulls in.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

struct Options {
  uint16_t queue = 0;
  bool have_queue = false;
  Nanos delay{0};
  uint64_t rate_bps = 0;   // bits per second; 0: no rate limit
  uint32_t limit = 20000;  // packets held at most (kernel queue length)
  int stats_ms = 0;
};

struct Held {
  uint32_t id;
  Clock::time_point due;
};

struct Counters {
  uint64_t received = 0;   // packets handed to us by the kernel
  uint64_t accepted = 0;   // packets released after their delay
  uint64_t enobufs = 0;    // netlink overruns: the kernel dropped packets
  uint64_t verdict_errors = 0;
};

struct State {
  Options opt;
  nfq_q_handle* qh = nullptr;
  std::deque<Held> held;
  Counters n;
  // The emulated link is busy sending until this instant (rate limit only).
  Clock::time_point link_free{};
};

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: linkem --queue N --delay-ms D [--rate-kbit R] [--limit P] "
               "[--stats-ms T]\n");
  return 2;
}

bool parse_u64(const char* s, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || s[0] == '-') return false;
  out = v;
  return true;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    uint64_t v = 0;
    if (!parse_u64(argv[++i], v)) return false;
    if (a == "--queue") {
      if (v > 65535) return false;
      o.queue = static_cast<uint16_t>(v);
      o.have_queue = true;
    } else if (a == "--delay-ms") {
      if (v > 60000) return false;
      o.delay = std::chrono::milliseconds(v);
    } else if (a == "--rate-kbit") {
      o.rate_bps = v * 1000;
    } else if (a == "--limit") {
      if (v == 0 || v > 1000000) return false;
      o.limit = static_cast<uint32_t>(v);
    } else if (a == "--stats-ms") {
      if (v > 3600000) return false;
      o.stats_ms = static_cast<int>(v);
    } else {
      return false;
    }
  }
  return o.have_queue;
}

// The kernel's counters of our queue from /proc/net/netfilter/nfnetlink_queue
// (per network namespace): queue_dropped counts packets refused because the
// queue was full, user_dropped those lost because our socket buffer was full.
std::string kernel_counters(uint16_t queue) {
  std::ifstream f("/proc/net/netfilter/nfnetlink_queue");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    unsigned num = 0, portid = 0, total = 0, mode = 0, range = 0;
    unsigned long long qdrop = 0, udrop = 0;
    if (!(in >> num >> portid >> total >> mode >> range >> qdrop >> udrop)) continue;
    if (num != queue) continue;
    char buf[160];
    std::snprintf(buf, sizeof buf, "kernel_queued=%u queue_dropped=%llu user_dropped=%llu", total,
                  qdrop, udrop);
    return buf;
  }
  return "kernel counters unavailable";
}

void print_stats(const State& s) {
  std::fprintf(stderr,
               "linkem queue %u: received=%llu accepted=%llu held=%zu enobufs=%llu "
               "verdict_errors=%llu %s\n",
               s.opt.queue, static_cast<unsigned long long>(s.n.received),
               static_cast<unsigned long long>(s.n.accepted), s.held.size(),
               static_cast<unsigned long long>(s.n.enobufs),
               static_cast<unsigned long long>(s.n.verdict_errors),
               kernel_counters(s.opt.queue).c_str());
}

// The kernel queue is --limit packets long and counts every packet we have
// not yet given a verdict, so it tail-drops (queue_dropped) before we could
// ever hold more than --limit: the emulated link's buffer.
int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* s = static_cast<State*>(data);
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == nullptr) return 0;
  uint32_t id = ntohl(ph->packet_id);
  ++s->n.received;
  Clock::time_point now = Clock::now();
  Clock::time_point sent = now;
  if (s->opt.rate_bps != 0) {
    unsigned char* payload = nullptr;
    int len = nfq_get_payload(nfa, &payload);
    if (len < 0) len = 0;
    // Serialisation time of this packet on the link, after those before it.
    Nanos tx{static_cast<int64_t>(static_cast<uint64_t>(len) * 8 * 1000000000ULL /
                                  s->opt.rate_bps)};
    Clock::time_point start = s->link_free > now ? s->link_free : now;
    sent = start + tx;
    s->link_free = sent;
  }
  s->held.push_back(Held{id, sent + s->opt.delay});
  return 0;
}

// Releases every packet whose time has come; returns the time until the next
// one is due (negative: nothing held).
Nanos release_due(State& s) {
  Clock::time_point now = Clock::now();
  while (!s.held.empty() && s.held.front().due <= now) {
    if (nfq_set_verdict(s.qh, s.held.front().id, NF_ACCEPT, 0, nullptr) < 0)
      ++s.n.verdict_errors;
    else
      ++s.n.accepted;
    s.held.pop_front();
  }
  if (s.held.empty()) return Nanos{-1};
  Nanos wait = s.held.front().due - now;
  return wait < Nanos{0} ? Nanos{0} : wait;
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  if (!parse_args(argc, argv, s.opt)) return usage();

  nfq_handle* h = nfq_open();
  if (h == nullptr) {
    std::perror("linkem: nfq_open");
    return 1;
  }
  s.qh = nfq_create_queue(h, s.opt.queue, &on_packet, &s);
  if (s.qh == nullptr) {
    std::fprintf(stderr, "linkem: cannot bind queue %u: %s\n", s.opt.queue, std::strerror(errno));
    nfq_close(h);
    return 1;
  }
  // Only the packet length is needed, and only for the rate limit.
  uint8_t mode = s.opt.rate_bps != 0 ? NFQNL_COPY_PACKET : NFQNL_COPY_META;
  if (nfq_set_mode(s.qh, mode, 0xffff) < 0) {
    std::perror("linkem: nfq_set_mode");
    return 1;
  }
  if (nfq_set_queue_maxlen(s.qh, s.opt.limit) < 0) {
    std::perror("linkem: nfq_set_queue_maxlen");
    return 1;
  }
  int fd = nfq_fd(h);
  // Every queued packet costs one netlink message (a few hundred bytes in
  // meta mode, up to the packet size when copying); size the buffer so that a
  // full queue fits. SO_RCVBUFFORCE passes rmem_max (we run as root).
  int rcvbuf = static_cast<int>(
      std::min<uint64_t>(static_cast<uint64_t>(s.opt.limit) * (s.opt.rate_bps ? 2048 : 512),
                         256u << 20));
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
    nfnl_rcvbufsiz(nfq_nfnlh(h), static_cast<unsigned>(rcvbuf));

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::fprintf(stderr, "linkem: queue %u delay %lld ms rate %llu kbit/s limit %u\n", s.opt.queue,
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(s.opt.delay).count()),
               static_cast<unsigned long long>(s.opt.rate_bps / 1000), s.opt.limit);
  std::fflush(stderr);

  std::vector<char> buf(256 * 1024);
  Clock::time_point next_stats = Clock::now() + std::chrono::milliseconds(s.opt.stats_ms);
  while (!g_stop) {
    Nanos timeout = release_due(s);
    if (s.opt.stats_ms > 0) {
      Clock::time_point now = Clock::now();
      if (now >= next_stats) {
        print_stats(s);
        next_stats = now + std::chrono::milliseconds(s.opt.stats_ms);
      }
      Nanos to_stats = next_stats - now;
      if (timeout < Nanos{0} || to_stats < timeout) timeout = to_stats;
    }
    // ppoll: nanosecond timeouts, so packets leave within the scheduler's
    // wake-up latency of their due time rather than up to 1 ms late.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    pollfd p{fd, POLLIN, 0};
    int r = ppoll(&p, 1, timeout < Nanos{0} ? nullptr : &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::perror("linkem: poll");
      break;
    }
    if (r == 0) continue;
    // Drain what is there, but keep releasing on time under a steady stream.
    for (int i = 0; i < 256; ++i) {
      ssize_t len = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (len < 0) {
        if (errno == ENOBUFS) {
          ++s.n.enobufs;
          continue;
        }
        break;
      }
      nfq_handle_packet(h, buf.data(), static_cast<int>(len));
    }
  }
  // Whatever is still held goes out now rather than being lost with us.
  for (const Held& p : s.held) {
    if (nfq_set_verdict(s.qh, p.id, NF_ACCEPT, 0, nullptr) < 0)
      ++s.n.verdict_errors;
    else
      ++s.n.accepted;
  }
  s.held.clear();
  print_stats(s);
  nfq_destroy_queue(s.qh);
  nfq_close(h);
  return 0;
}
