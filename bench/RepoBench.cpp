// Storing and reading back 1 MB chunks through Repo (encrypt, hash, existence
// check, write to a local folder; then read, check the SHA-1, decrypt) beside
// the bare AES-256-CBC plus SHA-1 work on the same data, in paired rounds
// (PairedRounds.h). The argument is the
// amount in MB, from VOG_REPO_BENCH_MB (default 64; 1024 for 1 GB). The
// folder is in /dev/shm when it exists. The "heapGrowthMB" counter shows that memory stays flat in the
// amount stored.
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "HeapBytes.h"
#include "PairedRounds.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "destinations/Target.h"
#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "repository/Bucket.h"
#include "repository/Repo.h"

namespace {

using namespace vog;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 1 << 20;
constexpr const char* kRepoBucketUUID = "99999999-8888-7777-6666-555555555555";
constexpr const char* kRepoComputer = "11111111-2222-3333-4444-555555555555";

using vogbench::heapBytesInUse;

// Chunk-sized buffers come and go for every object; without this the
// allocator hands each one back to the kernel and the next one page-faults
// its megabyte in again, which costs more than the cipher (both sides of
// a round run with it; the helper program's main should set the same).
const bool kAllocatorTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

const Bytes& chunkData() {
  static const Bytes data = [] {
    Bytes b(kChunk);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return data;
}

// Distinct chunks without regenerating: the chunk number in the first bytes.
void stampChunk(Bytes& chunk, std::uint64_t n) { std::memcpy(chunk.data(), &n, sizeof n); }

const CryptoKey& benchKey() {
  static const CryptoKey key = *CryptoKey::createWithPassword("bench password", std::nullopt);
  return key;
}

// A storage layer over a local folder: standalone objects are files named by
// their SHA-1 (written whole, read whole); packs are not used by 1 MB chunks.
class FolderDoze final : public Doze {
 public:
  explicit FolderDoze(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }
  Result<ObjectPresence> containsObjectForSHA1(std::string_view sha1, StorageType, bool) override {
    return ObjectPresence{fs::exists(root_ / sha1), std::nullopt};
  }
  Result<Bytes> dataForSHA1(std::string_view sha1, StorageType) override {
    std::ifstream in(root_ / sha1, std::ios::binary);
    if (!in) return fail(errorDomain(), -2, "not found");
    Bytes b(fs::file_size(root_ / sha1));
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
  }
  Result<void> putData(std::span<const std::uint8_t> data, std::string_view sha1, StorageType,
                       DataTransferDelegate*) override {
    std::ofstream out(root_ / sha1, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) return fail(errorDomain(), -1, "write failed");
    return {};
  }
  Result<std::set<PackId>> packIdsForPackSet(std::string_view, StorageType) override { return std::set<PackId>{}; }
  Result<Bytes> indexDataForPackId(const PackId&) override { return fail(errorDomain(), -2, "none"); }
  Result<void> putIndexData(const Bytes&, const PackId&) override { return {}; }
  Result<void> deleteIndex(const PackId&) override { return {}; }
  Result<std::uint64_t> sizeOfPackWithId(const PackId&, StorageType) override { return fail(errorDomain(), -2, "none"); }
  Result<bool> isPackDownloadableWithId(const PackId&, StorageType) override { return true; }
  Result<bool> restorePackWithId(const PackId&, std::uint64_t, StorageType) override { return false; }
  Result<Bytes> packDataForPackId(const PackId&, StorageType) override { return fail(errorDomain(), -2, "none"); }
  Result<Bytes> dataForPackIndexEntry(const PackIndexEntry&, StorageType) override {
    return fail(errorDomain(), -2, "none");
  }
  Result<void> putPackData(const Bytes&, const PackId&, StorageType, bool) override { return {}; }
  Result<void> deletePack(const PackId&, StorageType) override { return {}; }

 private:
  fs::path root_;
};

// The cipher and hash work of storing and reading back, with no repository.
void aesSha1Alone(std::uint64_t chunks, Bytes& chunk) {
  for (std::uint64_t i = 0; i < chunks; ++i) {
    stampChunk(chunk, i);
    auto encrypted = benchKey().encrypt(chunk);
    auto sha1 = SHA1Hash::hashData(*encrypted);
    auto again = SHA1Hash::hashData(*encrypted);
    auto decrypted = benchKey().decrypt(*encrypted);
    benchmark::DoNotOptimize(sha1);
    benchmark::DoNotOptimize(again);
    benchmark::DoNotOptimize(decrypted);
  }
}

void BM_RepoStoreAndReadBackBesideAesSha1(benchmark::State& state) {
  const std::uint64_t chunks = static_cast<std::uint64_t>(state.range(0));
  // A memory-backed folder where there is one, so that the figure is the
  // repository's and not the disk's write-back.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path root = base / fmt::format("vog-repobench-{}", ::getpid());
  Target target("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", *EndpointURL::createWithString("https://s3.amazonaws.com/b"),
                TargetSchedule(), false);
  Bucket bucket(target, kRepoBucketUUID, "folder", kRepoComputer, "/folder", std::nullopt, StorageType::S3);
  Bytes chunk = chunkData();
  std::size_t heapGrowth = 0;
  vogbench::PairedRounds rounds;
  for (auto _ : state) {
    // Each round stores into a fresh repository; making it is not measured.
    fs::remove_all(root);
    Repo repo(bucket, *CryptoKey::createLegacyWithPassword("bench password"), benchKey(),
              std::make_unique<FolderDoze>(root), false, nullptr, nullptr);
    std::vector<BlobKey> keys;
    keys.reserve(chunks);
    const std::size_t heapBefore = heapBytesInUse();
    rounds.round(
        [&] {
          for (std::uint64_t i = 0; i < chunks; ++i) {
            stampChunk(chunk, i);
            keys.push_back(*repo.putData(chunk, false));
          }
          for (std::uint64_t i = 0; i < chunks; ++i) {
            auto data = repo.dataForBlobKey(keys[i]);
            if (!data || data->size() != kChunk) state.SkipWithError("read back failed");
            benchmark::DoNotOptimize(data);
          }
        },
        [&] { aesSha1Alone(chunks, chunk); });
    // The repository and its keys are still held; the reference's buffers are gone.
    const std::size_t heapAfter = heapBytesInUse();
    heapGrowth = std::max(heapGrowth, heapAfter > heapBefore ? heapAfter - heapBefore : 0);
  }
  fs::remove_all(root);
  rounds.report(state, "aesSha1", static_cast<double>(chunks * kChunk));
  state.counters["heapGrowthMB"] = static_cast<double>(heapGrowth) / (1 << 20);
}

// The amount in MB: VOG_REPO_BENCH_MB (default 64).
std::int64_t benchMB() {
  const char* mb = std::getenv("VOG_REPO_BENCH_MB");
  return mb && std::atoll(mb) > 0 ? std::atoll(mb) : 64;
}
BENCHMARK(BM_RepoStoreAndReadBackBesideAesSha1)
    ->Arg(benchMB())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
