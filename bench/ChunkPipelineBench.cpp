// Storing a mixed folder (the seeded corpus of ../shared/bench/gen.py: many
// small files, some medium, a few large; half compressible, with copies)
// into a repository on the local-folder destination double: through the
// single-threaded path (SynchronousChunker compressing, Repo::putData), and
// through ChunkPipeline with one worker and with one per core. Files are
// taken in walk order and submitted ahead as commit generation does.
//
// The corpus is the folder VOG_PIPELINE_BENCH_CORPUS, or one of
// VOG_PIPELINE_BENCH_MIB mebibytes (default 256) generated once into the
// build folder. The destination lives in /dev/shm when there is one, so the
// figures are the pipeline's, not the disk's write-back. Counters: wall-clock
// throughput (bytes/s of file data), process CPU seconds, peak resident
// memory during the run (VmHWM after a reset), bytes stored, chunks.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "destinations/Target.h"
#include "engine/ChunkPipeline.h"
#include "engine/RegularFileOpener.h"
#include "engine/SynchronousChunker.h"
#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/FDInputStream.h"
#include "groundwork/shared/ThreadPool.h"
#include "repository/Bucket.h"
#include "repository/DozeImpl.h"
#include "repository/Repo.h"
#include "support/LocalRemoteFS.h"
#include "support/LocalTargetConnection.h"
#include "support/TestPaths.h"

namespace {

using namespace vog;
namespace fs = std::filesystem;

constexpr const char* kBucketUUID = "99999999-8888-7777-6666-555555555555";
constexpr const char* kPipelineComputer = "11111111-2222-3333-4444-555555555555";

struct CorpusFile {
  std::string path;
  struct stat st;
};

struct Corpus {
  std::vector<CorpusFile> files;
  std::uint64_t bytes = 0;
};

// The list is built once, by a lambda run on the first call, and later calls return the same
// object. Both benchmarks call this before their timing loop, so generating, listing and reading
// the corpus never falls into a measured run.
const Corpus& corpus() {
  static const Corpus c = [] {
    fs::path root;
    // A folder named by the environment is used as it stands: nothing is generated in it or
    // removed from it.
    if (const char* dir = std::getenv("VOG_PIPELINE_BENCH_CORPUS")) {
      root = dir;
    } else {
      const char* mibText = std::getenv("VOG_PIPELINE_BENCH_MIB");
      // atol gives 0 for text that is not a number, so an unset variable, "abc", "0" and "-5" all
      // end up as 256.
      const long mib = mibText && std::atol(mibText) > 0 ? std::atol(mibText) : 256;
      root = vog::test::binaryDir() / fmt::format("bench-corpus-{}", mib);
      // The marker is written only after the generator has succeeded. A folder without it was left
      // by an interrupted or failed run, so it is wiped and made anew instead of being measured
      // half full.
      if (!fs::exists(root / ".complete")) {
        fs::remove_all(root);
        const fs::path gen = vog::test::sourceDir() / ".." / "shared" / "bench" / "gen.py";
        const std::string command = fmt::format("python3 '{}' '{}' {} 1 >/dev/null", gen.string(), root.string(), mib);
        if (std::system(command.c_str()) != 0) {
          fmt::print(stderr, "corpus generation failed: {}\n", command);
          std::exit(1);
        }
        std::ofstream(root / ".complete") << "done\n";
      }
    }
    Corpus out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // The marker is ours and not part of the corpus, so it must not add to the file count or the
      // bytes.
      if (!e.is_regular_file() || e.path().filename() == ".complete") continue;
      CorpusFile f{e.path().string(), {}};
      ::lstat(f.path.c_str(), &f.st);
      out.bytes += static_cast<std::uint64_t>(f.st.st_size);
      out.files.push_back(std::move(f));
    }
    // Directory iteration has no defined order. Sorting by path gives every run and both
    // benchmarks the same sequence of files, which matters because the copies in the corpus are
    // met in that order.
    std::sort(out.files.begin(), out.files.end(),
              [](const CorpusFile& a, const CorpusFile& b) { return a.path < b.path; });
    // Warm the page cache once, so every run reads the same way.
    std::vector<char> buf(1 << 20);
    // A short read at the end of a file fails the stream and ends the loop, but its bytes have
    // been read by then. A file of 2.5 MiB takes two full reads and a third that stops after 0.5
    // MiB.
    for (const auto& f : out.files) {
      std::ifstream in(f.path, std::ios::binary);
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
      }
    }
    return out;
  }();
  return c;
}

