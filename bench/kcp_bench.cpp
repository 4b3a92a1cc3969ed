// KCP engine throughput: segments per second through two engines joined in
// memory (no loss), and heap bytes allocated per segment once the
// conversation is in steady state (the target is 0: segment data come from
// the packet pool, the queues keep their storage).
//
// Baseline in the same run: the same datagrams copied through the same
// in-memory link without the engines (the memory-copy ceiling). The ratio
// engine / baseline is printed last.
//
//   build-x/bench/kcp_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "kcp/kcp.h"
#include "ratio_reporter.h"

namespace zenmar::kcp {
namespace {

// A preallocated in-memory link: datagrams are copied into fixed slots, so
// the link itself never allocates.
class Wire {
 public:
  Wire() : slots_(4096) {}
  void put(std::span<const uint8_t> d) {
    Slot& s = slots_[tail_++ % slots_.size()];
    std::memcpy(s.bytes.data(), d.data(), d.size());
    s.len = d.size();
  }
  template <class F>
  void drain(F&& f) {
    for (; head_ < tail_; ++head_) {
      Slot& s = slots_[head_ % slots_.size()];
      f(std::span<const uint8_t>(s.bytes.data(), s.len));
    }
  }

 private:
  struct Slot {
    std::array<uint8_t, 3000> bytes;
    std::size_t len = 0;
  };
  std::vector<Slot> slots_;
  std::size_t head_ = 0, tail_ = 0;
};

struct Pair {
  explicit Pair(bool stream)
      : a(1, [this](std::span<const uint8_t> d) { ab.put(d); }, clock),
        b(1, [this](std::span<const uint8_t> d) { ba.put(d); }, clock) {
    for (KCP* k : {&a, &b}) {
      k->SetStreamMode(stream);
      k->NoDelay(0, 10, 0, 1);  // the multi link's setting
      k->WndSize(1024, 1024);
      k->SetMtu(1350);
    }
  }
  base::FakeClock clock;
  Wire ab, ba;
  KCP a, b;
};

// One round: the writer queues `writes` pieces of `size` bytes, both sides
// flush, the reader drains. Returns segments delivered.
int64_t round(Pair& p, const std::vector<uint8_t>& piece, int writes, std::vector<uint8_t>& sink) {
  for (int i = 0; i < writes; ++i) p.a.Send(piece);
  uint32_t before = p.b.rcv_nxt();
  p.a.flush(false);
  p.ab.drain([&](std::span<const uint8_t> d) { p.b.Input(d, true, false); });
  for (int n; (n = p.b.Recv(sink)) > 0;) benchmark::DoNotOptimize(sink.data());
  p.b.flush(false);
  p.ba.drain([&](std::span<const uint8_t> d) { p.a.Input(d, true, false); });
  p.clock.advance(std::chrono::milliseconds(10));
  return static_cast<int64_t>(p.b.rcv_nxt() - before);
}

void run_engine(benchmark::State& state, bool stream, std::size_t size, int writes) {
  Pair p(stream);
  std::vector<uint8_t> piece(size, 0x5A), sink(1 << 16);
  for (int i = 0; i < 200; ++i) round(p, piece, writes, sink);  // reach steady state

  int64_t segments = 0;
  const auto before = bench::AllocationsSoFar();
  for (auto _ : state) segments += round(p, piece, writes, sink);
  const auto after = bench::AllocationsSoFar();
  const uint64_t bytes = after.bytes - before.bytes, count = after.count - before.count;

  state.SetItemsProcessed(segments);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * writes * static_cast<int64_t>(size));
  state.counters["heap_bytes_per_segment"] = segments ? static_cast<double>(bytes) / static_cast<double>(segments) : 0;
  state.counters["allocs_per_segment"] = segments ? static_cast<double>(count) / static_cast<double>(segments) : 0;
}

// Full segments in message mode (one Send per 1326-byte segment).
void BM_EngineFullSegments(benchmark::State& state) { run_engine(state, false, 1326, 64); }
// Small writes coalesced in stream mode.
void BM_EngineStreamSmallWrites(benchmark::State& state) { run_engine(state, true, 100, 64 * 13); }

// Baseline: the same datagram sizes copied through the same link, no engine.
void BM_BaselineCopy(benchmark::State& state) {
  Wire w;
  std::vector<uint8_t> dgram(1350, 0x5A), sink(1350);
  int64_t segments = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) w.put(dgram);
    w.drain([&](std::span<const uint8_t> d) {
      std::memcpy(sink.data(), d.data(), d.size());
      benchmark::DoNotOptimize(sink.data());
    });
    segments += 64;
  }
  state.SetItemsProcessed(segments);
}

BENCHMARK(BM_BaselineCopy);
BENCHMARK(BM_EngineFullSegments);
BENCHMARK(BM_EngineStreamSmallWrites);

}  // namespace
}  // namespace zenmar::kcp

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zenmar::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter.rates;
  if (r.count("BM_BaselineCopy") && r["BM_BaselineCopy"] > 0) {
    for (const char* name : {"BM_EngineFullSegments", "BM_EngineStreamSmallWrites"}) {
      if (r.count(name)) std::printf("ratio %s / BM_BaselineCopy (segments/s): %.3f\n", name, r[name] / r["BM_BaselineCopy"]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
