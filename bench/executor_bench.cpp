// Pipes as the agent serves them, on loopback: what a pipe stream gets
// through the service executor, against a plain TCP splice of the same
// bytes in the same run.
//
//   splice    client -> splice (two 20480-byte copy loops) -> source
//   tcp pipe  client -> the node connection's side of a pipe (a raw bridge
//             connection spliced with executor::Conn of tcp://source)
//   file GET  client -> executor::Serve of a file:// rule (the HTTP file
//             server on the stream), GET of a file of the same size
//
// The source writes BYTES (default 64 MiB) and closes; the client reads
// them all. Best of 3 each. Then request latency: small GETs (a 100-byte
// file) one after another on one stream through the file server, and the
// same through the splice to a responder that answers every request head
// with a canned answer of the same size; median and p99. Also a new stream
// per GET (every requester connection is a new pipe).
//
//   build-x/bench/executor_bench [BYTES] [REQUESTS]
//
// Last lines: "ratio tcp/splice: X", "ratio file/splice: X" (throughput)
// and "ratio file/splice p50 latency: X".
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "base/buffer_pool.h"
#include "base/conn.h"
#include "base/task.h"
#include "bridge/conn.h"
#include "bridge/log.h"
#include "executor/executor.h"

namespace base = zenmar::base;
namespace bridge = zenmar::bridge;
namespace executor = zenmar::executor;
namespace define = zenmar::define;
using zenmar::Context;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "executor_bench: %s\n", what.c_str());
  std::exit(1);
}

std::span<const uint8_t> bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A loopback listener whose every connection runs `fn` on a task.
class Server {
 public:
  explicit Server(std::function<void(std::shared_ptr<base::Conn>)> fn) : fn_(std::move(fn)) {
    auto l = base::listen_tcp("127.0.0.1", 0);
    if (!l) die(l.error().text());
    listener_ = std::move(*l);
    accept_ = base::go([this] {
      for (;;) {
        auto c = listener_->accept(Context::background());
        if (!c) return;
        std::shared_ptr<base::Conn> conn = std::move(*c);
        std::lock_guard lock(mu_);
        tasks_.push_back(base::go([this, conn] {
          fn_(conn);
          (void)conn->close();
        }));
      }
    });
  }
  ~Server() {
    listener_->close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t.join();
  }
  uint16_t port() const { return listener_->port(); }

 private:
  std::function<void(std::shared_ptr<base::Conn>)> fn_;
  std::unique_ptr<base::TcpListener> listener_;
  base::Task accept_;
  std::mutex mu_;
  std::list<base::Task> tasks_;
};

std::unique_ptr<base::Conn> dial(uint16_t port) {
  auto c = base::dial_tcp(Context::background(), "127.0.0.1", port, std::chrono::seconds(5));
  if (!c) die(c.error().text());
  return std::move(*c);
}

// One direction of a plain splice.
void copy(base::Conn& from, base::Conn& to) {
  std::vector<uint8_t> buf(base::kSpliceBufferSize);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) break;
    if (!to.write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)to.close_write();
}

void plain_splice(std::shared_ptr<base::Conn> in, uint16_t target) {
  std::shared_ptr<base::Conn> out = dial(target);
  auto back = base::go([in, out] { copy(*out, *in); });
  copy(*in, *out);
  back.join();
  (void)out->close();
}

// Reads until the end; returns the byte count.
std::size_t drain(base::Conn& c) {
  std::vector<uint8_t> buf(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return total;
    total += *n;
  }
}

double mib_per_s(std::size_t n, Clock::duration d) {
  return static_cast<double>(n) / (1 << 20) / std::chrono::duration<double>(d).count();
}

double best_of_3(const char* name, std::size_t want, const std::function<std::size_t()>& run) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    const std::size_t got = run();
    const auto d = Clock::now() - t0;
    if (got < want) die(std::string(name) + ": short transfer " + std::to_string(got));
    best = std::max(best, mib_per_s(want, d));
  }
  std::printf("%-10s %8.0f MiB/s\n", name, best);
  return best;
}

// Reads one HTTP answer with a Content-Length from `c` (keep-alive).
bool read_answer(base::Conn& c, std::string& pending) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = pending.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      const std::size_t len = std::stoul(pending.substr(cl + 16));
      if (pending.size() >= end + 4 + len) {
        pending.erase(0, end + 4 + len);
        return true;
      }
    }
    auto n = c.read(buf);
    if (!n || *n == 0) return false;
    pending.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

struct Latency {
  double p50_us, p99_us;
};

