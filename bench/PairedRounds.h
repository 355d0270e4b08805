// Paired rounds for a Google Benchmark function that sets an operation of
// ours beside its reference: each benchmark iteration is one round that runs
// both, the order swapping every round, so that both see the same machine
// load; the figures are the medians of each side and of the rounds' ratios,
// never a reference measured once at set-up. Give the benchmark a fixed,
// odd ->Iterations(n) so that every run makes the same number of rounds.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vogbench {

class PairedRounds {
 public:
  // One round: `ours` and `reference` each run once and are timed alone;
  // whatever the round needs besides (set-up, clean-up) stays outside them.
  template <class Ours, class Reference>
  void round(Ours&& ours, Reference&& reference) {
    if (ours_.size() % 2 == 0) {
      ours_.push_back(seconds(ours));
      reference_.push_back(seconds(reference));
    } else {
      reference_.push_back(seconds(reference));
      ours_.push_back(seconds(ours));
    }
  }

  // Counters "ours_ms" and "<name>_ms" (medians), "ours_per_<name>" (the
  // median of the rounds' time ratios; below 1 is faster than the
  // reference) and, given the bytes one run handles, "ours_MBps" and
  // "<name>_MBps" from the medians.
  void report(benchmark::State& state, const std::string& referenceName, double bytesPerRun = 0) const {
    if (ours_.empty()) return;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours_.size(); ++i) ratios.push_back(ours_[i] / reference_[i]);
    const double ours = median(ours_), reference = median(reference_);
    state.counters["ours_ms"] = ours * 1000;
    state.counters[referenceName + "_ms"] = reference * 1000;
    state.counters["ours_per_" + referenceName] = median(ratios);
    if (bytesPerRun > 0) {
      state.counters["ours_MBps"] = bytesPerRun / ours / 1e6;
      state.counters[referenceName + "_MBps"] = bytesPerRun / reference / 1e6;
    }
    state.counters["rounds"] = static_cast<double>(ours_.size());
  }

 private:
  template <class F>
  static double seconds(F& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::vector<double> ours_, reference_;
};

}  // namespace vogbench
