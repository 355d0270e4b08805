// Rescanning an unchanged folder of N files against the trees of its last
// backup, beside `find DIR -printf '%T@ %s\n'` over the same folder in the
// same run (which stats every entry too). Counters: the rescan's time over
// find's, read calls made (from /proc/self/io: zero means no file was read),
// and how far the peak resident size rose during the rescans.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../tests/support/MemoryTreeSource.h"
#include "engine/BucketView.h"
#include "engine/CommitCalculator.h"
#include "engine/CommitCalculatorDelegate.h"
#include "engine/InProgress.h"
#include "engine/ToDoFileWriter.h"
#include "groundwork/shared/CacheOwnership.h"

namespace {

using namespace vog;

class AllSelected : public BucketView {
 public:
  explicit AllSelected(std::string path) : path_(std::move(path)) {}
  const Target& target() const override { return target_; }
  std::string computerUUID() const override { return "5E6F7A8B-0000-4000-8000-00000000000C"; }
  std::string bucketUUID() const override { return "9C8D7E6F-0000-4000-8000-00000000000B"; }
  std::string bucketName() const override { return "bench"; }
  std::string localPath() const override { return path_; }
  std::int32_t storageType() const override { return 1; }
  std::string description() const override { return path_; }
  Bytes toXMLData() const override { return {'x'}; }
  std::int32_t stateForPath(const std::string&, bool) override { return kSelected; }
  void enteredPath(const std::string&) override {}
  void leftPath(const std::string&) override {}

 private:
  Target target_{"0A1B2C3D-0000-4000-8000-00000000000A",
                 EndpointURL::createWithString("https://s3.amazonaws.com/bench").value(), TargetSchedule(), false};
  std::string path_;
};

class Quiet : public CommitCalculatorDelegate {
 public:
  Result<PauseAnswer> commitCalculatorPauseRequested() override { return PauseAnswer{}; }
  Result<void> commitCalculatorAddedUploadBytes(std::uint64_t) override { return {}; }
  Result<void> commitCalculatorStatusMessageDidChange(const std::string&) override { return {}; }
};

std::uint64_t procIO(const char* key) {
  std::ifstream f("/proc/self/io");
  std::string k;
  std::uint64_t v = 0;
  while (f >> k >> v) {
    if (k == key) return v;
  }
  return 0;
}

std::uint64_t procStatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}

// N files of 100 bytes in folders of 100 files, ten folders per parent.
struct Fixture {
  std::filesystem::path base;
  std::string root;
  test::MemoryTreeSource source;
  BlobKey treeKey;
  double findSeconds = 0;

  explicit Fixture(int files) : base(std::filesystem::temp_directory_path() /
                                     ("vog_changecalc_bench_" + std::to_string(::getpid()) + "_" +
                                      std::to_string(files))),
                                root((base / "folder").string()),
                                treeKey(source.newKey()) {
    const std::string data(100, 'x');
    for (int i = 0; i < files; ++i) {
      const auto dir = base / "folder" / ("p" + std::to_string(i / 1000)) / ("d" + std::to_string(i / 100));
      if (i % 100 == 0) std::filesystem::create_directories(dir);
      const int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      (void)!::write(fd, data.data(), data.size());
      ::close(fd);
    }
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
    treeKey = source.snapshot(root);
    // find's best of three, warm cache like the rescans.
    findSeconds = 1e9;
    for (int k = 0; k < 3; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string cmd = "find " + root + " -printf '%T@ %s\\n' > /dev/null";
      if (std::system(cmd.c_str()) != 0) std::abort();
      findSeconds = std::min(findSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  ~Fixture() { std::filesystem::remove_all(base); }
};

Fixture& fixture(int files) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[files];
  if (!f) f = std::make_unique<Fixture>(files);
  return *f;
}

void BM_FindPrintf(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const std::string cmd = "find " + f.root + " -printf '%T@ %s\\n' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RescanUnchanged(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  AllSelected bucket(f.root);
  Quiet delegate;
  const Commit oldCommit("me", "", std::nullopt, f.treeKey, "file://bench/folder", Date::fromMillis(1), std::nullopt,
                         false, true, bucket.toXMLData());
  ToDoFileWriter main;
  (void)main.truncate();
  const std::string status = InProgress::bucketInProgressDir(bucket.target().targetUUID(), bucket.computerUUID(),
                                                             bucket.bucketUUID()) + "/statusV2.plist";
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak resident size count
  const std::uint64_t rssBefore = procStatusKB("VmRSS:");
  const std::uint64_t readsBefore = procIO("syscr:");
  double seconds = 0;
  std::uint64_t changed = 0;
  for (auto _ : state) {
    ::unlink(status.c_str());  // else the next run takes over the saved calculation
    const auto t0 = std::chrono::steady_clock::now();
    CommitCalculator calc(f.source, oldCommit, f.treeKey, bucket, delegate, main);
    auto r = calc.calculate();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().description().c_str());
    changed += calc.changedDirsFile().changedDirsCount() + calc.total();
  }
  const double perRun = seconds / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["vs_find"] = perRun / f.findSeconds;
  state.counters["find_ms"] = f.findSeconds * 1000;
  state.counters["reads_per_run"] =
      static_cast<double>(procIO("syscr:") - readsBefore) / static_cast<double>(state.iterations());
  state.counters["peak_rss_rise_kB"] = static_cast<double>(procStatusKB("VmHWM:") > rssBefore
                                                               ? procStatusKB("VmHWM:") - rssBefore
                                                               : 0);
  state.counters["changed"] = static_cast<double>(changed);
}

BENCHMARK(BM_FindPrintf)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescanUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