// Derived once per process and shared by every Destination. The derivation happens while a
// Destination is being built, with the timer paused and before the CPU baseline is read, so it
// shows in neither figure.
const CryptoKey& stretchedKey() {
  static const std::uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const CryptoKey key = *CryptoKey::createWithPassword("bench password", std::span<const std::uint8_t>(salt));
  return key;
}

// A fresh repository over the local-folder destination double.
struct Destination {
  Destination() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The process id keeps two benchmarks running at once out of each other's folder; whatever an
    // earlier process with the same id left behind is removed first.
    root = base / fmt::format("vog-pipelinebench-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root);
    // The library lies beside the destination root, not inside it, so storedBytes() does not count
    // its files as stored data.
    library = root.string() + "-library";
    ::setenv("XDG_DATA_HOME", library.c_str(), 1);
    test::LocalTargetConnection::installAsConnectionMaker(std::make_shared<test::LocalRemoteFS>(root));
    Target target("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", *EndpointURL::createWithString("http://127.0.0.1:9/bucket"),
                  TargetSchedule(), false);
    Bucket bucket(target, kBucketUUID, "folder", kPipelineComputer, "/folder", std::nullopt, StorageType::S3);
    repo = std::make_unique<Repo>(bucket, *CryptoKey::createLegacyWithPassword("bench password"), stretchedKey(),
                                  std::move(*DozeImpl::create(target, kPipelineComputer, nullptr, nullptr, nullptr)), false,
                                  nullptr, nullptr);
  }
  ~Destination() {
    // The Repo goes first, while its connection maker and folders still exist; only then are those
    // taken away.
    repo.reset();
    test::LocalTargetConnection::uninstallConnectionMaker();
    fs::remove_all(root);
    fs::remove_all(library);
  }
  std::uint64_t storedBytes() const {
    std::uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) n += e.file_size();
    }
    return n;
  }
  fs::path root;
  std::string library;
  std::unique_ptr<Repo> repo;
};

// User plus system time of the whole process, so the pipeline's worker threads are included and
// the result can exceed the wall time. The callers take the difference of two readings.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resets the peak resident size so that the next reading covers one run.
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peakRSSMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line gives the peak in kB after the six characters of the label. stod skips the blanks
    // before the number and stops at the unit, so 204800 kB becomes 200 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct RunFigures {
  double cpu = 0;
  double peakRSS = 0;
  std::uint64_t stored = 0;
  std::uint64_t chunks = 0;
};

void report(benchmark::State& state, const RunFigures& f) {
  // Throughput counts the file data read, not what was stored, so compression and repeated chunks
  // do not lower it. The figures in f are those of the last iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
  state.counters["files"] = static_cast<double>(corpus().files.size());
  state.counters["chunks"] = static_cast<double>(f.chunks);
  state.counters["cpuSeconds"] = f.cpu;
  state.counters["peakRSSMiB"] = f.peakRSS;
  state.counters["storedMiB"] = static_cast<double>(f.stored) / (1 << 20);
  state.counters["corpusMiB"] = static_cast<double>(corpus().bytes) / (1 << 20);
}

