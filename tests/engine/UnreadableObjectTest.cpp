// One object damaged or lost at the destination, met by the jobs that come
// after, at moto_server behind the fault front and on the local-folder
// double: a damaged object costs one read and only itself (the whole objects
// of its pack stay readable, each by its own name, and are stored again), no
// job takes a backup out of the history for it, a damaged head stops its own
// folder at most, a listing that shows new objects late fails no
// validation and leaves no object list behind, and a pack stored damaged
// goes at a cleanup once its objects are held whole elsewhere. Judged by the jobs' results,
// the chain as the independent reader walks it (head_history_check.py
// --chain) and the independent reader's restore of the backups made.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "destinations/TargetConnection.h"
#include "engine/CommitterFaultFixture.h"
#include "groundwork/shared/StringExtra.h"
#include "repository/ReflogEntry.h"
#include "repository/TargetObjectSet.h"
#include "repository/VogSalt.h"
#include "support/LocalTargetConnection.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

class UnreadableObjectTest : public ::testing::Test {
 protected:
  struct Folder {
    Bucket bucket;
    fs::path source;
    // Each commit made, oldest first, and a copy of the source it was made from.
    std::vector<std::string> commits;
    std::map<std::string, fs::path> sources;
    std::string uuid() const { return *bucket.bucketUUID(); }
    // Newest first, as a chain reads.
    std::vector<std::string> history() const { return {commits.rbegin(), commits.rend()}; }
  };

  void SetUp() override {
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
    test::useInMemoryKeychain();
    RetryEngine::setSleeperForTesting([](double) {});
    DigestTrust::forgetForTesting();
    // As the agent does: a read that arrives damaged is made again.
    owner.agreeToRetries = true;
  }
  void TearDown() override {
    test::LocalTargetConnection::uninstallConnectionMaker();
    DigestTrust::forgetForTesting();
    RetryEngine::setSleeperForTesting(nullptr);
  }

  // A destination of its own, set up for this computer (salt, password): a
  // bucket of moto behind the fault front, or a folder of the local double.
  void useDestination(bool atMoto, const std::string& name) {
    static int made = 0;
    const std::string uuid = fmt::format("DA3A6E00-0000-4000-8000-{:012d}", ++made);
    atMoto_ = atMoto;
    name_ = name;
    folders_.clear();
    test::LocalTargetConnection::uninstallConnectionMaker();
    if (atMoto) {
      moto_ = test::sharedMoto();
      ASSERT_NE(moto_, nullptr);
      proxy.emplace(moto_->port());
      ASSERT_TRUE(proxy->started()) << proxy->startError();
      target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", proxy->port(), name), uuid);
      VOG_ASSERT_OK(target->setSecret("secret", {}));
      VOG_ASSERT_OK((*target->s3())->createS3Bucket(name, std::nullopt, nullptr));
    } else {
      proxy.reset();
      root_ = scratch.path() / ("destination-" + name);
      fs::create_directories(root_);
      localFS_ = std::make_shared<test::LocalRemoteFS>(root_);
      test::LocalTargetConnection::installAsConnectionMaker(localFS_);
      target = test::makeTarget(fmt::format("http://127.0.0.1:9/{}", name), uuid);
    }
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    VOG_ASSERT_OK(provisioner.ensureSalt());
    VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
  }

  // A folder of this destination holding `files` (relative path, bytes).
  Folder& addFolder(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path source = scratch.path() / name_ / name;
    for (const auto& [path, bytes] : files) test::writeFile(source / path, bytes);
    test::Provisioner::FolderSpec spec;
    spec.localPath = source.string();
    spec.bucketName = name;
    auto made = test::Provisioner(*target, test::kComputerUUID).createFolder(spec, kCommitterPassword);
    EXPECT_TRUE(made.has_value()) << made.error().description();
    folders_.push_back(Folder{*made, source, {}, {}});
    return folders_.back();
  }

  // A job of the given kind ("commit", "enforce" or "cleanup"), its clock at that offset.
  Result<void> run(const std::string& kind, double offsetSeconds = 0) {
    owner.succeeded.clear();
    owner.failed.clear();
    owner.warnings.clear();
    const auto moves = owner.headChanges.size();
    BackupParamSet bps(0, *target, test::kComputerUUID, false, false);
    Committer committer(bps, owner);
    committer.setRepoClockForTesting(repoClockWithoutWaits(offsetSeconds));
    committer.setClockForTesting([this] { return clock_ += 0.001; }, [this](double s) { clock_ += s; });
    committer.setSupportsGlacierForTesting(false);
    committer.setMainApplicationRunningForTesting(false);
    auto job = kind == "enforce"   ? committer.enforce()
               : kind == "cleanup" ? committer.removeUnreferencedObjects()
                                   : committer.commit();
    // Every head a backup moved is a commit made, kept with its source.
    for (std::size_t i = moves; kind == "commit" && i < owner.headChanges.size(); ++i) {
      for (Folder& folder : folders_) {
        const std::string head = owner.headChanges[i].to.sha1();
        if (owner.headChanges[i].bucketUUID != folder.uuid() || folder.sources.contains(head)) continue;
        const fs::path copy = scratch.path() / fmt::format("snapshot-{}", ++snapshots_);
        test::copyFolder(folder.source, copy);
        folder.sources[head] = copy;
        folder.commits.push_back(head);
      }
    }
    return job;
  }
  // A backup in which every folder succeeds.
  void backUp(double offsetSeconds = 0) {
    auto job = run("commit", offsetSeconds);
    ASSERT_TRUE(job.has_value()) << job.error().description();
    ASSERT_EQ(owner.succeeded.size(), folders_.size());
  }
  bool succeeded(const Folder& folder) const { return std::ranges::count(owner.succeeded, folder.uuid()) == 1; }
  // The folder's failure in the last job, or "".
  std::string failure(const Folder& folder) const {
    for (const auto& [uuid, error] : owner.failed) {
      if (uuid == folder.uuid()) return error.description();
    }
    return {};
  }
  std::vector<std::string> warnings(const Folder& folder) const {
    std::vector<std::string> out;
    for (const auto& [uuid, text] : owner.warnings) {
      if (uuid == folder.uuid()) out.push_back(text);
    }
    return out;
  }

