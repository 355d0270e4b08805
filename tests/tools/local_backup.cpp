// local_backup: one backup job of a folder to the local-folder destination
// double, for measuring the job on a real corpus (wall time, CPU time and
// peak memory come from the caller, for example /usr/bin/time -v).
//
//   local_backup SOURCE DESTINATION [WORKERS]
//
// DESTINATION is made and provisioned on the first run (salt, a folder for
// SOURCE); later runs with the same DESTINATION back up the changes. The
// library (caches) is DESTINATION.library unless XDG_DATA_HOME is set.
// WORKERS: chunk workers, 0 or absent for one per core. Prints the job's
// figures on one line.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "groundwork/shared/Log.h"
#include "repository/StorageTestSupport.h"
#include "support/LocalTargetConnection.h"
#include "support/Provisioner.h"

using namespace vog;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "local backup password";
constexpr const char* kComputer = "0B0B0B0B-1111-2222-3333-444444444444";
constexpr const char* kFolder = "0B0B0B0B-5555-6666-7777-888888888888";

class Owner : public CommitterDelegate {
 public:
  bool committerShouldRetryOnTransientError(Error&) override { return false; }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t bytes) override {
    total += bytes;
    return {};
  }
  Result<void> committerStatusMessageDidChange(const std::string&) override { return {}; }
  Result<void> committerAddedToTransferred(std::uint64_t bytes, bool, std::optional<HTTPThrottle>*) override {
    transferred += bytes;
    return {};
  }
  void committerSubtractedFromTransferred(std::uint64_t bytes) override { transferred -= bytes; }
  void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey&, bool) override {}
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string&) override {}
  void bucketCommitterDidFailForBucketUUID(const std::string& uuid, const Error& error) override {
    failure = uuid + ": " + error.description();
  }

  std::uint64_t total = 0;
  std::uint64_t transferred = 0;
  std::string failure;
};

std::uint64_t bytesUnder(const fs::path& root) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: local_backup SOURCE DESTINATION [WORKERS]\n");
    return 2;
  }
  // As the helper program does: chunk workers share two allocator arenas.
  ::mallopt(M_ARENA_MAX, 2);
  const fs::path source = fs::absolute(argv[1]).lexically_normal();
  const fs::path destination = fs::absolute(argv[2]).lexically_normal();
  const unsigned workers = argc == 4 ? static_cast<unsigned>(std::stoul(argv[3])) : 0;
  if (!std::getenv("XDG_DATA_HOME")) {
    const fs::path library = destination.string() + ".library";
    fs::create_directories(library);
    ::setenv("XDG_DATA_HOME", library.c_str(), 1);
  }
  setLogLevel(LOG_LEVEL_WARN);
  test::useInMemoryKeychain();

  const bool fresh = !fs::exists(destination);
  fs::create_directories(destination);
  test::LocalTargetConnection::installAsConnectionMaker(std::make_shared<test::LocalRemoteFS>(destination));
  Target target = test::makeTarget("http://127.0.0.1/vogbackups", test::kTargetUUID);
  test::Provisioner provisioner(target, kComputer);
  auto failed = [](const Error& error) {
    std::fprintf(stderr, "provisioning failed: %s\n", error.description().c_str());
    return 1;
  };
  if (auto r = provisioner.storeTargetSecret("secret"); !r) return failed(r.error());
  if (auto r = provisioner.storeEncryptionPassword(kPassword); !r) return failed(r.error());
  if (auto r = provisioner.ensureSalt(); !r) return failed(r.error());
  if (fresh) {
    test::Provisioner::FolderSpec spec;
    spec.localPath = source.string();
    spec.bucketUUID = kFolder;
    if (auto r = provisioner.createFolder(spec, kPassword); !r) return failed(r.error());
  }

  Owner owner;
  BackupParamSet bps(LOG_LEVEL_WARN, target, std::string(kComputer), false, false);
  Committer committer(bps, owner);
  committer.setWorkerCountForTesting(workers);
  const auto start = std::chrono::steady_clock::now();
  auto done = committer.commit();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "backup failed: %s\n", done.error().description().c_str());
    return 1;
  }
  if (!owner.failure.empty()) {
    std::fprintf(stderr, "folder failed: %s\n", owner.failure.c_str());
    return 1;
  }
  std::printf("%s\n", fmt::format("seconds {:.2f} transferred {} destination bytes {}", seconds, owner.transferred,
                                  bytesUnder(destination))
                          .c_str());
  return 0;
}
