// Frames and bridge requests over an in-memory pipe (base::pipe: synchronous,
// unbuffered, so every write meets one read on the other side).
//
//   BM_FramePackUnpack/N   one frame of N payload bytes: Pack through the
//                          4096-byte buffered writer, Unpack through the
//                          buffered reader on a second thread, payload read
//   BM_BareWriteRead/N     baseline: the same 8 + N bytes as one write and
//                          one full read, no framing
//   BM_BridgeRequest/N     Command::request("echo", N bytes) answered by a
//                          CmdHandler on the other end (two bridge
//                          connections, each with its reader task)
//   BM_BarePingPong/N      baseline: a request's bytes written and the
//                          reply's bytes read back by a bare echo thread
//                          (same byte counts as the bridge exchange)
//
// Messages per second are the items; the ratios subject / baseline are
// printed last.
//
//   build-x/bench/frame_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "bridge/command.h"
#include "bridge/conn.h"
#include "bridge/log.h"
#include "proto/frame.h"
#include "proto/stream.h"
#include "ratio_reporter.h"

namespace zenmar {
namespace {

std::vector<uint8_t> payload_of(std::size_t n) {
  std::vector<uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
  return p;
}

// Reads exactly buf.size() bytes; false at the end of the stream.
bool read_exact(base::Conn& c, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got));
    if (!n) return false;
    got += *n;
  }
  return true;
}

void BM_FramePackUnpack(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto [a, b] = base::pipe();
  const auto payload = payload_of(size);
  std::thread reader([&b = b, size] {
    proto::ConnStream cs(*b);
    proto::BufReader br(cs);
    std::vector<uint8_t> sink(size ? size : 1);
    for (;;) {
      auto st = proto::Unpack(br, [&](uint32_t, proto::Reader& r) -> Status {
        std::size_t got = 0;
        while (r.Remaining() > 0) {
          auto n = r.Read(std::span<uint8_t>(sink).subspan(got));
          if (!n) return base::fail(n.error());
          got += *n;
        }
        benchmark::DoNotOptimize(sink.data());
        return base::ok();
      });
      if (!st) return;
    }
  });
  proto::ConnStream cs(*a);
  proto::BufWriter bw(cs);
  for (auto _ : state) {
    auto c = proto::Pack(bw, 0, payload);
    if (!c.ok()) {
      state.SkipWithError("pack failed");
      break;
    }
  }
  (void)a->close();
  reader.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_BareWriteRead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t wire = proto::kHeaderSize + size;
  auto [a, b] = base::pipe();
  const auto bytes = payload_of(wire);
  std::thread reader([&b = b, wire] {
    std::vector<uint8_t> sink(wire);
    while (read_exact(*b, sink)) benchmark::DoNotOptimize(sink.data());
  });
  for (auto _ : state) {
    if (!a->write(bytes)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  (void)a->close();
  reader.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_BridgeRequest(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto [a, b] = base::pipe();
  auto ctx = Context::background().child();
  auto server = std::make_shared<bridge::ConnImpl>(
      std::move(b),
      bridge::CmdHandler([](const Context&, bridge::Conn&, std::string_view, std::span<const uint8_t> data)
                             -> Result<bridge::Bytes> { return bridge::Bytes(data.begin(), data.end()); }),
      [](bridge::Conn&) {});
  auto client = std::make_shared<bridge::ConnImpl>(
      std::move(a), [](const Context&, bridge::Conn&, proto::Reader&, const bridge::Reply*) { return base::ok(); },
      [](bridge::Conn&) {});
  server->Start(ctx);
  client->Start(ctx);
  bridge::Command cmd(client);
  const auto payload = payload_of(size);
  for (auto _ : state) {
    auto r = cmd.request(ctx, "echo", payload, bridge::kTypeFramed);
    if (!r || r->size() != size) {
      state.SkipWithError("request failed");
      break;
    }
  }
  (void)client->Close();
  (void)server->Close();
  ctx.cancel();
  client->Wait();
  server->Wait();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_BarePingPong(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // The bridge exchange on the wire: a frame "echo:" + data, answered by a
  // frame "r$echo:" + data.
  const std::size_t ask = proto::kHeaderSize + 5 + size, answer = proto::kHeaderSize + 7 + size;
  auto [a, b] = base::pipe();
  const auto request = payload_of(ask);
  std::thread echo([&b = b, ask, answer] {
    std::vector<uint8_t> in(ask);
    const auto out = payload_of(answer);
    while (read_exact(*b, in)) {
      if (!b->write(out)) return;
    }
  });
  std::vector<uint8_t> reply(answer);
  for (auto _ : state) {
    if (!a->write(request) || !read_exact(*a, reply)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  (void)a->close();
  echo.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Payload sizes: a small command, a full-size relayed packet.
BENCHMARK(BM_BareWriteRead)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_FramePackUnpack)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_BarePingPong)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_BridgeRequest)->Arg(64)->Arg(1400)->UseRealTime();

}  // namespace
}  // namespace zenmar

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The bridge's close banner is noise here.
  zenmar::bridge::SetLogHooks({.Debug = zenmar::logger::Logf(), .Error = zenmar::bridge::ErrorLog()});
  zenmar::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter.rates;
  const std::pair<const char*, const char*> pairs[] = {{"BM_FramePackUnpack", "BM_BareWriteRead"},
                                                       {"BM_BridgeRequest", "BM_BarePingPong"}};
  for (const char* arg : {"64", "1400"}) {
    for (auto [subject, base] : pairs) {
      const std::string s = std::string(subject) + "/" + arg + "/real_time";
      const std::string b = std::string(base) + "/" + arg + "/real_time";
      if (r.count(s) && r.count(b) && r[b] > 0) {
        std::printf("%s: %.0f msg/s, %s: %.0f msg/s, ratio %.3f\n", s.c_str(), r[s], b.c_str(), r[b], r[s] / r[b]);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
