// Validation of an unchanged repository: one folder of many small files
// (VOG_VALIDATION_BENCH_FILES, default 20,000, in folders of 100) backed up
// once into the local-folder double, then the enforce job with the budget
// off, once without and once with validation (SKIP_VALIDATE). The counters
// give the destination operations of the validation alone (the difference
// of the two runs): listings, reads and writes, beside the number of trees.
// An unchanged repository should cost the reads of its trees (in packs, so a
// few pack reads) and no writes; the object list is listed once by the job.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Log.h"
#include "support/LocalTargetConnection.h"
#include "support/Provisioner.h"

namespace {

using namespace vog;
namespace fs = std::filesystem;
using Op = test::LocalRemoteFS::Operation;

constexpr const char* kValidationComputer = "11111111-2222-3333-4444-555555555555";
constexpr const char* kValidationTargetUUID = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
constexpr const char* kPassword = "bench pw";

class QuietOwner : public CommitterDelegate {
 public:
  bool committerShouldRetryOnTransientError(Error&) override { return false; }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t) override { return {}; }
  Result<void> committerStatusMessageDidChange(const std::string&) override { return {}; }
  Result<void> committerAddedToTransferred(std::uint64_t, bool, std::optional<HTTPThrottle>*) override { return {}; }
  void committerSubtractedFromTransferred(std::uint64_t) override {}
  void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey&, bool) override {}
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string&) override {}
  void bucketCommitterDidFailForBucketUUID(const std::string&, const Error&) override {}
};

struct Fixture {
  fs::path root;
  std::shared_ptr<test::LocalRemoteFS> remote;
  std::optional<Target> target;
  InMemoryKeychain keychain;
  QuietOwner owner;
  std::size_t files = 0;

  Fixture() {
    setLogLevel(LOG_LEVEL_ERROR);
    const char* n = std::getenv("VOG_VALIDATION_BENCH_FILES");
    files = n ? std::strtoull(n, nullptr, 10) : 20'000;
    char tmpl[] = "/tmp/vogvalbench.XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", (root / "library").c_str(), 1);
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
    fs::create_directories(root / "dest");
    remote = std::make_shared<test::LocalRemoteFS>(root / "dest");
    test::LocalTargetConnection::installAsConnectionMaker(remote);
    KeychainFactory::setKeychainMakerForTesting([this] { return std::make_unique<InMemoryKeychain>(keychain); });
    auto url = EndpointURL::createWithString("http://127.0.0.1:9/vogbench");
    target.emplace(kValidationTargetUUID, *url, TargetSchedule(), false);
    test::Provisioner p(*target, kValidationComputer);
    (void)p.ensureSalt();
    (void)p.storeEncryptionPassword(kPassword);
    for (std::size_t i = 0; i < files; ++i) {
      if (i % 100 == 0) fs::create_directories(root / "src" / fmt::format("d{}", i / 100));
      std::ofstream(root / "src" / fmt::format("d{}", i / 100) / fmt::format("f{}", i)) << "file " << i << "\n";
    }
    test::Provisioner::FolderSpec spec;
    spec.localPath = (root / "src").string();
    (void)p.createFolder(spec, kPassword);
    auto committer = makeCommitter();
    if (auto done = committer->commit(); !done) fmt::print(stderr, "backup failed: {}\n", done.error().description());
  }
  ~Fixture() {
    test::LocalTargetConnection::uninstallConnectionMaker();
    KeychainFactory::setKeychainMakerForTesting({});
    fs::remove_all(root);
  }
  std::unique_ptr<Committer> makeCommitter() {
    BackupParamSet bps(LOG_LEVEL_ERROR, *target, std::string(kValidationComputer), false, false);
    auto committer = std::make_unique<Committer>(bps, owner);
    RepoClock clock;
    clock.sleep = [](std::chrono::milliseconds) {};
    committer->setRepoClockForTesting(clock);
    committer->setClockForTesting([] { return 0.0; }, [](double) {});
    committer->setSupportsGlacierForTesting(false);
    committer->setMainApplicationRunningForTesting(false);
    committer->setTargetRegistryForTesting(nullptr);
    return committer;
  }
  struct Counts {
    std::uint64_t listings, reads, writes, total;
  };
  Counts enforce(bool validate) {
    if (validate) ::unsetenv("SKIP_VALIDATE"); else ::setenv("SKIP_VALIDATE", "1", 1);
    remote->resetCallCounts();
    auto committer = makeCommitter();
    if (auto done = committer->enforce(); !done) fmt::print(stderr, "enforce failed: {}\n", done.error().description());
    return {remote->callCount(Op::ListObjects) + remote->callCount(Op::PathsOfObjects) +
                remote->callCount(Op::ContentsOfDirectory),
            remote->callCount(Op::ContentsOfFile), remote->callCount(Op::WriteData), remote->totalCallCount()};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ValidateUnchangedRepository(benchmark::State& state) {
  Fixture& f = fixture();
  Fixture::Counts with{}, without{};
  for (auto _ : state) {
    with = f.enforce(true);
    state.PauseTiming();
    without = f.enforce(false);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(f.files);
  state.counters["trees"] = static_cast<double>(f.files / 100 + 1);
  state.counters["validationListings"] = static_cast<double>(with.listings) - static_cast<double>(without.listings);
  state.counters["validationReads"] = static_cast<double>(with.reads) - static_cast<double>(without.reads);
  state.counters["validationWrites"] = static_cast<double>(with.writes) - static_cast<double>(without.writes);
  state.counters["validationOps"] = static_cast<double>(with.total) - static_cast<double>(without.total);
  state.counters["jobListings"] = static_cast<double>(with.listings);
}
BENCHMARK(BM_ValidateUnchangedRepository)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
