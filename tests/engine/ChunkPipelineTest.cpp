// The chunk pipeline against the single-threaded path it replaces: the same
// files stored through SynchronousChunker and Repo::putData, and through the
// pipeline with one worker, with many, and with the smallest budgets, must
// give the same keys and byte-identical packs and objects on the local
// destination double. Then the ways a consumer lets go of files: a pause in
// the third chunk, files passed by or changed after they were read ahead,
// files that vanish, are replaced or shrink, and a pipeline destroyed
// midway (no thread left behind).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "engine/ChunkPipeline.h"
#include "engine/RegularFileOpener.h"
#include "engine/SynchronousChunker.h"
#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/FDInputStream.h"
#include "repository/DozeImpl.h"
#include "repository/Repo.h"
#include "repository/StorageTestSupport.h"
#include "support/LocalTargetConnection.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// Words from a small vocabulary: compresses several times over.
Bytes textBytes(std::size_t n, std::uint64_t seed) {
  static const char* kWords[] = {"backup ", "chunk ", "folder ", "restore ", "commit ", "tree ", "node\n", "pack "};
  std::mt19937_64 rng(seed);
  Bytes b;
  b.reserve(n + 16);
  while (b.size() < n) {
    const char* w = kWords[rng() % 8];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

std::map<std::string, Bytes> treeContents(const fs::path& root) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).string()] = Bytes(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

std::string describe(const BlobKey& k) { return fmt::format("{}/{}/{}", k.sha1(), storageTypeValue(k.storageType()), k.compressed()); }

// What the single-threaded path makes of one file: the SynchronousChunker
// over the open file, compressing, each chunk sealed the way putData seals.
struct Expected {
  std::vector<std::string> sha1s;
  std::vector<std::uint64_t> lengths;
  std::optional<Error> error;
};

Expected sealSequentially(const Repo& repo, const fs::path& path, const struct stat& st) {
  Expected e;
  auto file = RegularFileOpener::open(path, st);
  if (!file) {
    e.error = file.error();
    return e;
  }
  FDInputStream fis(file->get(), path);
  BufferedInputStream bis(fis);
  SynchronousChunker chunker(bis, static_cast<std::uint64_t>(st.st_size), true);
  while (chunker.hasMoreChunks()) {
    auto chunk = chunker.nextChunk();
    if (!chunk) {
      e.error = chunk.error();
      break;
    }
    auto sealed = repo.encryptAndHashData(chunk->data());
    VOG_EXPECT_OK(sealed);
    e.sha1s.push_back(sealed->sha1);
    e.lengths.push_back(chunk->uncompressedLength());
  }
  return e;
}

// Everything a file gave through the pipeline.
Expected drain(ChunkPipeline::File& file) {
  Expected e;
  if (auto opened = file.opened(); !opened) {
    e.error = opened.error();
    return e;
  }
  while (file.hasMoreChunks()) {
    auto chunk = file.nextChunk();
    if (!chunk) {
      e.error = chunk.error();
      break;
    }
    e.sha1s.push_back(chunk->sha1());
    e.lengths.push_back(chunk->uncompressedLength());
  }
  return e;
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class ChunkPipelineTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "pipeline password";

  void SetUp() override {
    const std::uint8_t saltBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto key = CryptoKey::createWithPassword(kPassword, std::span<const std::uint8_t>(saltBytes));
    VOG_ASSERT_OK(key);
    stretched = std::make_unique<CryptoKey>(*key);
    legacy = std::make_unique<CryptoKey>(*CryptoKey::createLegacyWithPassword(kPassword));
  }
  void TearDown() override { test::LocalTargetConnection::uninstallConnectionMaker(); }

  // A repository over a fresh local destination folder.
  std::unique_ptr<Repo> openRepo(const fs::path& root) {
    fs::create_directories(root);
    test::LocalTargetConnection::installAsConnectionMaker(std::make_shared<test::LocalRemoteFS>(root));
    auto doze = DozeImpl::create(target, test::kComputerUUID, nullptr, nullptr, nullptr);
    VOG_EXPECT_OK(doze);
    if (!doze) return nullptr;
    Bucket bucket(target, test::kBucketUUID, "folder", test::kComputerUUID, source.path().string(), std::nullopt, StorageType::S3);
    return std::make_unique<Repo>(bucket, *legacy, *stretched, std::move(*doze), false, nullptr, nullptr);
  }

  fs::path add(const std::string& name, const Bytes& bytes) {
    const fs::path p = source.path() / name;
    test::writeFile(p, bytes);
    files.push_back(p);
    return p;
  }

  // The folder of every test that stores: sizes at both sides of the whole
  // file limit and of the pack item limit, compressible and random data,
  // exact copies (found again in the pack builder and at the destination).
  void makeMixedFolder() {
    add("empty", {});
    for (int i = 0; i < 40; ++i) {
      const std::size_t n = 1 + (static_cast<std::size_t>(i) * 7919) % 60'000;
      add(fmt::format("small{:02}", i), i % 2 ? test::randomBytes(n, 100 + i) : textBytes(n, 100 + i));
    }
    add("copy-of-small01", test::randomBytes(1 + 7919 % 60'000, 101));
    add("alone-random", test::randomBytes(70'000, 5));
    add("under-limit", test::randomBytes(2'499'999, 6));
    add("at-limit", test::randomBytes(2'500'000, 7));
    Bytes mixed = textBytes(3'500'000, 8);
    const Bytes noise = test::randomBytes(4'000'000, 9);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    add("mixed", mixed);
    add("copy-of-mixed", mixed);
  }

  struct Stored {
    std::vector<std::string> keys;
    std::map<std::string, Bytes> destination;
  };

  Stored storeWithPutData() {
    test::ScratchLibrary library;
    test::ScratchDir dest;
    auto repo = openRepo(dest.path());
    Stored out;
    for (const auto& path : files) {
      const struct stat st = test::lstatOf(path);
      auto file = RegularFileOpener::open(path, st);
      VOG_EXPECT_OK(file);
      FDInputStream fis(file->get(), path);
      BufferedInputStream bis(fis);
      SynchronousChunker chunker(bis, static_cast<std::uint64_t>(st.st_size), true);
      while (chunker.hasMoreChunks()) {
        auto chunk = chunker.nextChunk();
        VOG_EXPECT_OK(chunk);
        auto key = repo->putData(chunk->data(), true);
        EXPECT_TRUE(key.has_value()) << key.error().description();
        out.keys.push_back(describe(*key));
      }
    }
    VOG_EXPECT_OK(repo->blobsPackSet().commit());
    out.destination = treeContents(dest.path());
    return out;
  }

  // Consumes the folder as commit generation would: files submitted ahead
  // while the window has room, each opened in walk order.
  Stored storeWithPipeline(ChunkPipeline::Options options) {
    test::ScratchLibrary library;
    test::ScratchDir dest;
    auto repo = openRepo(dest.path());
    Stored out;
    {
      ChunkPipeline pipeline(*repo, options);
      std::size_t next = 0;
      for (std::size_t i = 0; i < files.size(); ++i) {
        next = std::max(next, i);
        while (next < files.size() && pipeline.submitFile(files[next], test::lstatOf(files[next]))) ++next;
        auto file = pipeline.openFile(files[i], test::lstatOf(files[i]));
        VOG_EXPECT_OK(file.opened());
        while (file.hasMoreChunks()) {
          auto chunk = file.nextChunk();
          EXPECT_TRUE(chunk.has_value()) << chunk.error().description();
          if (!chunk) break;
          auto key = repo->putEncryptedData(chunk->ciphertext(), chunk->sha1(), true);
          EXPECT_TRUE(key.has_value()) << key.error().description();
          out.keys.push_back(describe(*key));
        }
      }
    }
    VOG_EXPECT_OK(repo->blobsPackSet().commit());
    out.destination = treeContents(dest.path());
    return out;
  }

  test::ScratchDir source;
  std::vector<fs::path> files;
  Target target = test::makeTarget("http://127.0.0.1:9/bucket");
  std::unique_ptr<CryptoKey> stretched;
  std::unique_ptr<CryptoKey> legacy;
};

TEST_F(ChunkPipelineTest, StoresTheSameObjectsAsPutDataWithOneWorkerAndWithMany) {
  makeMixedFolder();
  const Stored reference = storeWithPutData();
  // Packs and standalone objects both appear, so both paths are compared.
  std::size_t packs = 0;
  std::size_t alone = 0;
  for (const auto& [path, bytes] : reference.destination) {
    if (path.ends_with(".pack")) ++packs;
    if (path.find("/objects/") != std::string::npos && fs::path(path).filename().string().size() == 40) ++alone;
  }
  EXPECT_GE(packs, 1u);
  EXPECT_GE(alone, 5u);

  struct Case {
    const char* name;
    ChunkPipeline::Options options;
  };
  const Case cases[] = {
      {"one worker", {.workerCount = 1}},
      {"eight workers", {.workerCount = 8}},
      {"one per core", {}},
      {"smallest budgets", {.workerCount = 8, .maxChunksInFlight = 1, .maxBytesInFlight = 1, .maxFilesAhead = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored got = storeWithPipeline(c.options);
    EXPECT_EQ(got.keys, reference.keys);
    ASSERT_EQ(got.destination.size(), reference.destination.size());
    for (const auto& [path, bytes] : reference.destination) {
      auto it = got.destination.find(path);
      ASSERT_NE(it, got.destination.end()) << path;
      EXPECT_TRUE(it->second == bytes) << path;
    }
  }
}

// Chunks leave in file order, so while the oldest is still being sealed
// every other worker needs a chunk of its own within the read-ahead, else it
// idles: by default the budget holds a longest chunk for every worker and
// one more, and stays bounded on machines with many cores.
TEST_F(ChunkPipelineTest, DefaultReadAheadHoldsALongestChunkForEveryWorker) {
  test::ScratchLibrary library;
  test::ScratchDir dest;
  auto repo = openRepo(dest.path());
  constexpr std::uint64_t kLongest = SynchronousChunker::kMaxChunkLength;
  for (unsigned workers : {1u, 2u, 8u, 16u}) {
    ChunkPipeline pipeline(*repo, {.workerCount = workers});
    EXPECT_GE(pipeline.options().maxBytesInFlight, (workers + 1) * kLongest) << workers;
    EXPECT_GE(pipeline.options().maxChunksInFlight, workers + 1u) << workers;
  }
  ChunkPipeline many(*repo, {.workerCount = 64});
  EXPECT_LE(many.options().maxBytesInFlight, std::uint64_t{128} << 20);
}

// A pause answered during the third chunk: the consumer drops the file while
// later chunks are being prepared, and opening it again gives every chunk
// from the first byte. Files submitted behind it are still served.
TEST_F(ChunkPipelineTest, AbandonedFileIsReadAgainFromItsFirstByte) {
  const fs::path big = add("big", test::randomBytes(16'000'000, 21));
  std::vector<fs::path> later;
  for (int i = 0; i < 10; ++i) later.push_back(add(fmt::format("later{}", i), textBytes(5'000 + i, 30 + i)));
  test::ScratchLibrary library;
  test::ScratchDir dest;
  auto repo = openRepo(dest.path());
  const Expected expected = sealSequentially(*repo, big, test::lstatOf(big));
  ASSERT_GE(expected.sha1s.size(), 4u);

  ChunkPipeline pipeline(*repo, {.workerCount = 4});
  for (const auto& f : files) ASSERT_TRUE(pipeline.submitFile(f, test::lstatOf(f)));
  {
    auto file = pipeline.openFile(big, test::lstatOf(big));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(file.hasMoreChunks());
      auto chunk = file.nextChunk();
      VOG_ASSERT_OK(chunk);
      EXPECT_EQ(chunk->sha1(), expected.sha1s[static_cast<std::size_t>(i)]);
    }
    ASSERT_TRUE(file.hasMoreChunks());  // the third chunk is on its way: pause
  }
  auto again = pipeline.openFile(big, test::lstatOf(big));
  const Expected reread = drain(again);
  EXPECT_FALSE(reread.error);
  EXPECT_EQ(reread.sha1s, expected.sha1s);
  EXPECT_EQ(reread.lengths, expected.lengths);
  for (const auto& f : later) {
    auto file = pipeline.openFile(f, test::lstatOf(f));
    const Expected got = drain(file);
    EXPECT_EQ(got.sha1s, sealSequentially(*repo, f, test::lstatOf(f)).sha1s) << f;
  }
}

// Files passed by are dropped; a file changed after it was read ahead is
// read again; a file never submitted is read ahead of the submitted ones;
// and the smallest budget cannot deadlock when files are opened out of the
// order they were submitted in.
TEST_F(ChunkPipelineTest, PassedByChangedAndUnsubmittedFilesAreReadFromDisk) {
  for (int i = 0; i < 12; ++i) add(fmt::format("f{:02}", i), test::randomBytes(3'000 + 1'000 * i, 50 + i));
  const fs::path big = add("big", test::randomBytes(6'000'000, 70));
  test::ScratchLibrary library;
  test::ScratchDir dest;
  auto repo = openRepo(dest.path());

  const Bytes original = test::randomBytes(9'000, 56);
  const ChunkPipeline::Options budgets[] = {{.workerCount = 2, .maxChunksInFlight = 32},
                                            {.workerCount = 2, .maxChunksInFlight = 1, .maxBytesInFlight = 1}};
  for (const auto& options : budgets) {
    SCOPED_TRACE(options.maxChunksInFlight);
    test::writeFile(files[6], original);
    ChunkPipeline pipeline(*repo, options);
    for (const auto& f : files) ASSERT_TRUE(pipeline.submitFile(f, test::lstatOf(f)));
    // Let the reader get ahead, so that (with room) the change below is one
    // it has already read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    test::writeFile(files[6], textBytes(9'999, 99));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, files[6].c_str(), times, 0), 0);

    // Out of order: f05 (passing f00..f04 by), f06 changed since it was read,
    // f03 (dropped, so read anew), f00, f07, f08, the big file (passing f09..
    // f11 by), then the dropped ones.
    const std::vector<std::size_t> order = {5, 6, 3, 0, 7, 8, 12, 9, 10, 11, 1, 2, 4};
    for (std::size_t i : order) {
      SCOPED_TRACE(files[i].filename().string());
      const struct stat st = test::lstatOf(files[i]);
      auto file = pipeline.openFile(files[i], st);
      const Expected got = drain(file);
      const Expected want = sealSequentially(*repo, files[i], st);
      EXPECT_FALSE(got.error);
      EXPECT_EQ(got.sha1s, want.sha1s);
      EXPECT_EQ(got.lengths, want.lengths);
    }
  }
}

TEST_F(ChunkPipelineTest, OpenAndReadErrorsComeWhereTheChunkerMeetsThem) {
  const fs::path vanished = add("vanished", test::randomBytes(10, 1));
  const fs::path replaced = add("replaced", test::randomBytes(10, 2));
  const fs::path fifo = add("fifo", test::randomBytes(10, 3));
  const fs::path shrinks = add("shrinks", test::randomBytes(7'000'000, 4));
  const fs::path fine = add("fine", textBytes(1000, 5));
  std::map<fs::path, struct stat> st;
  for (const auto& f : files) st[f] = test::lstatOf(f);
  test::ScratchLibrary library;
  test::ScratchDir dest;
  auto repo = openRepo(dest.path());

  fs::remove(vanished);
  test::writeFile(source.path() / "other", test::randomBytes(10, 6));
  fs::rename(source.path() / "other", replaced);
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::truncate(shrinks.c_str(), 2'600'000), 0);
  const Expected shrinkWant = sealSequentially(*repo, shrinks, st[shrinks]);
  ASSERT_TRUE(shrinkWant.error);

  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    ChunkPipeline pipeline(*repo, {.workerCount = workers});
    for (const auto& f : files) ASSERT_TRUE(pipeline.submitFile(f, st[f]));

    auto v = pipeline.openFile(vanished, st[vanished]);
    auto opened = v.opened();
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().isErrorWithDomain(kUnixErrorDomain, ENOENT)) << opened.error().description();
    // The chunk loop meets the same error.
    EXPECT_TRUE(v.hasMoreChunks());
    auto chunk = v.nextChunk();
    ASSERT_FALSE(chunk.has_value());
    EXPECT_TRUE(chunk.error().isErrorWithDomain(kUnixErrorDomain, ENOENT));
    EXPECT_FALSE(v.hasMoreChunks());

    for (const auto& f : {replaced, fifo}) {
      auto file = pipeline.openFile(f, st[f]);
      auto o = file.opened();
      ASSERT_FALSE(o.has_value()) << f;
      EXPECT_TRUE(o.error().isErrorWithDomain(RegularFileOpener::errorDomain(), RegularFileOpener::kReplaced)) << f;
    }

    auto s = pipeline.openFile(shrinks, st[shrinks]);
    const Expected shrinkGot = drain(s);
    EXPECT_EQ(shrinkGot.sha1s, shrinkWant.sha1s);
    ASSERT_TRUE(shrinkGot.error);
    EXPECT_EQ(shrinkGot.error->domain(), shrinkWant.error->domain());
    EXPECT_EQ(shrinkGot.error->code(), shrinkWant.error->code());

    auto f = pipeline.openFile(fine, st[fine]);
    EXPECT_EQ(drain(f).sha1s, sealSequentially(*repo, fine, st[fine]).sha1s);
  }
}

// Destroying the pipeline with files submitted, chunks in flight and a file
// half consumed joins every thread it started; the handle that outlives it
// says the pipeline stopped instead of waiting forever.
TEST_F(ChunkPipelineTest, DestroyedMidwayItLeavesNoThreadAndStopsTheOpenFile) {
  const fs::path big = add("big", test::randomBytes(12'000'000, 80));
  for (int i = 0; i < 30; ++i) add(fmt::format("s{:02}", i), test::randomBytes(20'000, 81 + i));
  test::ScratchLibrary library;
  test::ScratchDir dest;
  auto repo = openRepo(dest.path());
  const std::size_t before = threadCount();

  std::optional<ChunkPipeline::File> survivor;
  {
    ChunkPipeline pipeline(*repo, {.workerCount = 6});
    EXPECT_EQ(threadCount(), before + 7);
    for (const auto& f : files) ASSERT_TRUE(pipeline.submitFile(f, test::lstatOf(f)));
    survivor.emplace(pipeline.openFile(big, test::lstatOf(big)));
    ASSERT_TRUE(survivor->hasMoreChunks());
    VOG_ASSERT_OK(survivor->nextChunk());
  }
  EXPECT_EQ(threadCount(), before);
  EXPECT_TRUE(survivor->hasMoreChunks());
  auto chunk = survivor->nextChunk();
  ASSERT_FALSE(chunk.has_value());
  EXPECT_TRUE(chunk.error().isErrorWithDomain(ChunkPipeline::errorDomain(), ChunkPipeline::kErrorStopped));
  survivor.reset();

  // A window that is full refuses more files, and cancelling frees it.
  ChunkPipeline pipeline(*repo, {.workerCount = 1, .maxFilesAhead = 3});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pipeline.submitFile(files[1 + i], test::lstatOf(files[1 + i])));
  EXPECT_TRUE(pipeline.isWindowFull());
  EXPECT_FALSE(pipeline.submitFile(files[4], test::lstatOf(files[4])));
  pipeline.cancelSubmittedFiles();
  EXPECT_FALSE(pipeline.isWindowFull());
  EXPECT_TRUE(pipeline.submitFile(files[4], test::lstatOf(files[4])));
}

}  // namespace
}  // namespace vog