  std::unique_ptr<Repo> openRepo(const Folder& folder) {
    auto repo = Repo::create(folder.bucket, kCommitterPassword, false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(repo.has_value()) << repo.error().description();
    return repo ? std::move(*repo) : nullptr;
  }
  // The head's chain as this program reads it, newest first.
  std::vector<std::string> chain(const Folder& folder) {
    auto repo = openRepo(folder);
    return repo ? headChain(*repo) : std::vector<std::string>{"no repository"};
  }

  // The independent reader on the folder: the head's chain, newest first,
  // into *chain, and what it finds wrong with the reflog and with each
  // commit of `check` restored against its source. A pack left damaged at
  // the destination is no finding unless `packsToo` (it stays until a
  // cleanup finds its objects held elsewhere, and the reader names it
  // meanwhile).
  using Checks = std::vector<std::pair<std::string, fs::path>>;
  std::vector<std::string> independentFindings(const Folder& folder, const Checks& check,
                                               std::vector<std::string>* chain, bool packsToo = false) {
    std::string checks;
    for (const auto& [commit, source] : check)
      checks += fmt::format(" --check {} {}", commit, test::shellQuoted(source.string()));
    const std::string where = atMoto_ ? fmt::format("--s3 http://127.0.0.1:{}", moto_->port())
                                      : fmt::format("--local {}", test::shellQuoted(root_.string()));
    int status = -1;
    const std::string output = test::runCommand(
        fmt::format("RESTORE_CHECK_PASSWORD={} RESTORE_CHECK_S3_SECRET=secret {} {} {} --endpoint-path {} "
                    "--computer {} --bucket {} --chain{} 2>&1",
                    test::shellQuoted(kCommitterPassword), atMoto_ ? std::string("python3") : test::stdlibPython3(),
                    test::shellQuoted((test::supportDir() / "head_history_check.py").string()), where,
                    test::shellQuoted("/" + name_), test::kComputerUUID, folder.uuid(), checks),
        &status);
    std::vector<std::string> findings;
    chain->clear();
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("chain")) {
        std::istringstream words(line.substr(5));
        for (std::string word; words >> word;) chain->push_back(word);
      } else if (!line.starts_with("entries ") && !line.empty() &&
                 (packsToo || !(line.find(".pack: SHA-1 of its bytes is") != std::string::npos &&
                                line.find("pack ") != std::string::npos))) {
        findings.push_back(line);
      }
    }
    if (status == 2) findings.push_back("could not run: " + output);
    return findings;
  }

  // The destination path of something of this computer ("" for its folder).
  std::string pathOf(const std::string& below) const {
    return fmt::format("/{}/{}/{}", name_, test::kComputerUUID, below);
  }
  std::unique_ptr<TargetConnection> connection() {
    auto made = target->newConnection();
    EXPECT_TRUE(made.has_value()) << made.error().description();
    return made ? std::move(*made) : nullptr;
  }
  std::set<std::string> pathsBelow(const std::string& below) {
    auto paths = connection()->pathsWithPrefix(pathOf(below), nullptr);
    EXPECT_TRUE(paths.has_value()) << paths.error().description();
    return paths ? std::set<std::string>(paths->begin(), paths->end()) : std::set<std::string>();
  }
  // Flips the middle byte of the object's stored bytes in every pack of the
  // folder's trees pack set at the destination that holds it.
  void damageTreesObject(const Folder& folder, const std::string& sha1) {
    auto repo = openRepo(folder);
    ASSERT_TRUE(repo);
    auto stored = repo->treesPackSet().dataForSHA1(sha1, false);
    VOG_ASSERT_OK(stored);
    auto at = connection();
    int damaged = 0;
    for (const std::string& path : pathsBelow(fmt::format("packsets/{}-trees/", folder.uuid()))) {
      if (!path.ends_with(".pack")) continue;
      auto pack = at->contentsOfFileAtPath(path, nullptr);
      VOG_ASSERT_OK(pack);
      auto found = std::search(pack->begin(), pack->end(), stored->begin(), stored->end());
      if (found == pack->end()) continue;
      found[static_cast<std::ptrdiff_t>(stored->size() / 2)] ^= 0x01;
      VOG_ASSERT_OK(at->writeData(*pack, path, nullptr, nullptr));
      ++damaged;
    }
    ASSERT_GT(damaged, 0);
  }
  // This computer's cache of the destination, as on a new computer.
  void loseTheCache() { fs::remove_all(library.cache() / target->targetUUID()); }
  // Reflog entries newer than every other, each naming the head: the
  // folder's recent history then keeps nothing older than them.
  void pushOutTheReflog(const Folder& folder, const std::string& head) {
    const std::string logs = fmt::format("bucketdata/{}/refs/logs/master/", folder.uuid());
    std::int64_t newest = 0;
    for (const std::string& path : pathsBelow(logs)) {
      newest = std::max<std::int64_t>(newest, std::stoll(fs::path(path).filename().string()));
    }
    const BlobKey key = *BlobKey::createWithSHA1(head, StorageType::S3, true, false);
    const Bytes entry = ReflogEntry::reflogPlist(key, key, false).XMLData();
    auto at = connection();
    for (std::size_t i = 1; i <= Repo::kReflogKeptEntries + 1; ++i) {
      VOG_ASSERT_OK(at->writeData(entry, pathOf(logs + std::to_string(newest + static_cast<std::int64_t>(i))),
                                  nullptr, nullptr));
    }
  }

  RecordingOwner owner;
  std::optional<FaultProxy> proxy;
  std::optional<Target> target;
  test::ScratchDir scratch;
  test::ScratchLibrary library;

 private:
  bool atMoto_ = false;
  std::string name_;
  fs::path root_;
  std::shared_ptr<test::LocalRemoteFS> localFS_;  // the local double, where it is the destination
  test::PeerProcess* moto_ = nullptr;
  std::deque<Folder> folders_;  // folders stay where they are as others are added
  double clock_ = 1000;
  int snapshots_ = 0;

 protected:
  std::deque<Folder>& folders() { return folders_; }
  bool atMoto() const { return atMoto_; }
  test::LocalRemoteFS& localFS() { return *localFS_; }
};

// ---- A damaged object in a folder's trees pack -------------------------------

