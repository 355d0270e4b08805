// Building a pack of small objects and its index, parsing and searching an
// index, and reading trees of growing size.
#include <benchmark/benchmark.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "repository/MutableNode.h"
#include "repository/MutableTree.h"
#include "repository/PackBuilder.h"
#include "repository/PackIndex.h"

namespace {

using namespace vog;

// The storage layer is not exercised here; the builder only needs one.
class NullDoze : public Doze {
 public:
  // Index and pack writes report success and keep nothing, while reading back an index or a whole
  // pack fails, so no stored pack can be loaded through this class.
  Result<std::set<PackId>> packIdsForPackSet(std::string_view, StorageType) override { return {}; }
  Result<Bytes> indexDataForPackId(const PackId&) override { return fail(errorDomain(), -2, "none"); }
  Result<void> putIndexData(const Bytes&, const PackId&) override { return {}; }
  Result<void> deleteIndex(const PackId&) override { return {}; }
  Result<std::uint64_t> sizeOfPackWithId(const PackId&, StorageType) override { return 0; }
  Result<bool> isPackDownloadableWithId(const PackId&, StorageType) override { return true; }
  Result<bool> restorePackWithId(const PackId&, std::uint64_t, StorageType) override { return false; }
  Result<Bytes> packDataForPackId(const PackId&, StorageType) override { return fail(errorDomain(), -2, "none"); }
  Result<Bytes> dataForPackIndexEntry(const PackIndexEntry&, StorageType) override { return Bytes(); }
  Result<void> putPackData(const Bytes&, const PackId&, StorageType, bool) override { return {}; }
  Result<void> deletePack(const PackId&, StorageType) override { return {}; }
};

// The two vectors run in parallel: sha1s[i] is the hash of datas[i], so both must grow together.
struct Objects {
  std::vector<Bytes> datas;
  std::vector<std::string> sha1s;
};

// Built once, on the first call, and shared from then on: 5,000 objects of 1,000 bytes each,
// 5,000,000 bytes in total.
const Objects& smallObjects() {
  static Objects o = [] {
    Objects r;
    const std::size_t objectSize = 1000, total = 5'000'000;
    for (std::size_t i = 0; i * objectSize < total; ++i) {
      Bytes b(objectSize);
      // The cast keeps the low 8 bits, so this pattern alone repeats every 256 objects: i = 256
      // gives the same bytes as i = 0. The two index bytes below tell them apart, which holds up
      // to 65,536 objects.
      for (std::size_t j = 0; j < objectSize; ++j) b[j] = static_cast<std::uint8_t>(i * 131 + j * 7);
      b[0] = static_cast<std::uint8_t>(i);
      b[1] = static_cast<std::uint8_t>(i >> 8);  // every object distinct
      // Hash after the index bytes are set and before the move below empties the buffer.
      r.sha1s.push_back(*SHA1Hash::hashData(b));
      r.datas.push_back(std::move(b));
    }
    return r;
  }();
  return o;
}

// Each iteration starts a new builder over the same objects, so adding the data, building the pack
// and building its index are all timed, while making and hashing the objects is not.
void BM_BuildPackAndIndex(benchmark::State& state) {
  const Objects& o = smallObjects();
  NullDoze doze;
  for (auto _ : state) {
    PackBuilder builder(doze, StorageType::S3, "blobs", false);
    for (std::size_t i = 0; i < o.datas.size(); ++i) builder.addData(o.datas[i], o.sha1s[i]);
    auto written = builder.writeIndexAndPack();
    if (!written) {
      state.SkipWithError(written.error().description().c_str());
      break;
    }
    benchmark::DoNotOptimize(written->pack.data());
    state.counters["packBytes"] = static_cast<double>(written->pack.size());
  }
  // Throughput counts the objects' own bytes, 5,000 * 1,000 per iteration, not the size of the
  // finished pack.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o.datas.size() * o.datas[0].size()));
  state.counters["objects"] = static_cast<double>(o.datas.size());
}
BENCHMARK(BM_BuildPackAndIndex)->Unit(benchmark::kMillisecond);

// Packs n three-byte objects, each holding its number with the low byte first, and returns only
// the index. They stay distinct up to 16,777,216 objects. A caller that wants to search the index
// passes sha1s to receive the hashes in insertion order; null skips that.
Bytes indexOf(std::size_t n, std::vector<std::string>* sha1s) {
  NullDoze doze;
  PackBuilder builder(doze, StorageType::S3, "blobs", false);
  for (std::size_t i = 0; i < n; ++i) {
    Bytes b{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i >> 16)};
    std::string sha1 = *SHA1Hash::hashData(b);
    if (sha1s) sha1s->push_back(sha1);
    builder.addData(std::move(b), sha1);
  }
  return builder.writeIndexAndPack()->index;
}

// The index is built once before the loop, so only packIndexEntries() is timed; the item rate is
// entries per second.
void BM_ParseIndex(benchmark::State& state) {
  const Bytes index = indexOf(static_cast<std::size_t>(state.range(0)), nullptr);
  PackIndex parsed(PackId("blobs", std::string(40, '0')), index);
  for (auto _ : state) {
    auto entries = parsed.packIndexEntries();
    benchmark::DoNotOptimize(entries->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseIndex)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Each probe is the hash of an object in the index, so this measures hits only.
void BM_LookUpInIndex(benchmark::State& state) {
  std::vector<std::string> sha1s;
  const Bytes index = indexOf(static_cast<std::size_t>(state.range(0)), &sha1s);
  PackIndex parsed(PackId("blobs", std::string(40, '0')), index);
  std::size_t i = 0;
  for (auto _ : state) {
    // Probes go round in insertion order: with 10,000 hashes, iteration 10,000 starts again at the
    // first.
    auto entry = parsed.entryForSHA1(sha1s[i++ % sha1s.size()]);
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookUpInIndex)->Arg(10'000);

// Fills a tree with the requested number of children and serializes it once; the loop then times
// only parsing those bytes back.
void BM_ReadTree(benchmark::State& state) {
  MutableTree tree(false, std::nullopt, 0, false, std::nullopt, 501, 20, 040755, 1, 2, 0, 0, 0, 0, 5, 3, 0, 4, 5, 6, 7,
                   8, 4096, {});
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    // These bytes exist only to be hashed, giving each child a different blob key.
    Bytes b{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i >> 16)};
    auto key = *BlobKey::createWithSHA1(*SHA1Hash::hashData(b), StorageType::S3, true, true);
    tree.setChildNode(MutableNode({key}, 1000, std::nullopt, 0, std::nullopt, 501, 20, 0100644, 10, 11, 0, 0, 99, 1, 0,
                                  12, 13, 8, 4096, 0, 0, std::nullopt, std::nullopt, 0, 0, false),
                      "file-" + std::to_string(i) + ".txt");
  }
  // Taken after the last child is added, since the loop reads this snapshot and not the tree.
  const Bytes data = tree.toData();
  for (auto _ : state) {
    auto t = Tree::createWithData(data);
    benchmark::DoNotOptimize(t->nodes().size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  // The linear fit requested at registration needs this size; the runs use 100, 1,000 and 10,000
  // children.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadTree)->RangeMultiplier(10)->Range(100, 10'000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace
