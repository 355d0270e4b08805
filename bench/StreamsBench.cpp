// Throughput of bulk data through a BufferedInputStream/BufferedOutputStream
// pair, of the binary encodings, and of our gzip (libdeflate) against zlib's
// deflate at the same level, on text and on random (incompressible) bytes, in
// paired rounds.
#include <benchmark/benchmark.h>

#include <random>

#include <zlib.h>

#include "PairedRounds.h"

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DataIO.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/Gzip.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"

namespace {

using namespace vog;

// An output that only counts, so the figure is the streams' own cost.
class NullOutputStream : public OutputStream {
 public:
  Result<std::int64_t> write(const std::uint8_t*, std::uint64_t len) override {
    n_ += len;
    return static_cast<std::int64_t>(len);
  }
  std::uint64_t bytesWritten() const override { return n_; }
  std::string description() const override { return "<null>"; }

 private:
  std::uint64_t n_ = 0;
};

Bytes sample(std::size_t n) {
  std::mt19937 rng(7);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>("the quick brown fox jumps over \n"[rng() % 32]);
  return b;
}

// Text for range(1) == 0, random bytes otherwise.
Bytes deflateInput(const benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (state.range(1) == 0) return sample(n);
  std::mt19937 rng(11);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Bulk copy in 64 KiB blocks, as the pack and chunk code moves data.
void BM_BufferedCopy(benchmark::State& state) {
  const Bytes src = sample(64 << 20);
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  Bytes buf(block);
  for (auto _ : state) {
    auto in = DataInputStream::overView(src, "bench");
    BufferedInputStream bis(*in);
    NullOutputStream sink;
    BufferedOutputStream bos(sink);
    for (;;) {
      auto n = bis.read(buf.data(), block);
      if (!n || *n == 0) break;
      if (!bos.writeFully(buf.data(), static_cast<std::uint64_t>(*n))) break;
    }
    (void)bos.flush();
    benchmark::DoNotOptimize(sink.bytesWritten());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_BufferedCopy)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// Records of small fields: integers and short strings through the buffers.
void BM_EncodeDecodeRecords(benchmark::State& state) {
  constexpr int kRecords = 100000;
  Bytes encoded;
  for (auto _ : state) {
    encoded.clear();
    {
      BufferedOutputStream bos(encoded);
      for (int i = 0; i < kRecords; ++i) {
        (void)IntegerIO::writeUInt64(static_cast<std::uint64_t>(i), bos);
        (void)IntegerIO::writeInt32(i, bos);
        (void)StringIO::write("0123456789abcdef0123456789abcdef01234567", bos);
      }
      (void)bos.flush();
    }
    auto in = DataInputStream::overView(encoded, "bench");
    BufferedInputStream bis(*in);
    std::uint64_t sum = 0;
    for (int i = 0; i < kRecords; ++i) {
      sum += *IntegerIO::readUInt64(bis);
      sum += static_cast<std::uint64_t>(*IntegerIO::readInt32(bis));
      sum += (*StringIO::read(bis))->size();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size() * 2));
}
BENCHMARK(BM_EncodeDecodeRecords)->Unit(benchmark::kMillisecond);

// Large data fields go through the buffers without a second copy.
void BM_DataIOLarge(benchmark::State& state) {
  const Bytes blob = sample(1 << 20);
  Bytes encoded;
  for (auto _ : state) {
    encoded.clear();
    {
      BufferedOutputStream bos(encoded);
      for (int i = 0; i < 32; ++i) (void)DataIO::write(blob, bos);
      (void)bos.flush();
    }
    auto in = DataInputStream::overView(encoded, "bench");
    BufferedInputStream bis(*in);
    std::size_t total = 0;
    for (int i = 0; i < 32; ++i) total += DataIO::read(bis)->size();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size() * 2));
}
BENCHMARK(BM_DataIOLarge)->Unit(benchmark::kMillisecond);

// zlib alone, level 6 with the gzip wrapper, one call into a buffer of
// deflateBound size: what every chunk cost before libdeflate.
std::uint64_t zlibDeflate(const Bytes& src) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, static_cast<uLong>(src.size())));
  zs.next_in = const_cast<Bytef*>(src.data());
  zs.avail_in = static_cast<uInt>(src.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  const std::uint64_t written = zs.total_out;
  deflateEnd(&zs);
  return written;
}

// Our deflate and zlib's in paired rounds on the same input.
void BM_GzipDeflateBesideZlib(benchmark::State& state) {
  const Bytes src = deflateInput(state);
  vogbench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round([&] { benchmark::DoNotOptimize(Gzip::gzipDeflate(src)->size()); },
                 [&] { benchmark::DoNotOptimize(zlibDeflate(src)); });
  }
  rounds.report(state, "zlib", static_cast<double>(src.size()));
}
BENCHMARK(BM_GzipDeflateBesideZlib)
    ->ArgsProduct({{64 << 10, 4 << 20}, {0, 1}})
    ->ArgNames({"bytes", "random"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseRealTime();

void BM_GzipInflate(benchmark::State& state) {
  const Bytes src = sample(4 << 20);
  const Bytes gz = *Gzip::gzipDeflate(src);
  for (auto _ : state) benchmark::DoNotOptimize(Gzip::gzipInflate(gz)->size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_GzipInflate)->Unit(benchmark::kMillisecond);

}  // namespace
