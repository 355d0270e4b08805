// The storage layer's in-memory indexes: loading an object set of 1,000,000
// records from its cache file in a fresh process (rate and memory held),
// without and with the listed digests kept beside it (an S3 listing's MD5
// ETag for every object), existence checks in it, and membership lookups in
// a pack set's index over 200 packs.
#include <sys/resource.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "HeapBytes.h"
#include "destinations/Target.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "repository/BinarySHA1.h"
#include "repository/PackBuilder.h"
#include "repository/PackSet.h"
#include "repository/TargetObjectSet.h"
#include "../tests/repository/MemoryDoze.h"

namespace {

using namespace vog;

constexpr const char* kStorageComputer = "11111111-2222-3333-4444-555555555555";
constexpr const char* kStorageTargetUUID = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
constexpr std::size_t kStorageObjects = 1'000'000;

std::string sha1For(std::uint64_t i) {
  std::mt19937_64 rng(i * 2654435761u + 1);
  return fmt::format("{:016x}{:016x}{:08x}", rng(), rng(), static_cast<std::uint32_t>(rng()));
}

// Bytes the allocator has handed out and not taken back.
using vogbench::heapBytesInUse;

Target benchTarget() {
  return Target(kStorageTargetUUID, *EndpointURL::createWithString("https://s3.amazonaws.com/bench-bucket"),
                TargetSchedule(), false);
}

// A scratch user library holding a cache file of kStorageObjects records.
struct CacheFile {
  std::filesystem::path root;
  CacheFile() {
    root = std::filesystem::temp_directory_path() / fmt::format("vog-bench-{}", ::getpid());
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    const auto dir = root / "Vog" / "Cache.noindex" / kStorageTargetUUID / kStorageComputer;
    std::filesystem::create_directories(dir);
    Bytes out;
    out.reserve(kStorageObjects * 150);
    IntegerIO::writeUInt32(TargetObjectSet::kSignature, out);
    IntegerIO::writeUInt32(TargetObjectSet::kVersion, out);
    const std::string prefix = fmt::format("/bench-bucket/{}/objects/", kStorageComputer);
    for (std::size_t i = 0; i < kStorageObjects; ++i) {
      const std::string sha1 = sha1For(i);
      StringIO::write(std::string_view(sha1), out);
      StringIO::write(std::string_view(prefix + sha1), out);
      DateIO::write(Date::fromMillis(1'600'000'000'000 + static_cast<std::int64_t>(i)), out);
      IntegerIO::writeInt64(static_cast<std::int64_t>(65536 + i % 1000), out);
      StringIO::write(std::string_view("STANDARD"), out);
      StringIO::write(std::nullopt, out);
    }
    std::ofstream(dir / "targetobjectset.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
  ~CacheFile() { std::filesystem::remove_all(root); }

  std::filesystem::path list() const {
    return root / "Vog" / "Cache.noindex" / kStorageTargetUUID / kStorageComputer / "targetobjectset.dat";
  }
  std::filesystem::path digests() const { return std::filesystem::path(list()).replace_extension(".digests"); }
  // The listed digests beside the list, one MD5 (folded) per object, as a
  // listing of an S3 destination leaves them; or none.
  void keepDigests(bool keep) const {
    std::filesystem::remove(digests());
    if (!keep) return;
    struct stat st {};
    if (::stat(list().c_str(), &st) != 0) return;
    Bytes out;
    out.reserve(32 + kStorageObjects * 29);
    IntegerIO::writeUInt32(TargetObjectSet::kDigestsSignature, out);
    IntegerIO::writeUInt32(TargetObjectSet::kDigestsVersion, out);
    IntegerIO::writeUInt64(static_cast<std::uint64_t>(st.st_dev), out);
    IntegerIO::writeUInt64(static_cast<std::uint64_t>(st.st_ino), out);
    IntegerIO::writeUInt64(static_cast<std::uint64_t>(st.st_size), out);
    std::array<std::uint8_t, 20> raw{};
    for (std::size_t i = 0; i < kStorageObjects; ++i) {
      BinarySHA1::parse(sha1For(i), raw);
      out.insert(out.end(), raw.begin(), raw.end());
      out.push_back(1);  // an MD5
      IntegerIO::writeUInt64(i * 0x9E3779B97F4A7C15ULL, out);
    }
    std::ofstream(digests(), std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
};

CacheFile& cacheFile() {
  static CacheFile file;
  return file;
}

// One load in a process of its own, as a job's first load runs: the set-up
// leaves a warm heap behind in this process. The child is this program
// again, running this benchmark alone, told by the environment to load once
// and print "LOAD seconds heldBytes cpuSeconds" (the CPU time is the
// whole child's, start-up included: on a busy machine it shows what the
// wall time hides).
void loadOnceAndExit() {
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t before = heapBytesInUse();
  auto set = TargetObjectSet::create(benchTarget(), StorageType::S3, kStorageComputer, false, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!set || (*set)->count() != kStorageObjects) ::_exit(1);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("LOAD %.6f %zu %.6f\n", seconds, heapBytesInUse() - before, cpu);
  std::fflush(stdout);
  ::_exit(0);
}

void BM_ObjectSetLoad1M(benchmark::State& state) {
  if (std::getenv("VOG_BENCH_LOAD_OBJECT_SET")) loadOnceAndExit();
  cacheFile().keepDigests(state.range(0) != 0);
  double held = 0, seconds = 0, cpuSeconds = 0;
  for (auto _ : state) {
    const std::string command = "VOG_BENCH_LOAD_OBJECT_SET=1 " +
                                std::filesystem::canonical("/proc/self/exe").string() +
                                " --benchmark_filter=BM_ObjectSetLoad1M";
    FILE* child = ::popen(command.c_str(), "r");
    double s = 0, cpu = 0;
    std::size_t h = 0;
    bool read = false;
    char line[256];
    while (child && std::fgets(line, sizeof line, child)) {
      if (std::sscanf(line, "LOAD %lf %zu %lf", &s, &h, &cpu) == 3) read = true;
    }
    if (!child || ::pclose(child) != 0 || !read) {
      state.SkipWithError("load failed");
      return;
    }
    seconds += s;
    cpuSeconds += cpu;
    held = static_cast<double>(h);
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStorageObjects));
  state.counters["records_per_s_fresh"] = static_cast<double>(state.iterations() * kStorageObjects) / seconds;
  state.counters["records_per_cpu_s_fresh"] = static_cast<double>(state.iterations() * kStorageObjects) / cpuSeconds;
  state.counters["MB_held"] = held / 1e6;
  state.counters["bytes_per_entry"] = held / static_cast<double>(kStorageObjects);
}
BENCHMARK(BM_ObjectSetLoad1M)
    ->ArgName("digests")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

void BM_ObjectSetContains(benchmark::State& state) {
  cacheFile();
  auto set = TargetObjectSet::create(benchTarget(), StorageType::S3, kStorageComputer, false, nullptr);
  if (!set) {
    state.SkipWithError("load failed");
    return;
  }
  std::vector<std::string> probes;
  for (std::size_t i = 0; i < 4096; ++i) probes.push_back(i % 2 ? sha1For(i * 97) : sha1For(kStorageObjects + i));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::optional<std::uint64_t> size = (*set)->containsSHA1(probes[i++ & 4095]);
    found += size.has_value();
    benchmark::DoNotOptimize(size);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectSetContains);

void BM_PackSetContains(benchmark::State& state) {
  static test::MemoryDoze doze;
  constexpr int kPacks = 200, kPerPack = 1000;
  static bool built = [] {
    for (int p = 0; p < kPacks; ++p) {
      PackBuilder builder(doze, StorageType::S3, "bench-blobs", false);
      for (int i = 0; i < kPerPack; ++i) builder.addData(Bytes(32, static_cast<std::uint8_t>(i)), sha1For(p * kPerPack + i));
      if (!builder.commit()) return false;
    }
    return true;
  }();
  if (!built) {
    state.SkipWithError("packs failed");
    return;
  }
  PackSet set(doze, StorageType::S3, "bench-blobs", false, false);
  if (!set.containsBlobForSHA1(sha1For(0))) {
    state.SkipWithError("index load failed");
    return;
  }
  std::vector<std::string> probes;
  for (std::size_t i = 0; i < 4096; ++i) probes.push_back(sha1For(i % 2 ? i * 41 % (kPacks * kPerPack) : 10'000'000 + i));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto size = set.containsBlobForSHA1(probes[i++ & 4095]);
    if (!size) {
      state.SkipWithError("lookup failed");
      return;
    }
    found += size->has_value();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["objects"] = static_cast<double>(set.indexedObjectCount());
}
BENCHMARK(BM_PackSetContains);

}  // namespace
