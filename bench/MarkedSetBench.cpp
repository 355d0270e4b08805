// Memory and speed of the cleanup job's marked set: 1,000,000 SHA-1s (the
// marks of a backup with a million objects) in the flat set of binary
// values, beside a std::unordered_set of 40-digit strings for comparison, in
// paired rounds (fill, then look every value up).
// "bytesPerObject" is the heap the filled set holds per value;
// "peakBytesPerObject" the most it held per value at any moment, during a
// growth (both tables live at once); "stringsBytesPerObject" the same as
// "bytesPerObject" for the strings. The cleanup job needs the peak under 100.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "HeapBytes.h"
#include "PairedRounds.h"
#include "repository/SHA1Set.h"

namespace {

using namespace vog;

constexpr std::size_t kObjects = 1'000'000;

using vogbench::heapBytesInUse;

const std::vector<SHA1Set::Value>& values() {
  static const std::vector<SHA1Set::Value> v = [] {
    std::vector<SHA1Set::Value> out(kObjects);
    std::mt19937_64 rng(11);
    for (auto& value : out) {
      for (std::size_t i = 0; i < value.size(); i += 4) {
        const auto r = static_cast<std::uint32_t>(rng());
        std::memcpy(&value[i], &r, 4);
      }
    }
    return out;
  }();
  return v;
}

std::string hex(const SHA1Set::Value& v) {
  static const char* digits = "0123456789abcdef";
  std::string out(40, '0');
  for (std::size_t i = 0; i < 20; ++i) {
    out[2 * i] = digits[v[i] >> 4];
    out[2 * i + 1] = digits[v[i] & 15];
  }
  return out;
}

void BM_MarkedSetBesideStrings(benchmark::State& state) {
  const auto& in = values();
  double bytesPerObject = 0, peakBytesPerObject = 0, stringsBytesPerObject = 0;
  vogbench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round(
        [&] {
          const std::size_t before = heapBytesInUse();
          double peak = 0;
          SHA1Set set;
          std::size_t capacityBytes = 0;
          for (const auto& v : in) {
            set.insert(v);
            if (set.memoryUsage() != capacityBytes) {
              // A growth just happened: the old table and the new one were
              // both held, for the values in the set at that moment.
              if (set.size() >= 1000) {
                peak = std::max(peak, static_cast<double>(capacityBytes + set.memoryUsage()) /
                                          static_cast<double>(set.size()));
              }
              capacityBytes = set.memoryUsage();
            }
          }
          std::size_t found = 0;
          for (const auto& v : in) found += set.contains(v);
          benchmark::DoNotOptimize(found);
          bytesPerObject = static_cast<double>(heapBytesInUse() - before) / static_cast<double>(in.size());
          peakBytesPerObject = std::max(peak, bytesPerObject);
        },
        [&] {
          const std::size_t before = heapBytesInUse();
          std::unordered_set<std::string> set;
          for (const auto& v : in) set.insert(hex(v));
          std::size_t found = 0;
          for (const auto& v : in) found += set.contains(hex(v));
          benchmark::DoNotOptimize(found);
          stringsBytesPerObject = static_cast<double>(heapBytesInUse() - before) / static_cast<double>(in.size());
        });
  }
  rounds.report(state, "strings");
  state.counters["bytesPerObject"] = bytesPerObject;
  state.counters["peakBytesPerObject"] = peakBytesPerObject;
  state.counters["stringsBytesPerObject"] = stringsBytesPerObject;
}
BENCHMARK(BM_MarkedSetBesideStrings)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
