// What a validation finds missing and what a read finds damaged, at moto
// behind the fault front (tests/support/s3_fault_proxy.py), judged by the
// independent reader: a pack lost at the destination is stored again by
// the next backup (and no clock of this computer hurries the rewrite); a
// pack a failed write left damaged costs a computer one read, counted per
// job in GETs and bytes; a write shown damaged at a lagging server is
// written again in its job, and a lag longer than the waits is told as a
// lag; an index made again from its pack (no trailer) that every read
// brings damaged is never kept as this computer's copy.
#include <gtest/gtest.h>

#include <numeric>

#include "engine/CommitterFaultFixture.h"
#include "engine/ValidationLossRecord.h"

namespace vog {
namespace {

class StoredAgainTest : public CommitterS3FaultProxyTest {
 protected:
  void useStoredAgainBucket(const std::string& name) {
    bucket = name;
    ASSERT_NO_FATAL_FAILURE(useBucket(bucket));
    direct.emplace(test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket)));
    VOG_ASSERT_OK(direct->setSecret("secret", {}));
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    VOG_ASSERT_OK(provisioner.ensureSalt());
    VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
    owner.agreeToRetries = true;
    source = scratch.path() / "Docs";
    fs::create_directories(source);
  }
  void addDocsFolder() {
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    test::Provisioner::FolderSpec spec;
    spec.localPath = source.string();
    spec.bucketName = "Docs";
    auto made = provisioner.createFolder(spec, kCommitterPassword);
    ASSERT_TRUE(made.has_value()) << made.error().description();
    folder = std::move(*made);
  }
  // A job of this kind ("commit" or "enforce") with the repository clock
  // that far ahead, without real waits.
  Result<void> run(const std::string& kind, double offsetSeconds = 0) {
    owner.succeeded.clear();
    owner.failed.clear();
    BackupParamSet bps(0, *target, test::kComputerUUID, false, false);
    Committer committer(bps, owner);
    committer.setRepoClockForTesting(repoClockWithoutWaits(offsetSeconds));
    committer.setClockForTesting([offsetSeconds] { return Date::now().timeIntervalSince1970() + offsetSeconds; },
                                 [](double) {});
    committer.setSupportsGlacierForTesting(false);
    committer.setMainApplicationRunningForTesting(false);
    committer.setTargetRegistryForTesting(nullptr);
    return kind == "enforce" ? committer.enforce() : committer.commit();
  }
  std::string headAtMoto() {
    auto data = (*direct->s3())
                    ->dataAtPath(fmt::format("/{}/{}/bucketdata/{}/refs/heads/master", bucket, test::kComputerUUID,
                                             *folder->bucketUUID()),
                                 nullptr);
    return data ? std::string(data->begin(), data->end()) : std::string();
  }
  // The independent reader's verdict on the head ("" when it restores the source).
  std::string readerSays() {
    std::string output;
    return restoreCheckAtMoto(moto->port(), bucket, *folder->bucketUUID(), source, &output) == 0 ? std::string()
                                                                                                 : output;
  }
  std::string packSetPrefix(const std::string& set) const {
    return fmt::format("/{}/{}/packsets/{}-{}/", bucket, test::kComputerUUID, *folder->bucketUUID(), set);
  }
  // The paths at moto under the set's prefix that end so.
  std::set<std::string> atMoto(const std::string& set, const std::string& suffix) {
    auto paths = (*direct->s3())->pathsWithPrefix(packSetPrefix(set), nullptr);
    VOG_EXPECT_OK(paths);
    std::set<std::string> out;
    for (const std::string& path : paths.value_or(std::vector<std::string>{})) {
      if (path.ends_with(suffix)) out.insert(path);
    }
    return out;
  }
  void loseTheCache() {
    fs::remove_all(library.cache());
    DigestTrust::forgetForTesting();
  }
  fs::path packCache() const { return library.cache() / target->targetUUID() / test::kComputerUUID / "packsets"; }

  // GETs since the log was last taken whose path the expression finds, and
  // the bytes they were answered.
  struct Reads {
    int gets = 0;
    std::uint64_t bytes = 0;
  };
  Reads readsOf(const std::string& pathExpression) const {
    const std::regex expression(pathExpression);
    Reads reads;
    for (const auto& entry : proxy->requests()) {
      if (entry["method"] != "GET" || !std::regex_search(entry["path"].get<std::string>(), expression)) continue;
      ++reads.gets;
      if (entry.contains("answered") && entry["answered"].is_number()) reads.bytes += entry["answered"].get<std::uint64_t>();
    }
    return reads;
  }

  RecordingOwner owner;
  std::string bucket;
  std::optional<Target> direct;
  std::optional<Bucket> folder;
  fs::path source;
};

// ---- a pack lost at the destination ------------------------------------------

// The blobs pack that holds the folder's small files is deleted at the
// destination. Two validations find its objects missing, the second with
// the clock a day ahead: neither rewrites the chain (no backup ran between
// them, and no clock counts). The next backup, with nothing changed in the
// folder, stores the objects again at once: it exits 0 and the reader
// restores the head. A validation after it finds nothing missing and
// leaves the head as it is.
TEST_F(StoredAgainTest, APackLostAtTheDestinationIsStoredAgainByTheNextBackup) {
  ASSERT_NO_FATAL_FAILURE(useStoredAgainBucket("storedagain-lostpack"));
  test::writeFile(source / "a.txt", "a");
  test::writeFile(source / "sub" / "b.txt", "b");
  test::writeFile(source / "sub" / "deep" / "c.txt", "c");
  ASSERT_NO_FATAL_FAILURE(addDocsFolder());
  VOG_ASSERT_OK(run("commit"));
  ASSERT_EQ(readerSays(), "");
  const std::string head = headAtMoto();
  const std::set<std::string> packs = atMoto("blobs", ".pack");
  ASSERT_FALSE(packs.empty());
  for (const std::string& pack : packs) VOG_ASSERT_OK((*direct->s3())->deletePath(pack, nullptr));
  ASSERT_NE(readerSays(), "") << "the reader restores without the blobs pack";

  const ValidationLossRecord record(target->targetUUID(), test::kComputerUUID, *folder->bucketUUID());
  proxy->faultsServed();
  for (double offset : {0.0, 25 * 3600.0}) {
    SCOPED_TRACE(offset);
    (void)run("enforce", offset);
    EXPECT_EQ(headAtMoto(), head) << "the chain was rewritten on what validations alone found";
    EXPECT_TRUE(fs::exists(record.path()));
  }
  EXPECT_EQ(proxy->requestsMatching("DELETE", "."), 0);

  proxy->faultsServed();
  VOG_ASSERT_OK(run("commit"));
  EXPECT_GE(proxy->requestsMatching("PUT", "-blobs/[0-9a-f]{40}\\.pack$"), 1);
  EXPECT_EQ(readerSays(), "");

  (void)run("enforce");
  EXPECT_EQ(readerSays(), "");
  EXPECT_FALSE(fs::exists(record.path())) << "nothing is missing any more";
  // Nothing more to store again: the next backup writes no pack.
  proxy->faultsServed();
  VOG_ASSERT_OK(run("commit"));
  EXPECT_EQ(proxy->requestsMatching("PUT", "\\.pack$"), 0);
  EXPECT_EQ(readerSays(), "");
}

// ---- packs a failed write left damaged -----------------------------------------

struct DamagedPacksRow {
  const char* name;
  int packs;
};
void PrintTo(const DamagedPacksRow& row, std::ostream* os) { *os << row.name; }

class DamagedPacksTest : public StoredAgainTest, public ::testing::WithParamInterface<DamagedPacksRow> {};

// Files enough for one blobs pack of about 1 MB.
void writePackOfFiles(const fs::path& dir, int seed) {
  for (int i = 0; i < 20; ++i) {
    test::writeFile(dir / fmt::format("f{}.bin", i), test::noiseBytes(50'000, 1000 * seed + i, 0));
  }
}

// Each of `packs` jobs meets every write of its new blobs pack damaged:
// the job fails and the damaged pack stays at the destination (nothing is
// deleted on what reads show). Then, per job, the GETs of those packs and
// the bytes of all GETs: the honest backup after them reads each damaged
// pack once; a backup with nothing changed, the validate job and a backup
// after it read none; a backup after the cache is lost reads each once
// more, and the one after it none. The reader restores the head each time.
TEST_P(DamagedPacksTest, ADamagedPackCostsAComputerOneRead) {
  const DamagedPacksRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(useStoredAgainBucket(fmt::format("storedagain-damaged-{}", row.packs)));
  test::writeFile(source / "small.txt", "small");
  ASSERT_NO_FATAL_FAILURE(addDocsFolder());
  VOG_ASSERT_OK(run("commit"));
  const std::set<std::string> whole = atMoto("blobs", ".pack");

  const std::string packWrites = "-blobs/[0-9a-f]{40}\\.pack$";
  for (int i = 0; i < row.packs; ++i) {
    writePackOfFiles(source / fmt::format("set{}", i), i);
    proxy->setRules({{{"method", "PUT"}, {"path", packWrites}, {"fault", "damage_body"}, {"times", 100000}}});
    ASSERT_FALSE(run("commit").has_value());
    proxy->setRules(nlohmann::json::array());
  }
  std::set<std::string> damaged;
  std::ranges::set_difference(atMoto("blobs", ".pack"), whole, std::inserter(damaged, damaged.end()));
  ASSERT_EQ(damaged.size(), static_cast<std::size_t>(row.packs));
  std::string damagedExpression;
  for (const std::string& path : damaged) {
    damagedExpression += (damagedExpression.empty() ? "" : "|") + path.substr(path.size() - 45);
  }

  struct Job {
    const char* name;
    const char* kind;
    bool loseCache;
    bool addFile;
    int damagedReads;  // reads of each damaged pack at most
  };
  const Job jobs[] = {
      {"honest", "commit", false, true, 1},           {"unchanged", "commit", false, false, 0},
      {"validate", "enforce", false, false, 0},       {"after validate", "commit", false, false, 0},
      {"after lost cache", "commit", true, true, 1},  {"after that", "commit", false, false, 0},
  };
  int added = 0;
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.name);
    if (job.loseCache) loseTheCache();
    if (job.addFile) test::writeFile(source / fmt::format("added{}.txt", ++added), "added");
    proxy->faultsServed();
    const auto start = std::chrono::steady_clock::now();
    auto ran = run(job.kind);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Reads ofDamaged = readsOf(damagedExpression);
    const Reads all = readsOf(".");
    std::cout << "[ figures  ] " << row.name << " " << job.name << ": " << ofDamaged.gets << " GETs of damaged packs ("
              << ofDamaged.bytes << " bytes); all GETs " << all.gets << " (" << all.bytes << " bytes); " << seconds
              << " s\n";
    if (std::string_view(job.kind) == "commit") {
      VOG_EXPECT_OK(ran);
    }
    EXPECT_LE(ofDamaged.gets, job.damagedReads * row.packs);
    EXPECT_EQ(proxy->requestsMatching("DELETE", damagedExpression), 0);
    EXPECT_EQ(readerSays(), "");
  }
  std::set<std::string> still;
  std::ranges::set_intersection(atMoto("blobs", ".pack"), damaged, std::inserter(still, still.end()));
  EXPECT_EQ(still, damaged) << "a damaged pack was removed on what reads of it showed";
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedPacksTest,
                         ::testing::Values(DamagedPacksRow{"OneDamagedPack", 1}, DamagedPacksRow{"ThreeDamagedPacks", 3}),
                         [](const ::testing::TestParamInfo<DamagedPacksRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- a server that shows writes late -------------------------------------------

// The server shows every new object only at a later read. The new blobs
// pack's one write is stored damaged, and its answer's ETag (an MD5, as
// the server's ETags are) already says so: it is written again in its job,
// which exits 0, and the reader restores the head. Then every read of a
// new object lags for longer than all the waits: the job fails with words
// that tell a lag, not damage, and the head stays.
TEST_F(StoredAgainTest, AWriteShownDamagedAtALaggingServerIsWrittenAgainAndALongLagIsToldAsALag) {
  ASSERT_NO_FATAL_FAILURE(useStoredAgainBucket("storedagain-lag"));
  test::writeFile(source / "small.txt", "small");
  ASSERT_NO_FATAL_FAILURE(addDocsFolder());
  VOG_ASSERT_OK(run("commit"));

  test::writeFile(source / "second.txt", "second, damaged on its first write");
  const nlohmann::json lag = {{"method", "PUT"}, {"path", "."}, {"fault", "lag"}, {"reads", 1}, {"times", 1000000}};
  nlohmann::json damagedLate = lag;
  damagedLate["path"] = "-blobs/[0-9a-f]{40}\\.pack$";
  damagedLate["damage_body"] = true;
  damagedLate["times"] = 1;
  proxy->setRules({damagedLate, lag});
  proxy->faultsServed();
  VOG_EXPECT_OK(run("commit"));
  EXPECT_EQ(proxy->requestsMatching("PUT", "-blobs/[0-9a-f]{40}\\.pack$"), 2);
  proxy->setRules(nlohmann::json::array());
  EXPECT_EQ(readerSays(), "");

  const std::string head = headAtMoto();
  test::writeFile(source / "third.bin", test::noiseBytes(200'000, 7, 0));
  // Longer than the job, whose waits take no time here.
  constexpr int kLagSeconds = 30;
  const auto lagStart = std::chrono::steady_clock::now();
  proxy->setRules({{{"method", "PUT"}, {"path", "."}, {"fault", "lag"}, {"seconds", kLagSeconds}, {"etag", "not_md5"},
                    {"times", 1000000}},
                   {{"method", "GET"}, {"path", "."}, {"fault", "etag_not_md5"}, {"times", 1000000}}});
  auto late = run("commit");
  ASSERT_LT(std::chrono::steady_clock::now() - lagStart, std::chrono::seconds(kLagSeconds)) << "the job outlasted the lag";
  proxy->setRules(nlohmann::json::array());
  ASSERT_FALSE(late.has_value());
  ASSERT_EQ(owner.failed.size(), 1u);
  const std::string words = owner.failed[0].second.description();
  EXPECT_NE(words.find("not yet shown"), std::string::npos) << words;
  EXPECT_EQ(words.find("arrived damaged"), std::string::npos) << words;
  EXPECT_EQ(headAtMoto(), head);
  // Once the server shows the writes, the next backup writes again what
  // was not shown, and succeeds.
  std::this_thread::sleep_until(lagStart + std::chrono::seconds(kLagSeconds + 1));
  DigestTrust::forgetForTesting();
  VOG_EXPECT_OK(run("commit"));
  EXPECT_EQ(readerSays(), "");
}

// ---- an index made again from its pack -----------------------------------------

// The blobs index is gone and a backup on a new machine makes it again
// from its pack (no trailer); nothing changed, so the pack stays as it is.
// On another new machine every read of that
// index brings the same damaged copy: the copy is never kept as this
// computer's index (its damage would place an object past the end of its
// pack); the index is made again from the pack, the job exits 0 and the
// reader restores the head.
TEST_F(StoredAgainTest, AnIndexWithoutTrailerReadDamagedAlikeIsNeverKept) {
  ASSERT_NO_FATAL_FAILURE(useStoredAgainBucket("storedagain-index"));
  // Entries enough that the middle byte of the index, which every read
  // brings flipped, lies in an entry, not in the fan-out before them.
  for (int i = 0; i < 40; ++i) test::writeFile(source / fmt::format("f{}.bin", i), test::noiseBytes(5'000, 900 + i, 0));
  ASSERT_NO_FATAL_FAILURE(addDocsFolder());
  VOG_ASSERT_OK(run("commit"));
  const std::set<std::string> indexes = atMoto("blobs", ".index");
  ASSERT_EQ(indexes.size(), 1u);
  const std::string index = *indexes.begin();
  VOG_ASSERT_OK((*direct->s3())->deletePath(index, nullptr));
  loseTheCache();
  VOG_ASSERT_OK(run("commit"));
  auto rebuilt = (*direct->s3())->dataAtPath(index, nullptr);
  ASSERT_TRUE(rebuilt.has_value()) << "the index was not made again";
  ASSERT_EQ((rebuilt->size() - 1032) % 40, 0u) << "an index made again carries no trailer";

  loseTheCache();
  const std::string name = index.substr(index.size() - 46);
  proxy->setRules({{{"method", "GET"}, {"path", name + "$"}, {"fault", "flip_byte"}, {"times", 1000000}}});
  proxy->faultsServed();
  VOG_EXPECT_OK(run("commit"));
  EXPECT_GE(proxy->faultsServed()["flip_byte"], 2);
  proxy->setRules(nlohmann::json::array());
  EXPECT_EQ(readerSays(), "");
  // Whatever this computer keeps of the index is the stored index.
  auto stored = (*direct->s3())->dataAtPath(index, nullptr);
  ASSERT_TRUE(stored.has_value());
  for (const auto& entry : fs::recursive_directory_iterator(packCache())) {
    if (entry.path().filename() != fs::path(name).filename()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, *stored) << "a damaged copy of the index was kept at " << entry.path();
  }
  VOG_EXPECT_OK(run("commit"));
  EXPECT_EQ(readerSays(), "");
}

}  // namespace
}  // namespace vog