// Docs (a.txt, sub/b.txt) backed up twice (c.txt added): the trees pack at
// the destination holds every commit and tree of the folder. One object of
// it is damaged at rest: the head's root tree, the tree of sub (which both
// backups share) or the first backup's root tree. With the pack in this
// computer's cache, nothing is read from the destination; without it (a new
// computer, a cache cleared) the pack is read and found damaged. Either way
// every backup after it succeeds, a head's list of files that cannot be read
// has every file below it read again and is told with what was backed up
// anyway, the history keeps every backup (as the independent reader walks
// it), the reader restores every backup made after the damage, and an
// enforce job that cannot read the damaged object cuts no backup off either.
struct TreesRow {
  const char* name;
  enum class Damaged { HeadRoot, HeadSubfolder, OldRoot } damaged;
  bool cacheKept;
  bool atMoto;
};

[[maybe_unused]] void PrintTo(const TreesRow& row, std::ostream* os) { *os << row.name; }

class DamagedTreesPackTest : public UnreadableObjectTest, public ::testing::WithParamInterface<TreesRow> {};

TEST_P(DamagedTreesPackTest, EveryBackupAfterItSucceedsAndTheHistoryStaysWhole) {
  const TreesRow& row = GetParam();
  if (row.atMoto && test::sharedMoto() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  ASSERT_NO_FATAL_FAILURE(useDestination(row.atMoto, fmt::format("trees-{}", row.name)));
  Folder& docs = addFolder("Docs", {{"a.txt", "a"}, {"sub/b.txt", "b"}});
  ASSERT_NO_FATAL_FAILURE(backUp());
  test::writeFile(docs.source / "c.txt", "c");
  ASSERT_NO_FATAL_FAILURE(backUp());
  ASSERT_EQ(docs.commits.size(), 2u);

  std::string damaged;
  {
    auto repo = openRepo(docs);
    ASSERT_TRUE(repo);
    auto head = repo->commitForBlobKey(owner.headChanges.back().to);
    VOG_ASSERT_OK(head);
    auto old = repo->commitForBlobKey(*head->parentCommitBlobKey());
    VOG_ASSERT_OK(old);
    auto root = repo->treeForBlobKey(head->treeBlobKey());
    VOG_ASSERT_OK(root);
    switch (row.damaged) {
      case TreesRow::Damaged::HeadRoot: damaged = head->treeBlobKey().sha1(); break;
      case TreesRow::Damaged::HeadSubfolder: damaged = root->childNodeWithName("sub")->treeBlobKey().sha1(); break;
      case TreesRow::Damaged::OldRoot: damaged = old->treeBlobKey().sha1(); break;
    }
  }
  const std::string before = docs.commits.back();
  ASSERT_NO_FATAL_FAILURE(damageTreesObject(docs, damaged));
  if (!row.cacheKept) loseTheCache();

  std::vector<std::string> outcomes;
  std::vector<std::string> told;
  for (int i = 0; i < 3; ++i) {
    test::writeFile(docs.source / fmt::format("d{}.txt", i), "more");
    auto job = run("commit", i * 3600.0);
    outcomes.push_back(job && succeeded(docs) ? "ok" : "failed: " + failure(docs));
    for (const std::string& warning : warnings(docs)) told.push_back(warning);
    EXPECT_EQ(chain(docs), docs.history()) << "after backup " << i + 1;
  }
  std::cout << fmt::format("[ row {} ] backups: {}\n[ row {} ] told: {}\n", row.name, fmt::join(outcomes, " | "),
                           row.name, fmt::join(told, " | "));
  EXPECT_EQ(outcomes, std::vector<std::string>(3, "ok"));
  ASSERT_EQ(docs.commits.size(), 5u);

  // The words: what is damaged, what was backed up anyway, what to do.
  const std::string root = docs.source.string();
  if (row.cacheKept || row.damaged == TreesRow::Damaged::OldRoot) {
    EXPECT_TRUE(told.empty()) << told.front();
  } else {
    ASSERT_EQ(told.size(), 1u) << "told after each backup: " << fmt::format("{}", fmt::join(told, " | "));
    const std::string expected =
        row.damaged == TreesRow::Damaged::HeadRoot
            ? fmt::format(
                  "the backup of folder Docs ({}) that this one went on from (commit {}) holds a list of "
                  "files that cannot be read at the destination (damaged or missing there); this backup "
                  "read every file again",
                  root, before)
            : fmt::format(
                  "the list of files of sub in the backup of folder Docs ({}) that this one went on from "
                  "(commit {}) cannot be read at the destination (damaged or missing there); this backup "
                  "read every file in it again and stored whatever the destination lacked. Validating the "
                  "destination finds what else is damaged",
                  root, before);
    EXPECT_TRUE(told[0].starts_with(expected)) << told[0];
  }

  // The independent reader: every backup in the chain, and every one made
  // after the damage restored whole.
  std::vector<std::string> independent;
  Checks after;
  for (std::size_t i = 2; i < docs.commits.size(); ++i)
    after.emplace_back(docs.commits[i], docs.sources.at(docs.commits[i]));
  EXPECT_EQ(independentFindings(docs, after, &independent), std::vector<std::string>());
  EXPECT_EQ(independent, docs.history());

  // An enforce job, validation and all, cuts no backup off on what it
  // cannot read.
  auto enforced = run("enforce");
  std::cout << fmt::format("[ row {} ] enforce: {}\n", row.name,
                           enforced ? std::string("ok") : enforced.error().description());
  EXPECT_EQ(chain(docs), docs.history());
  EXPECT_EQ(independentFindings(docs, {}, &independent), std::vector<std::string>());
  EXPECT_EQ(independent, docs.history());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DamagedTreesPackTest,
    ::testing::Values(TreesRow{"MotoHeadRootCacheLost", TreesRow::Damaged::HeadRoot, false, true},
                      TreesRow{"LocalHeadRootCacheLost", TreesRow::Damaged::HeadRoot, false, false},
                      TreesRow{"MotoHeadSubfolderCacheLost", TreesRow::Damaged::HeadSubfolder, false, true},
                      TreesRow{"LocalHeadSubfolderCacheLost", TreesRow::Damaged::HeadSubfolder, false, false},
                      TreesRow{"MotoOldRootCacheLost", TreesRow::Damaged::OldRoot, false, true},
                      TreesRow{"LocalOldRootCacheLost", TreesRow::Damaged::OldRoot, false, false},
                      TreesRow{"MotoHeadRootCacheKept", TreesRow::Damaged::HeadRoot, true, true},
                      TreesRow{"LocalHeadRootCacheKept", TreesRow::Damaged::HeadRoot, true, false},
                      TreesRow{"MotoHeadSubfolderCacheKept", TreesRow::Damaged::HeadSubfolder, true, true},
                      TreesRow{"LocalHeadSubfolderCacheKept", TreesRow::Damaged::HeadSubfolder, true, false},
                      TreesRow{"MotoOldRootCacheKept", TreesRow::Damaged::OldRoot, true, true},
                      TreesRow{"LocalOldRootCacheKept", TreesRow::Damaged::OldRoot, true, false}),
    [](const ::testing::TestParamInfo<TreesRow>& info) { return std::string(info.param.name); });

// ---- One object lost, then an enforce job -------------------------------------

// Docs backed up four times: big2.bin, stored alone, is in the second
// backup only. Its object is lost at the destination. The enforce job that
// follows (validation, then the budget pass, with no budget or with one
// that every backup fits) keeps every backup in the history: the budget
// pass drops commits for the budget only, and the validation leaves the
// head as it is on one sighting. After a backup, the next enforce job marks
// big2.bin as missing in the backups that held it, and still keeps every
// backup.
struct LostRow {
  const char* name;
  bool budget;
  bool atMoto;
};

[[maybe_unused]] void PrintTo(const LostRow& row, std::ostream* os) { *os << row.name; }

class LostObjectTest : public UnreadableObjectTest, public ::testing::WithParamInterface<LostRow> {};

TEST_P(LostObjectTest, TheEnforceJobKeepsEveryBackupInTheHistory) {
  const LostRow& row = GetParam();
  if (row.atMoto && test::sharedMoto() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  ASSERT_NO_FATAL_FAILURE(useDestination(row.atMoto, fmt::format("lost-{}", row.name)));
  Folder& docs = addFolder("Docs", {{"small.txt", "small"}, {"big1.bin", test::noise(300'000, 1, 66)}});
  ASSERT_NO_FATAL_FAILURE(backUp());
  const std::set<std::string> before = pathsBelow("objects/");
  test::writeFile(docs.source / "big2.bin", test::noise(300'000, 2, 66));
  ASSERT_NO_FATAL_FAILURE(backUp());
  std::set<std::string> big2;
  std::ranges::set_difference(pathsBelow("objects/"), before, std::inserter(big2, big2.end()));
  ASSERT_EQ(big2.size(), 1u);
  fs::remove(docs.source / "big2.bin");
  test::writeFile(docs.source / "big3.bin", test::noise(300'000, 3, 66));
  ASSERT_NO_FATAL_FAILURE(backUp());
  test::writeFile(docs.source / "small.txt", "small, changed");
  ASSERT_NO_FATAL_FAILURE(backUp());
  ASSERT_EQ(docs.commits.size(), 4u);

  VOG_ASSERT_OK(connection()->removeItemAtPath(*big2.begin(), nullptr));
  target->setBudgetEnabled(row.budget);
  target->setBudgetGB(row.budget ? 1000 : 0);
  target->setBudgetDollars(row.budget ? 1000 : 0);
  auto first = run("enforce");
  std::cout << fmt::format("[ row {} ] first enforce: {}; chain {} of {}\n", row.name,
                           first ? std::string("ok") : first.error().description(), chain(docs).size(),
                           docs.commits.size());
  EXPECT_TRUE(first.has_value()) << first.error().description();
  EXPECT_EQ(chain(docs), docs.history());

  test::writeFile(docs.source / "five.txt", "five");
  ASSERT_NO_FATAL_FAILURE(backUp());
  auto second = run("enforce");
  std::cout << fmt::format("[ row {} ] second enforce: {}; chain {} of {}\n", row.name,
                           second ? std::string("ok") : second.error().description(), chain(docs).size(),
                           docs.commits.size());
  EXPECT_TRUE(second.has_value()) << second.error().description();
  // Still five backups: the second holds big2.bin as a missing file now,
  // and it and those after it are rewritten (the first stays as it was).
  std::vector<std::string> independent;
  EXPECT_EQ(independentFindings(docs, {}, &independent), std::vector<std::string>());
  ASSERT_EQ(independent.size(), 5u) << fmt::format("{}", fmt::join(independent, " "));
  EXPECT_EQ(independent.back(), docs.commits[0]);
  // Every backup but the second restores whole, as the reader reads it.
  Checks whole;
  for (const std::size_t i : {0u, 2u, 3u, 4u}) whole.emplace_back(independent[4 - i], docs.sources.at(docs.commits[i]));
  EXPECT_EQ(independentFindings(docs, whole, &independent), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Rows, LostObjectTest,
                         ::testing::Values(LostRow{"MotoNoBudget", false, true}, LostRow{"MotoBudget", true, true},
                                           LostRow{"LocalNoBudget", false, false}, LostRow{"LocalBudget", true, false}),
                         [](const ::testing::TestParamInfo<LostRow>& info) { return std::string(info.param.name); });

// ---- A damaged commit ---------------------------------------------------------

// Docs backed up four times, each backup with a file of its own that it
// alone holds, stored alone (big<i>.bin). One commit is damaged at rest (a
// byte of the trees pack flipped): the newest backup's, or the second's;
// this computer's cache is lost. The backups after it exit 0 and the
// history goes on past it: at once where the head named it, and once a
// validation has found it missing before and after a backup where it lay
// deeper. Then the independent reader's chain holds every backup but the
// damaged one, and each restores whole. Enforce jobs with a budget every
// backup fits finish, and so does a cleanup a month later, when the reflog
// no longer keeps those backups: nothing a backup that reads needs is gone.
struct CommitRow {
  const char* name;
  bool newest;
  bool atMoto;
};

[[maybe_unused]] void PrintTo(const CommitRow& row, std::ostream* os) { *os << row.name; }

class DamagedCommitTest : public UnreadableObjectTest, public ::testing::WithParamInterface<CommitRow> {};

TEST_P(DamagedCommitTest, TheHistoryGoesOnPastItAndKeepsEveryOtherBackup) {
  const CommitRow& row = GetParam();
  if (row.atMoto && test::sharedMoto() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  ASSERT_NO_FATAL_FAILURE(useDestination(row.atMoto, fmt::format("commit-{}", row.name)));
  Folder& docs = addFolder("Docs", {{"a.txt", "a"}});
  for (int i = 0; i < 4; ++i) {
    if (i > 0) fs::remove(docs.source / fmt::format("big{}.bin", i - 1));
    test::writeFile(docs.source / fmt::format("big{}.bin", i), test::noise(300'000, 10 + i, 66));
    ASSERT_NO_FATAL_FAILURE(backUp(i * 3600.0));
  }
  ASSERT_EQ(docs.commits.size(), 4u);
  const std::string damaged = row.newest ? docs.commits[3] : docs.commits[1];
  ASSERT_NO_FATAL_FAILURE(damageTreesObject(docs, damaged));
  loseTheCache();

  std::vector<std::string> told;
  for (int i = 0; i < 3; ++i) {
    test::writeFile(docs.source / fmt::format("d{}.txt", i), "more");
    auto job = run("commit", (4 + i) * 3600.0);
    EXPECT_TRUE(job && succeeded(docs)) << "backup " << i + 1 << ": " << failure(docs);
    for (const std::string& warning : warnings(docs)) told.push_back(warning);
  }
  std::cout << fmt::format("[ row {} ] told: {}\n", row.name, fmt::join(told, " | "));
  // Every backup but the damaged one, newest first.
  std::vector<std::string> expected = docs.history();
  std::erase(expected, damaged);
  if (row.newest) {
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(told[0].starts_with(fmt::format(
        "the backup of folder Docs ({}) that the head named, commit {}, is damaged at the destination and cannot be "
        "read: that backup is lost; this backup went on from the backup before it, commit {}",
        docs.source.string(), damaged, docs.commits[2])))
        << told[0];
    EXPECT_EQ(chain(docs), expected);
  }

  // Validations before and after a backup, with a budget every backup fits.
  target->setBudgetEnabled(true);
  target->setBudgetGB(1000);
  target->setBudgetDollars(1000);
  auto first = run("enforce", 8 * 3600.0);
  EXPECT_TRUE(first.has_value()) << first.error().description();
  test::writeFile(docs.source / "last.txt", "last");
  ASSERT_NO_FATAL_FAILURE(backUp(9 * 3600.0));
  expected.insert(expected.begin(), docs.commits.back());
  auto second = run("enforce", 10 * 3600.0);
  EXPECT_TRUE(second.has_value()) << second.error().description();

  // The reader's chain: every backup but the damaged one (rewritten where a
  // validation went past it), each restoring as its source was. The reflog
  // names the damaged commit, which the reader cannot read: no other
  // finding.
  auto everyBackupRestores = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::string> independent;
    (void)independentFindings(docs, {}, &independent);
    ASSERT_EQ(independent.size(), expected.size()) << fmt::format("{}", fmt::join(independent, " "));
    Checks each;
    for (std::size_t i = 0; i < expected.size(); ++i) each.emplace_back(independent[i], docs.sources.at(expected[i]));
    std::vector<std::string> findings = independentFindings(docs, each, &independent);
    std::erase_if(findings, [&](const std::string& finding) {
      return finding.find(fmt::format("{}, cannot be read", damaged)) != std::string::npos ||
             finding.find(fmt::format("commit {} cannot be read", damaged)) != std::string::npos;
    });
    EXPECT_EQ(findings, std::vector<std::string>());
    EXPECT_EQ(chain(docs), independent);
  };
  ASSERT_NO_FATAL_FAILURE(everyBackupRestores("after the enforce jobs"));

  // A month later, with the reflog keeping none of those backups: the
  // cleanup finishes and removes nothing a backup that reads needs.
  ASSERT_NO_FATAL_FAILURE(pushOutTheReflog(docs, chain(docs).front()));
  auto cleaned = run("cleanup", 31 * 86400.0);
  EXPECT_TRUE(cleaned.has_value()) << cleaned.error().description();
  ASSERT_NO_FATAL_FAILURE(everyBackupRestores("after the cleanup"));
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedCommitTest,
                         ::testing::Values(CommitRow{"MotoNewest", true, true}, CommitRow{"MotoOlder", false, true},
                                           CommitRow{"LocalNewest", true, false},
                                           CommitRow{"LocalOlder", false, false}),
                         [](const ::testing::TestParamInfo<CommitRow>& info) { return std::string(info.param.name); });

// ---- A damaged pack whose objects are stored again ----------------------------

// Docs backed up twice: one trees pack at the destination holds both
// commits and their trees. The newest commit is damaged at rest (a byte of
// the pack flipped), and this computer's cache is lost. A cleanup right
// away leaves the pack: the objects a backup needs are in no other pack
// yet. The next backup goes on past the damaged commit and stores the
// pack's whole objects again; once the reflog no longer names the damaged
// commit, a cleanup removes the pack, index and all, and the independent
// reader finds the destination whole, every backup kept. The pack stays
// where the destination lists no digest of what it stores, and where it
// was rewritten whole since it was found damaged (the listing shows
// another copy).
struct RemovalRow {
  const char* name;
  bool atMoto;
  bool listedDigests;  // the local double's listings show each file's MD5
  bool rewrittenWhole;
};

[[maybe_unused]] void PrintTo(const RemovalRow& row, std::ostream* os) { *os << row.name; }

class DamagedPackRemovalTest : public UnreadableObjectTest, public ::testing::WithParamInterface<RemovalRow> {};

TEST_P(DamagedPackRemovalTest, ACleanupRemovesItOnceItsObjectsAreHeldWholeElsewhere) {
  const RemovalRow& row = GetParam();
  if (row.atMoto && test::sharedMoto() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  ASSERT_NO_FATAL_FAILURE(useDestination(row.atMoto, fmt::format("removal-{}", row.name)));
  if (!row.atMoto) localFS().listMD5s(row.listedDigests);
  Folder& docs = addFolder("Docs", {{"a.txt", "a"}, {"sub/b.txt", "b"}});
  ASSERT_NO_FATAL_FAILURE(backUp());
  test::writeFile(docs.source / "c.txt", "c");
  ASSERT_NO_FATAL_FAILURE(backUp(3600));
  const std::string trees = fmt::format("packsets/{}-trees/", docs.uuid());
  const std::set<std::string> before = pathsBelow(trees);
  ASSERT_EQ(before.size(), 2u) << fmt::format("{}", fmt::join(before, " "));
  const std::string pack = *std::ranges::find_if(before, [](const std::string& p) { return p.ends_with(".pack"); });
  auto whole = connection()->contentsOfFileAtPath(pack, nullptr);
  VOG_ASSERT_OK(whole);
  ASSERT_NO_FATAL_FAILURE(damageTreesObject(docs, docs.commits[1]));
  loseTheCache();

  auto early = run("cleanup", 2 * 3600.0);
  EXPECT_TRUE(early.has_value()) << early.error().description();
  EXPECT_EQ(pathsBelow(trees), before) << "removed before its objects were stored elsewhere";

  test::writeFile(docs.source / "d.txt", "d");
  ASSERT_NO_FATAL_FAILURE(backUp(3 * 3600.0));
  ASSERT_EQ(chain(docs), (std::vector<std::string>{docs.commits[2], docs.commits[0]}));
  ASSERT_NO_FATAL_FAILURE(pushOutTheReflog(docs, docs.commits[2]));
  if (row.rewrittenWhole) {
    VOG_ASSERT_OK(connection()->writeData(*whole, pack, nullptr, nullptr));
  }
  auto cleaned = run("cleanup", 31 * 86400.0);
  EXPECT_TRUE(cleaned.has_value()) << cleaned.error().description();

  const std::set<std::string> after = pathsBelow(trees);
  const bool removed = row.listedDigests && !row.rewrittenWhole;
  for (const std::string& path : before) EXPECT_EQ(after.contains(path), !removed) << path;
  std::vector<std::string> independent;
  std::vector<std::string> findings = independentFindings(
      docs, {{docs.commits[2], docs.sources.at(docs.commits[2])}, {docs.commits[0], docs.sources.at(docs.commits[0])}},
      &independent, true);
  // The older reflog entries name the damaged commit, which the history
  // went past (and which reads again where its pack was rewritten whole).
  std::erase_if(findings, [&](const std::string& finding) {
    return finding.starts_with("reflog entry ") && finding.find(docs.commits[1]) != std::string::npos;
  });
  if (row.listedDigests || row.rewrittenWhole) {
    EXPECT_EQ(findings, std::vector<std::string>());
  } else {
    // Left damaged: the reader names it, for each commit it checks.
    EXPECT_FALSE(findings.empty());
    for (const std::string& finding : findings) {
      EXPECT_NE(finding.find(fs::path(pack).filename().string() + ": SHA-1 of its bytes is"), std::string::npos)
          << finding;
    }
  }
  EXPECT_EQ(independent, (std::vector<std::string>{docs.commits[2], docs.commits[0]}));
  EXPECT_EQ(chain(docs), independent);
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedPackRemovalTest,
                         ::testing::Values(RemovalRow{"Moto", true, true, false},
                                           RemovalRow{"Local", false, true, false},
                                           RemovalRow{"MotoRewrittenWhole", true, true, true},
                                           RemovalRow{"LocalRewrittenWhole", false, true, true},
                                           RemovalRow{"LocalWithoutListedDigests", false, false, false}),
                         [](const ::testing::TestParamInfo<RemovalRow>& info) { return std::string(info.param.name); });

// ---- A head naming a commit that never existed --------------------------------

// Docs backed up three times; then its head at rest names a commit that
// never existed (one hex digit of the newest changed), with this
// computer's cache kept or lost. The next backup takes it for a damaged
// head: it goes on from the newest backup that this computer's record or
// the folder's reflog names, says so, and the chain holds every backup,
// also after two validations.
class HeadNamingNothingTest : public UnreadableObjectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeadNamingNothingTest, IsADamagedHeadAndCutsNothing) {
  const bool cacheKept = GetParam();
  if (test::sharedMoto() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  ASSERT_NO_FATAL_FAILURE(useDestination(true, fmt::format("digit-{}", cacheKept ? "kept" : "lost")));
  Folder& docs = addFolder("Docs", {{"a.txt", "a"}});
  for (int i = 0; i < 3; ++i) {
    test::writeFile(docs.source / fmt::format("f{}.txt", i), fmt::format("file {}", i));
    ASSERT_NO_FATAL_FAILURE(backUp(i * 3600.0));
  }
  std::string changed = docs.commits.back();
  changed[17] = changed[17] == 'a' ? 'b' : 'a';
  VOG_ASSERT_OK(connection()->writeData(bytesFromString(changed + "Y"),
                                        pathOf(fmt::format("bucketdata/{}/refs/heads/master", docs.uuid())), nullptr,
                                        nullptr));
  if (!cacheKept) loseTheCache();
  test::writeFile(docs.source / "next.txt", "next");
  auto job = run("commit", 3 * 3600.0);
  ASSERT_TRUE(job && succeeded(docs)) << failure(docs);
  ASSERT_EQ(warnings(docs).size(), 1u);
  EXPECT_NE(warnings(docs)[0].find(fmt::format("names commit {}, which the destination does not hold", changed)),
            std::string::npos)
      << warnings(docs)[0];
  EXPECT_NE(warnings(docs)[0].find(fmt::format("commit {}, and the head names this backup now", docs.commits[2])),
            std::string::npos)
      << warnings(docs)[0];
  EXPECT_EQ(chain(docs), docs.history());
  for (int i = 0; i < 2; ++i) {
    auto enforced = run("enforce", (4 + i) * 3600.0);
    EXPECT_TRUE(enforced.has_value()) << enforced.error().description();
    test::writeFile(docs.source / fmt::format("after{}.txt", i), "after");
    ASSERT_NO_FATAL_FAILURE(backUp((5 + i) * 3600.0));
  }
  std::vector<std::string> independent;
  EXPECT_EQ(independentFindings(docs, {{docs.commits.back(), docs.sources.at(docs.commits.back())}}, &independent),
            std::vector<std::string>());
  EXPECT_EQ(independent, docs.history());
}

INSTANTIATE_TEST_SUITE_P(Caches, HeadNamingNothingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Kept") : std::string("Lost"); });

// ---- A damaged head, the cache lost, two folders -------------------------------

// Docs and Pics backed up (or Pics added only after): the head of Docs is
// damaged at rest (it names no commit at all), and this computer's cache is
// lost. The salt is tried against the heads that read, so every backup of
// Pics succeeds; Docs is stopped at most, and no backup leaves its history.
struct HeadRow {
  const char* name;
  bool otherBackedUpBefore;
  bool atMoto;
};

[[maybe_unused]] void PrintTo(const HeadRow& row, std::ostream* os) { *os << row.name; }

class DamagedHeadTest : public UnreadableObjectTest, public ::testing::WithParamInterface<HeadRow> {};

TEST_P(DamagedHeadTest, StopsItsOwnFolderAtMost) {
  const HeadRow& row = GetParam();
  if (row.atMoto && test::sharedMoto() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  ASSERT_NO_FATAL_FAILURE(useDestination(row.atMoto, fmt::format("head-{}", row.name)));
  Folder& docs = addFolder("Docs", {{"a.txt", "a"}});
  if (row.otherBackedUpBefore) addFolder("Pics", {{"p.txt", "p"}});
  ASSERT_NO_FATAL_FAILURE(backUp());
  const std::vector<std::string> docsBefore = docs.history();
  const std::string head = pathOf(fmt::format("bucketdata/{}/refs/heads/master", docs.uuid()));
  const std::string garbage = std::string(40, 'z') + "Y";
  VOG_ASSERT_OK(connection()->writeData(
      std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()), head, nullptr, nullptr));
  loseTheCache();
  if (!row.otherBackedUpBefore) addFolder("Pics", {{"p.txt", "p"}});
  Folder& pics = folders()[1];

  std::vector<std::string> outcomes;
  for (int i = 0; i < 3; ++i) {
    test::writeFile(docs.source / fmt::format("d{}.txt", i), "d");
    test::writeFile(pics.source / fmt::format("p{}.txt", i), "p");
    auto job = run("commit", i * 3600.0);
    outcomes.push_back(fmt::format("Pics {}, Docs {}", succeeded(pics) ? "ok" : "failed: " + failure(pics),
                                   succeeded(docs) ? "ok" : "failed: " + failure(docs)));
    EXPECT_TRUE(succeeded(pics)) << "backup " << i + 1 << ": " << failure(pics)
                                 << (job ? std::string() : "; the job: " + job.error().description());
  }
  std::cout << fmt::format("[ row {} ] backups: {}\n", row.name, fmt::join(outcomes, " | "));
  std::vector<std::string> independent;
  EXPECT_EQ(independentFindings(pics, {{pics.commits.back(), pics.sources.at(pics.commits.back())}}, &independent),
            std::vector<std::string>());
  EXPECT_EQ(independent, pics.history());
  // Docs keeps its history: its head is left damaged, or names a backup
  // that descends from the one it had.
  const std::vector<std::string> docsChain = chain(docs);
  if (!docsChain.empty() && !docsChain.front().starts_with("no head")) {
    EXPECT_TRUE(std::ranges::includes(std::set<std::string>(docsChain.begin(), docsChain.end()),
                                      std::set<std::string>(docsBefore.begin(), docsBefore.end())))
        << fmt::format("{}", fmt::join(docsChain, " "));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedHeadTest,
                         ::testing::Values(HeadRow{"MotoOtherBackedUpBefore", true, true},
                                           HeadRow{"MotoOtherAddedAfter", false, true},
                                           HeadRow{"LocalOtherBackedUpBefore", true, false},
                                           HeadRow{"LocalOtherAddedAfter", false, false}),
                         [](const ::testing::TestParamInfo<HeadRow>& info) { return std::string(info.param.name); });

// ---- A head naming a commit that never existed, the salt replaced, the cache lost

// Docs backed up three times; then its head at rest is made to name a
// commit that never existed (one hex digit changed: it still parses), and
// this computer's cache is lost. That head tells nothing of a salt; the
// folder's other commits do. Where the salt at the destination was replaced
// by 8 other bytes too, the next backup does not take it: it fails in words
// that say so, and nothing is written, removed or replaced at the
// destination (nothing is stored under that salt); once the salt of those
// backups is back, the backups go on. With the salt as it was, it is taken
// and the backup goes on. A folder that never stored a backup, whose head
// names a commit that never existed, takes the salt there as before: nothing
// is encrypted under any salt.
struct NamedRow {
  const char* name;
  bool backedUpBefore;
  bool saltReplaced;
};

[[maybe_unused]] void PrintTo(const NamedRow& row, std::ostream* os) { *os << row.name; }

class HeadNamingNoCommitTest : public UnreadableObjectTest, public ::testing::WithParamInterface<NamedRow> {
 protected:
  // Every object of this computer at the destination, with its bytes.
  std::map<std::string, Bytes> stored() {
    std::map<std::string, Bytes> objects;
    auto at = connection();
    for (const std::string& path : pathsBelow("")) {
      auto bytes = at->contentsOfFileAtPath(path, nullptr);
      EXPECT_TRUE(bytes.has_value()) << path << ": " << bytes.error().description();
      objects[path] = bytes.value_or(Bytes{});
    }
    return objects;
  }
};

TEST_P(HeadNamingNoCommitTest, TheSaltIsNeverTakenOnItsStrength) {
  const NamedRow& row = GetParam();
  if (test::sharedMoto() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  ASSERT_NO_FATAL_FAILURE(useDestination(true, fmt::format("named-{}", row.name)));
  Folder& docs = addFolder("Docs", {{"a.txt", "a"}});
  std::string named(40, 'c');
  if (row.backedUpBefore) {
    for (int i = 0; i < 3; ++i) {
      test::writeFile(docs.source / fmt::format("b{}.txt", i), "b");
      ASSERT_NO_FATAL_FAILURE(backUp(i * 3600.0));
    }
    named = docs.commits.back();
    named[11] = named[11] == 'a' ? 'b' : 'a';
  }
  auto at = connection();
  VOG_ASSERT_OK(at->writeData(bytesFromString(named + "Y"),
                              pathOf(fmt::format("bucketdata/{}/refs/heads/master", docs.uuid())), nullptr, nullptr));
  const std::string saltPath = pathOf("salt");
  auto salt = at->contentsOfFileAtPath(saltPath, nullptr);
  VOG_ASSERT_OK(salt);
  Bytes other = *salt;
  for (std::uint8_t& byte : other) byte ^= 0x5A;
  if (row.saltReplaced) {
    VOG_ASSERT_OK(at->writeData(other, saltPath, nullptr, nullptr));
  }
  loseTheCache();
  const std::string localSalt = VogSalt(*target, test::kComputerUUID).localPath();
  const std::map<std::string, Bytes> before = stored();

  test::writeFile(docs.source / "new.txt", "new");
  auto job = run("commit", 4 * 3600.0);
  Bytes under = row.saltReplaced ? other : *salt;
  if (row.backedUpBefore && row.saltReplaced) {
    ASSERT_FALSE(job.has_value()) << "a salt that decrypts nothing of the folder was taken";
    EXPECT_TRUE(job.error().description().starts_with(fmt::format(
        "the salt at the destination for computer {} ({}) decrypts nothing stored of folder {} there: its head could "
        "not be read (its commit {} is in none of the folder's packs), and none of the ",
        test::kComputerUUID, StringExtra::hexStringWithData(other), docs.uuid(), named)))
        << job.error().description();
    EXPECT_FALSE(succeeded(docs));
    EXPECT_FALSE(fs::exists(localSalt));
    EXPECT_EQ(stored(), before) << "the destination changed";
    // The salt of those backups put back: the backups go on.
    VOG_ASSERT_OK(at->writeData(*salt, saltPath, nullptr, nullptr));
    under = *salt;
    job = run("commit", 5 * 3600.0);
  }
  ASSERT_TRUE(job.has_value()) << job.error().description();
  ASSERT_TRUE(succeeded(docs)) << failure(docs);
  EXPECT_EQ(at->contentsOfFileAtPath(saltPath, nullptr).value_or(Bytes{}), under);
  EXPECT_EQ(test::readBytes(localSalt), under);
  // The backup just made restores, as the independent reader reads it with
  // the salt at the destination. It went on from the head by name: its
  // chain runs through the commit that never existed, which the reader
  // names, and that is all it finds.
  std::vector<std::string> independent;
  std::vector<std::string> findings =
      independentFindings(docs, {{docs.commits.back(), docs.sources.at(docs.commits.back())}}, &independent);
  std::erase_if(findings, [&](const std::string& finding) {
    return finding.ends_with(fmt::format("cannot be read: object {} is stored nowhere", named));
  });
  EXPECT_EQ(findings, std::vector<std::string>()) << fmt::format("{}", fmt::join(findings, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Rows, HeadNamingNoCommitTest,
                         ::testing::Values(NamedRow{"SaltReplaced", true, true}, NamedRow{"SaltAsItWas", true, false},
                                           NamedRow{"NeverBackedUpSaltReplaced", false, true}),
                         [](const ::testing::TestParamInfo<NamedRow>& info) { return std::string(info.param.name); });

// ---- A listing late past the validation's wait ---------------------------------

// A server whose listings show new objects later than the enforce job's own
// waits: the listings of the enforce job right after a backup leave out
// everything that backup stored (its trees pack and its standalone object).
// The validation does not fail on it and leaves the folder as it is; the job
// keeps no object list from those listings, so the next backup does not
// send the previous backup's standalone object again, and the history stays
// whole.
TEST_F(UnreadableObjectTest, AListingLatePastTheValidationsWaitFailsNoValidationAndLeavesNoObjectList) {
  if (test::sharedMoto() == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  ASSERT_NO_FATAL_FAILURE(useDestination(true, "late-listing"));
  Folder& docs = addFolder("Docs", {{"small.txt", "small"}, {"big1.bin", test::noise(300'000, 1, 66)}});
  ASSERT_NO_FATAL_FAILURE(backUp());
  const std::set<std::string> before = pathsBelow("");
  test::writeFile(docs.source / "big2.bin", test::noise(300'000, 2, 66));
  ASSERT_NO_FATAL_FAILURE(backUp());
  std::vector<std::string> late;
  std::string big2;
  for (const std::string& path : pathsBelow("")) {
    if (before.contains(path) || path.find("/bucketdata/") != std::string::npos) continue;
    late.push_back(fs::path(path).filename().string());
    if (const auto objects = path.find("/objects/"); objects != std::string::npos) {
      big2 = path.substr(objects + 9);
      std::erase(big2, '/');
    }
  }
  ASSERT_FALSE(big2.empty());
  proxy->setRules({{{"method", "GET"},
                    {"path", "[?&]prefix="},
                    {"fault", "omit_keys"},
                    {"keys", fmt::format("({})", fmt::join(late, "|"))},
                    {"times", 100000}}});
  auto enforced = run("enforce");
  const auto served = proxy->faultsServed();
  proxy->setRules(nlohmann::json::array());
  EXPECT_GT(served.count("omit_keys"), 0u);
  std::cout << fmt::format("[ row late listing ] enforce: {}\n",
                           enforced ? std::string("ok") : enforced.error().description());
  if (!enforced) {
    EXPECT_FALSE(enforced.error().domain() == "BucketValidatorErrorDomain") << enforced.error().description();
  }
  const std::string list = TargetObjectSet::cachePathFor(*target, StorageType::S3, test::kComputerUUID);
  if (fs::exists(list)) {
    auto kept = TargetObjectSet::create(*target, StorageType::S3, test::kComputerUUID, false, nullptr);
    VOG_ASSERT_OK(kept);
    EXPECT_TRUE((*kept)->containsSHA1(big2).has_value()) << "the object list kept lacks what the last backup stored";
  }
  EXPECT_EQ(chain(docs), docs.history());

  test::writeFile(docs.source / "three.txt", "three");
  ASSERT_NO_FATAL_FAILURE(backUp());
  const int sentAgain = proxy->requestsMatching("PUT", big2);
  std::cout << fmt::format("[ row late listing ] the next backup wrote big2.bin's object {} times\n", sentAgain);
  EXPECT_EQ(sentAgain, 0);
  std::vector<std::string> independent;
  EXPECT_EQ(independentFindings(docs, {{docs.commits.back(), docs.sources.at(docs.commits.back())}}, &independent),
            std::vector<std::string>());
  EXPECT_EQ(independent, docs.history());
}

}  // namespace
}  // namespace vog
