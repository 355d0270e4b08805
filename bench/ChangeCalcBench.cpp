// Rescanning an unchanged folder against a real repository of its last
// backup, beside `find DIR -printf '%T@ %s\n'` over the same folder in the
// same run (find stats every entry too).
//
//   ChangeCalcBench [--files N]... [--rounds K] [--scratch DIR]
//
// For each N (default 100,000 and 1,000,000) a folder of N files of 100
// bytes (folders of 100 files, ten folders per parent) is made and backed up
// once by the engine into the local-folder destination double; the folder,
// destination and library stay in the scratch folder (default
// /tmp/vog-rescan-bench; it must be on a disk file system: on tmpfs every
// file is read by every backup, so each is listed to be read) and are
// reused by later runs. Each of K rounds
// (default 7) then runs find and a rescan, each in a fresh process, in
// alternating order; the rescan process opens the folder's Repo and times
// the change calculation alone, every tree read through the Repo (pack
// read, SHA-1 check, decryption, inflation, parsing). Printed: the median
// of each, the median of the paired ratios and the rescan's user CPU time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/BackupParamSet.h"
#include "engine/BucketViewAdapter.h"
#include "engine/CommitCalculator.h"
#include "engine/CommitCalculatorDelegate.h"
#include "engine/Committer.h"
#include "engine/InProgress.h"
#include "engine/RepoTreeSource.h"
#include "engine/SettledData.h"
#include "engine/ToDoFileWriter.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Log.h"
#include "repository/Repo.h"
#include "support/LocalTargetConnection.h"
#include "support/Provisioner.h"

namespace {

using namespace vog;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kComputer = "11111111-2222-3333-4444-555555555555";
constexpr const char* kTargetUUID = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
constexpr const char* kPassword = "bench pw";

Target benchTarget() {
  return Target(kTargetUUID, *EndpointURL::createWithString("http://127.0.0.1:9/vogbench"), TargetSchedule(), false);
}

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

class QuietCalculator : public CommitCalculatorDelegate {
 public:
  Result<PauseAnswer> commitCalculatorPauseRequested() override { return PauseAnswer{}; }
  Result<void> commitCalculatorAddedUploadBytes(std::uint64_t) override { return {}; }
  Result<void> commitCalculatorStatusMessageDidChange(const std::string&) override { return {}; }
};

// Counts the trees the walk reads.
class CountingSource : public TreeSource {
 public:
  explicit CountingSource(TreeSource& inner) : inner_(inner) {}
  Result<Tree> treeForBlobKey(const BlobKey& key) override {
    ++trees;
    return inner_.treeForBlobKey(key);
  }
  Result<bool> containsBlobForBlobKey(const BlobKey& key) override { return inner_.containsBlobForBlobKey(key); }
  std::uint64_t trees = 0;

 private:
  TreeSource& inner_;
};

// The process-wide settings both the set-up and the rescan process use.
void enterScratch(const fs::path& dir) {
  setLogLevel(LOG_LEVEL_ERROR);
  ::setenv("XDG_DATA_HOME", (dir / "library").c_str(), 1);
  CacheOwnership::shared().setUID(::getuid(), ::getgid());
  test::LocalTargetConnection::installAsConnectionMaker(std::make_shared<test::LocalRemoteFS>(dir / "dest"));
}

// The folder on disk and its first backup, unless an earlier run left them.
bool prepare(const fs::path& dir, std::size_t files) {
  if (fs::exists(dir / "ready")) return true;
  fs::remove_all(dir);
  fs::create_directories(dir / "dest");
  const auto t0 = Clock::now();
  const std::string data(100, 'x');
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path folder = dir / "folder" / fmt::format("p{}", i / 1000) / fmt::format("d{}", i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder / fmt::format("f{}", i), std::ios::binary) << data;
  }
  fmt::print(stderr, "  made {} files in {:.1f} s\n", files, std::chrono::duration<double>(Clock::now() - t0).count());
  enterScratch(dir);
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  const Target target = benchTarget();
  test::Provisioner p(target, kComputer);
  if (auto salt = p.ensureSalt(); !salt) return fmt::print(stderr, "salt: {}\n", salt.error().description()), false;
  if (auto pw = p.storeEncryptionPassword(kPassword); !pw) return false;
  test::Provisioner::FolderSpec spec;
  spec.localPath = (dir / "folder").string();
  if (auto made = p.createFolder(spec, kPassword); !made) {
    return fmt::print(stderr, "folder: {}\n", made.error().description()), false;
  }
  QuietOwner owner;
  BackupParamSet bps(LOG_LEVEL_ERROR, target, std::string(kComputer), false, false);
  Committer committer(bps, owner);
  committer.setSupportsGlacierForTesting(false);
  committer.setMainApplicationRunningForTesting(false);
  committer.setTargetRegistryForTesting(nullptr);
  const auto t1 = Clock::now();
  if (auto done = committer.commit(); !done) {
    return fmt::print(stderr, "backup failed: {}\n", done.error().description()), false;
  }
  fmt::print(stderr, "  backed up in {:.1f} s\n", std::chrono::duration<double>(Clock::now() - t1).count());
  std::ofstream(dir / "ready") << files << "\n";
  return true;
}

// The rescan process: opens the folder's Repo, then times one change
// calculation. Prints "seconds trees changed peak_rss_kB user_cpu_seconds".
int rescan(const fs::path& dir) {
  enterScratch(dir);
  auto buckets = Bucket::bucketsWithTarget(benchTarget(), kComputer, kPassword, false, nullptr);
  if (!buckets || buckets->buckets.size() != 1) return fmt::print(stderr, "no folder\n"), 1;
  Bucket& bucket = buckets->buckets.front();
  auto repo = Repo::create(bucket, kPassword, false, nullptr, nullptr, nullptr, nullptr);
  if (!repo) return fmt::print(stderr, "repo: {}\n", repo.error().description()), 1;
  auto head = (*repo)->headBlobKey();
  if (!head) return fmt::print(stderr, "head: {}\n", head.error().description()), 1;
  auto commit = (*repo)->commitForBlobKey(*head);
  if (!commit) return fmt::print(stderr, "commit: {}\n", commit.error().description()), 1;
  RepoTreeSource repoSource(**repo);
  CountingSource source(repoSource);
  BucketViewAdapter view(bucket);
  QuietCalculator delegate;
  ToDoFileWriter main;
  (void)main.truncate();
  // Else the calculation would take over the one saved by an earlier run.
  fs::remove_all(InProgress::bucketInProgressDir(kTargetUUID, kComputer, view.bucketUUID()));
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const double userBefore = static_cast<double>(before.ru_utime.tv_sec) + before.ru_utime.tv_usec / 1e6;
  const auto t0 = Clock::now();
  // What the job itself would trust: the record its backup kept for this tree.
  auto settled = SettledData::forHead(
      view, *commit, [] { return std::optional<Date>(); }, Date::now());
  if (!settled) return fmt::print(stderr, "settled record: {}\n", settled.error().description()), 1;
  CommitCalculator calc(source, *commit, commit->treeBlobKey(), view, delegate, main, *settled);
  auto r = calc.calculate();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) return fmt::print(stderr, "rescan: {}\n", r.error().description()), 1;
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const double userSeconds = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 - userBefore;
  fmt::print("{:.6f} {} {} {} {:.6f}\n", seconds, source.trees, calc.changedDirsFile().changedDirsCount() + calc.total(),
             ru.ru_maxrss, userSeconds);
  return 0;
}

// Runs argv in a fresh process with its standard output in `out` (or
// /dev/null); the wall time from fork to exit.
double runTimed(const std::vector<std::string>& args, std::string* out) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out) {
      ::dup2(fds[1], 1);
    } else {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "{} failed\n", args[0]);
    std::exit(1);
  }
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  int rounds = 7;
  fs::path scratch = "/tmp/vog-rescan-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--rescan") return rescan(argv[i + 1]);
    if (arg == "--files") sizes.push_back(std::strtoull(argv[i + 1], nullptr, 10));
    else if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (arg == "--scratch") scratch = argv[i + 1];
    else return fmt::print(stderr, "unknown argument {}\n", arg), 2;
  }
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  const std::string self = fs::canonical("/proc/self/exe").string();
  for (std::size_t files : sizes) {
    const fs::path dir = scratch / std::to_string(files);
    fmt::print(stderr, "== {} files in {}\n", files, dir.string());
    if (!prepare(dir, files)) return 1;
    const std::vector<std::string> find = {"find", (dir / "folder").string(), "-printf", "%T@ %s\n"};
    const std::vector<std::string> scan = {self, "--rescan", dir.string()};
    runTimed(find, nullptr);  // a warm page cache for both
    std::vector<double> findTimes, scanTimes, ratios, userTimes;
    std::string last;
    for (int k = 0; k < rounds; ++k) {
      double f = 0, s = 0;
      std::string out;
      if (k % 2 == 0) {
        f = runTimed(find, nullptr);
        runTimed(scan, &out);
      } else {
        runTimed(scan, &out);
        f = runTimed(find, nullptr);
      }
      double user = 0;
      unsigned long long ignoredCount = 0;
      std::sscanf(out.c_str(), "%lf %llu %llu %llu %lf", &s, &ignoredCount, &ignoredCount, &ignoredCount, &user);
      userTimes.push_back(user);
      findTimes.push_back(f);
      scanTimes.push_back(s);
      ratios.push_back(s / f);
      last = out;
    }
    unsigned long long trees = 0, changed = 0, rss = 0;
    double ignored = 0;
    std::sscanf(last.c_str(), "%lf %llu %llu %llu", &ignored, &trees, &changed, &rss);
    fmt::print("{:>9} files: rescan {:8.1f} ms, find {:8.1f} ms, rescan/find {:.2f} (median of {} paired rounds; "
               "rescan user CPU {:.1f} ms, trees read {}, changed {}, rescan peak RSS {} MiB)\n",
               files, median(scanTimes) * 1000, median(findTimes) * 1000, median(ratios), rounds,
               median(userTimes) * 1000, trees, changed, rss / 1024);
    std::fflush(stdout);
  }
  return 0;
}