Latency percentiles(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

Latency keep_alive_gets(uint16_t port, const std::string& request, int count) {
  auto c = dial(port);
  std::string pending;
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!c->write(bytes(request)) || !read_answer(*c, pending)) die("GET failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)c->close();
  return percentiles(us);
}

Latency new_stream_gets(uint16_t port, const std::string& request, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto c = dial(port);
    std::string pending;
    if (!c->write(bytes(request)) || !read_answer(*c, pending)) die("GET failed");
    (void)c->close();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return percentiles(us);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::stoull(argv[1]) : std::size_t{64} << 20;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  // The bridge's debug trace of every closed pipe would swamp the figures.
  bridge::SetLogHooks({.Debug = zenmar::logger::Logf(), .Error = bridge::ErrorLog()});

  char tmpl[] = "/tmp/zenmar-executor-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::vector<uint8_t> pattern(1 << 20);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 131 + 7);
  {
    std::ofstream f(dir / "big.bin", std::ios::binary);
    for (std::size_t done = 0; done < total;) {
      const std::size_t n = std::min(pattern.size(), total - done);
      f.write(reinterpret_cast<const char*>(pattern.data()), static_cast<std::streamsize>(n));
      done += n;
    }
    std::ofstream(dir / "small.txt") << std::string(100, 's');
  }

  // The source: `total` bytes, then the end.
  Server source([&](std::shared_ptr<base::Conn> c) {
    for (std::size_t done = 0; done < total;) {
      const std::size_t n = std::min(pattern.size(), total - done);
      if (!c->write(std::span<const uint8_t>(pattern.data(), n))) return;
      done += n;
    }
    (void)c->close_write();
    drain(*c);
  });
  Server splice([&](std::shared_ptr<base::Conn> c) { plain_splice(c, source.port()); });

  define::ForwardRule tcp_rule;
  tcp_rule.Dst = *define::URL::parse("tcp://127.0.0.1:" + std::to_string(source.port()));
  Server tcp_pipe([&](std::shared_ptr<base::Conn> c) {
    auto dst = executor::Conn(Context::background(), tcp_rule);
    if (!dst) die(dst.error().text());
    // The node connection's side: the pipe stream as a raw bridge
    // connection, spliced with the destination.
    struct Borrowed final : base::Conn {
      explicit Borrowed(std::shared_ptr<base::Conn> c) : c_(std::move(c)) {}
      using base::Conn::read;
      using base::Conn::write;
      zenmar::Result<std::size_t> read(const Context& ctx, std::span<uint8_t> b) override { return c_->read(ctx, b); }
      zenmar::Status write(const Context& ctx, std::span<const uint8_t> d) override { return c_->write(ctx, d); }
      zenmar::Status close() override { return c_->close(); }
      zenmar::Status close_write() override { return c_->close_write(); }
      void set_read_deadline(time_point t) override { c_->set_read_deadline(t); }
      void set_write_deadline(time_point t) override { c_->set_write_deadline(t); }
      std::string local_address() const override { return c_->local_address(); }
      std::string remote_address() const override { return c_->remote_address(); }
      std::shared_ptr<base::Conn> c_;
    };
    auto pc = std::make_shared<bridge::ConnImpl>(
        std::make_unique<Borrowed>(c),
        [](const Context&, bridge::Conn&, zenmar::proto::Reader&, const bridge::Reply*) { return base::ok(); },
        [](bridge::Conn&) {});
    pc->Upgrade(bridge::kTypeRaw);
    pc->Splice(Context::background(), **dst);
    pc->Wait();
  });

  define::ForwardRule file_rule;
  file_rule.Dst = *define::URL::parse("file://" + dir.string());
  auto serve = executor::Serve(file_rule, [](std::string_view) { return std::string(); });
  if (!serve) die(serve.error().text());
  Server file_pipe([&](std::shared_ptr<base::Conn> c) { (*serve)(Context::background(), *c); });

  // A responder behind the splice for the latency baseline: every request
  // head gets the file server's answer to a small GET, canned.
  std::string canned;
  {
    auto c = dial(file_pipe.port());
    const std::string req = "GET " + (dir / "small.txt").string() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)c->write(bytes(req));
    std::vector<uint8_t> buf(4096);
    while (auto n = c->read(buf)) {
      if (*n == 0) break;
      canned.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    auto p = canned.find("Connection: close\r\n");
    if (p != std::string::npos) canned.erase(p, 19);
  }
  Server responder([&](std::shared_ptr<base::Conn> c) {
    std::string pending;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        pending.erase(0, end + 4);
        if (!c->write(bytes(canned))) return;
        continue;
      }
      auto n = c->read(buf);
      if (!n || *n == 0) return;
      pending.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  });
  Server splice_to_responder([&](std::shared_ptr<base::Conn> c) { plain_splice(c, responder.port()); });

  std::printf("%zu bytes per run, best of 3\n", total);
  const double s = best_of_3("splice", total, [&] {
    auto c = dial(splice.port());
    return drain(*c);
  });
  const double t = best_of_3("tcp pipe", total, [&] {
    auto c = dial(tcp_pipe.port());
    return drain(*c);
  });
  const std::string big_get = "GET " + (dir / "big.bin").string() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const double f = best_of_3("file GET", total, [&] {
    auto c = dial(file_pipe.port());
    (void)c->write(bytes(big_get));
    return drain(*c);
  });

  const std::string small_get = "GET " + (dir / "small.txt").string() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const Latency ls = keep_alive_gets(splice_to_responder.port(), small_get, requests);
  const Latency lf = keep_alive_gets(file_pipe.port(), small_get, requests);
  const Latency ns = new_stream_gets(splice_to_responder.port(), small_get, requests / 4);
  const Latency nf = new_stream_gets(file_pipe.port(), small_get, requests / 4);
  std::printf("small GET, one stream, %d requests:  splice+canned p50 %.0f us p99 %.0f us; file server p50 %.0f us p99 %.0f us\n",
              requests, ls.p50_us, ls.p99_us, lf.p50_us, lf.p99_us);
  std::printf("small GET, new stream each, %d:      splice+canned p50 %.0f us p99 %.0f us; file server p50 %.0f us p99 %.0f us\n",
              requests / 4, ns.p50_us, ns.p99_us, nf.p50_us, nf.p99_us);
  fs::remove_all(dir);
  std::printf("ratio tcp/splice: %.2f\n", t / s);
  std::printf("ratio file/splice: %.2f\n", f / s);
  std::printf("ratio file/splice p50 latency: %.2f\n", lf.p50_us / ls.p50_us);
  return 0;
}
