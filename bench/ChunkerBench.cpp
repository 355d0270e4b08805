// Throughput of the content-defined chunker on random data: the rolling
// checksum alone, and the whole chunker reading from an in-memory stream.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "engine/Rollsum.h"
#include "engine/SynchronousChunker.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"

namespace {

const vog::Bytes& randomData() {
  // The fixed seed makes the same 64 MiB on every run, so boundary and chunk counts can be
  // compared between runs.
  static const vog::Bytes data = [] {
    vog::Bytes d(64 * 1024 * 1024);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= d.size(); i += 8) {
      const std::uint64_t v = rng();
      // The low byte goes first, whatever the byte order of the machine.
      for (int k = 0; k < 8; ++k) d[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return d;
  }();
  return data;
}

void BM_Rollsum(benchmark::State& state) {
  const vog::Bytes& data = randomData();
  std::size_t boundaries = 0;
  for (auto _ : state) {
    vog::Rollsum rs;
    std::size_t pos = 0;
    while (pos < data.size()) {
      // A call stops at a boundary or at the end of the data and tells how many bytes it took. The
      // same checksum object carries on from there.
      const auto rolled = rs.rollUntilBoundary(data.data() + pos, data.size() - pos);
      pos += rolled.count;
      if (rolled.boundary) ++boundaries;
    }
    benchmark::DoNotOptimize(rs.s2());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  // The total covers all iterations; dividing gives the count for one pass, so 24,000 over 3
  // iterations reads as 8,000.
  state.counters["boundaries"] = benchmark::Counter(static_cast<double>(boundaries) / state.iterations());
}
BENCHMARK(BM_Rollsum)->Unit(benchmark::kMillisecond);

void BM_SynchronousChunker(benchmark::State& state) {
  const vog::Bytes& data = randomData();
  std::size_t chunks = 0;
  for (auto _ : state) {
    vog::BufferedInputStream bis(vog::DataInputStream::overView(data, "bench"));
    // Compression is off, so its cost stays out of the figure.
    vog::SynchronousChunker chunker(bis, data.size(), false);
    while (chunker.hasMoreChunks()) {
      auto chunk = chunker.nextChunk();
      if (!chunk) state.SkipWithError("nextChunk failed");
      benchmark::DoNotOptimize(chunk->data().data());
      ++chunks;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks) / state.iterations());
}
BENCHMARK(BM_SynchronousChunker)->Unit(benchmark::kMillisecond);

}  // namespace