void BM_PutDataSingleThread(benchmark::State& state) {
  const Corpus& c = corpus();
  RunFigures figures;
  for (auto _ : state) {
    state.PauseTiming();
    Destination dest;
    resetPeakRSS();
    // Read last, after the repository is set up, so the difference taken below leaves the set-up
    // out.
    const double cpu0 = cpuSeconds();
    std::uint64_t chunks = 0;
    state.ResumeTiming();
    for (const auto& f : c.files) {
      auto file = RegularFileOpener::open(f.path, f.st);
      if (!file) {
        state.SkipWithError("open failed");
        return;
      }
      FDInputStream fis(file->get(), f.path);
      BufferedInputStream bis(fis);
      // The chunker reads through bis, and bis through fis and the open file, so they are declared
      // in this order and destroyed in reverse. The last argument turns compression on, to match
      // the work the pipeline's workers do.
      SynchronousChunker chunker(bis, static_cast<std::uint64_t>(f.st.st_size), true);
      while (chunker.hasMoreChunks()) {
        auto chunk = chunker.nextChunk();
        if (!chunk || !dest.repo->putData(chunk->data(), true)) {
          state.SkipWithError("store failed");
          return;
        }
        ++chunks;
      }
    }
    // Committed while the clock still runs, so finishing the packs is part of the measured cost
    // and storedBytes() below counts the result.
    if (!dest.repo->blobsPackSet().commit()) state.SkipWithError("commit failed");
    state.PauseTiming();
    // Members of a braced list are evaluated from left to right: CPU time and peak memory are read
    // before storedBytes() walks the destination, so the walk does not distort them.
    figures = {cpuSeconds() - cpu0, peakRSSMiB(), dest.storedBytes(), chunks};
    state.ResumeTiming();
  }
  report(state, figures);
}

void BM_ChunkPipeline(benchmark::State& state) {
  const Corpus& c = corpus();
  const unsigned workers = state.range(0) == 0 ? ThreadPool::defaultThreadCount() : static_cast<unsigned>(state.range(0));
  // The resolved number is reported, since the argument itself may be 0.
  state.counters["workers"] = workers;
  RunFigures figures;
  for (auto _ : state) {
    state.PauseTiming();
    Destination dest;
    resetPeakRSS();
    const double cpu0 = cpuSeconds();
    std::uint64_t chunks = 0;
    state.ResumeTiming();
    {
      // The pipeline lives in a block of its own, so it is destroyed before the pack set is
      // committed and its shutdown is inside the measured time.
      ChunkPipeline::Options options{.workerCount = workers};
      if (state.range(1) > 0) options.maxChunksInFlight = static_cast<std::size_t>(state.range(1));
      // The argument is in MiB: 16 becomes 16,777,216 bytes. A 0 here or for the chunk count keeps
      // the default of Options.
      if (state.range(2) > 0) options.maxBytesInFlight = static_cast<std::uint64_t>(state.range(2)) << 20;
      ChunkPipeline pipeline(*dest.repo, options);
      std::size_t next = 0;
      for (std::size_t i = 0; i < c.files.size(); ++i) {
        // next is the first file not yet submitted. If files 0 to 4 were accepted, the second pass
        // goes on at 5. If file 0 was refused, next stayed at 0 and is raised to 1 here, so a file
        // already opened is not submitted after the fact.
        next = std::max(next, i);
        while (next < c.files.size() && pipeline.submitFile(c.files[next].path, c.files[next].st)) ++next;
        // Every file is opened in list order, whether or not it was submitted ahead.
        auto file = pipeline.openFile(c.files[i].path, c.files[i].st);
        if (!file.opened()) {
          state.SkipWithError("open failed");
          return;
        }
        while (file.hasMoreChunks()) {
          auto chunk = file.nextChunk();
          // The chunk arrives encrypted and with its SHA-1, so this thread only has to store it,
          // where putData in the other benchmark is given plain data. All storing stays on this
          // one thread.
          if (!chunk || !dest.repo->putEncryptedData(chunk->ciphertext(), chunk->sha1(), true)) {
            state.SkipWithError("store failed");
            return;
          }
          ++chunks;
        }
      }
    }
    if (!dest.repo->blobsPackSet().commit()) state.SkipWithError("commit failed");
    state.PauseTiming();
    figures = {cpuSeconds() - cpu0, peakRSSMiB(), dest.storedBytes(), chunks};
    state.ResumeTiming();
  }
  report(state, figures);
}

// Real time is used because the work of other threads would not show in this thread's CPU time.
// One iteration is one full pass over the corpus into a new repository.
BENCHMARK(BM_PutDataSingleThread)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
// 0: one worker per core.
BENCHMARK(BM_ChunkPipeline)
    ->ArgNames({"workers", "chunks", "MiB"})
    ->Args({1, 0, 0})
    ->Args({0, 0, 0})
    // Budgets beside the default: memory against throughput.
    ->Args({0, 0, 16})
    ->Args({0, 0, 64})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
