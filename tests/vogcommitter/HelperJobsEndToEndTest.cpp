// The helper program's three jobs end to end: the agent's executor runs the
// real `vogcommitter` against moto_server, with the destination's and the
// folder's secrets in the session's Secret Service (the helper inherits the
// environment). Two backups of a small folder tree; "enforce" with a budget
// that keeps only the newest commit; "cleanup" after a commit left the chain.
// Each maintenance job is also killed with SIGKILL in the middle: the owner
// hears the crash error, every kept commit still restores (checked by the
// independent restore check), and the next run of the same job completes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agent/VogCommitterExecutor.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "repository/Repo.h"
#include "repository/StorageTestSupport.h"
#include "support/HelperPid.h"
#include "support/Provisioner.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelperJobsPassword = "helper jobs password";
constexpr const char* kHelperJobsComputer = "0C1EA000-1212-3434-5656-787878787878";

using test::helperPid;

// Kills the helper and waits until it is dead (a zombie the executor reaps),
// so the job cannot go one step further.
bool killHelper() {
  const pid_t pid = helperPid();
  if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class HelperJobsOwner : public CommitterDelegate {
 public:
  struct HeadChange {
    std::string sha1;
    bool rewrite;
  };

  bool committerShouldRetryOnTransientError(Error&) override { return false; }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t) override { return {}; }
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    statuses.push_back(message);
    if (!killAtStatusPrefix.empty() && message.starts_with(killAtStatusPrefix) && !killed) {
      killed = killHelper();
    }
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t, bool, std::optional<HTTPThrottle>*) override { return {}; }
  void committerSubtractedFromTransferred(std::uint64_t) override {}
  void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey& to, bool rewrite) override {
    heads.push_back({to.sha1(), rewrite});
  }
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string&) override {}
  void bucketCommitterDidFailForBucketUUID(const std::string&, const Error&) override {}

  std::vector<std::string> statuses;
  std::vector<HeadChange> heads;
  std::string killAtStatusPrefix;  // kill the helper on the first status that starts so
  bool killed = false;
};

std::string describe(const CommitterJobResult& result) {
  if (result) return "success";
  return result.error() ? result.error()->description() : "failure without an error";
}

void expectCrashed(const CommitterJobResult& result, const HelperJobsOwner& owner) {
  EXPECT_TRUE(owner.killed);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().has_value());
  EXPECT_TRUE(result.error()->isErrorWithDomain(std::string(VogCommitterExecutor::errorDomain()),
                                                VogCommitterExecutor::kErrorHelperCrashed))
      << result.error()->description();
  EXPECT_EQ(result.error()->localizedDescription(), "helper process crashed");
}

TEST(HelperJobsEndToEndTest, CommitEnforceAndCleanupThroughTheExecutorSurviveASIGKILLOfTheHelper) {
  ::signal(SIGPIPE, SIG_IGN);
  auto* moto = test::sharedMoto();
  if (moto == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  const std::int32_t oldLogLevel = currentLogLevel();
  setLogLevel(LOG_LEVEL_ERROR);
  test::ScratchLibrary library;  // the helper inherits it
  // And this: "enforce" waits moments, not 70 seconds, for the listings.
  ::setenv("VOG_TEST_ENFORCE_PAUSE_MS", "100", 1);
  test::ScratchDir source, snapshots;
  const std::string s3Bucket = "helperjobs";
  Target target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), s3Bucket));
  test::Provisioner p(target, kHelperJobsComputer);
  const auto ready = p.prepareS3Destination(s3Bucket, "secret", kHelperJobsPassword);
  ASSERT_TRUE(ready.has_value()) << ready.error().description();
  auto s3 = target.s3();
  ASSERT_TRUE(s3.has_value()) << s3.error().description();

  // A small real tree: nested folders, an empty file, a name with a space,
  // a symbolic link, and two files big enough to be standalone objects.
  const fs::path src = source.path();
  test::writeFile(src / "stays.bin", test::noise(300'000, 1, 7));
  test::writeFile(src / "changes.bin", test::noise(300'000, 2, 7));
  test::writeFile(src / "docs" / "notes one.txt", "first notes\n");
  test::writeFile(src / "docs" / "deeper" / "empty", "");
  test::writeFile(src / "docs" / "deeper" / "small.txt", "small\n");
  fs::create_symlink("docs/notes one.txt", src / "link");

  test::Provisioner::FolderSpec spec;
  spec.localPath = src.string();
  auto folder = p.createFolder(spec, kHelperJobsPassword);
  VOG_ASSERT_OK(folder);
  const std::string folderUUID = folder->bucketUUID().value_or("");

  auto run = [&](HelperJobsOwner& owner, std::string_view command) {
    const BackupParamSet bps(LOG_LEVEL_ERROR, target, std::string(kHelperJobsComputer), false, false);
    VogCommitterExecutor executor(bps, owner, VOG_COMMITTER_PATH);
    return executor.execute(command);
  };
  auto objects = [&] {
    std::set<std::string> out;
    auto paths = (*s3)->pathsWithPrefix(fmt::format("/{}/{}/objects/", s3Bucket, kHelperJobsComputer), nullptr);
    VOG_EXPECT_OK(paths);
    if (paths) {
      for (const auto& path : *paths) out.insert(path.substr(path.rfind('/') + 1));
    }
    return out;
  };
  // The folder's reflog entries are gone, as entries older than the kept
  // window would be: what only the commits they named reach is unreferenced.
  auto forgetReflog = [&] {
    auto paths = (*s3)->pathsWithPrefix(
        fmt::format("/{}/{}/bucketdata/{}/refs/logs/master/", s3Bucket, kHelperJobsComputer, folderUUID), nullptr);
    VOG_ASSERT_OK(paths);
    ASSERT_FALSE(paths->empty());
    VOG_ASSERT_OK((*s3)->deletePaths(*paths, nullptr));
  };
  // The folder's commits, newest first, as the restore check names them.
  auto chain = [&] {
    std::vector<std::string> out;
    auto repo = Repo::create(*folder, false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(repo.has_value()) << repo.error().description();
    if (!repo) return out;
    auto key = (*repo)->headBlobKey();
    std::optional<BlobKey> next = key ? std::optional<BlobKey>(*key) : std::nullopt;
    while (next) {
      out.push_back(next->sha1() + (next->stretchEncryptionKey() ? "Y" : ""));
      auto commit = (*repo)->commitForBlobKey(*next);
      EXPECT_TRUE(commit.has_value()) << commit.error().description();
      if (!commit) break;
      next = commit->parentCommitBlobKey();
    }
    return out;
  };
  auto restoreCheck = [&](const std::string& commit, const fs::path& against) {
    int status = -1;
    const std::string output =
        test::runCommand(fmt::format("RESTORE_CHECK_PASSWORD={} python3 {} --s3 http://127.0.0.1:{} --endpoint-path {} "
                                     "--computer {} --bucket {} --source {} --commit {} 2>&1",
                                     test::shellQuoted(kHelperJobsPassword),
                                     test::shellQuoted((test::supportDir() / "restore_check.py").string()),
                                     moto->port(), test::shellQuoted(target.endpoint().path()), kHelperJobsComputer,
                                     folderUUID, test::shellQuoted(against.string()), commit),
                         &status);
    EXPECT_EQ(status, 0) << "commit " << commit << ":\n" << output;
  };
  // Each commit is checked against the source as it was when it was made.
  std::map<std::string, fs::path> sourceOf;
  auto snapshot = [&](const std::string& commit) {
    const fs::path copy = snapshots.path() / commit;
    ASSERT_NO_FATAL_FAILURE(test::copyFolder(src, copy));
    sourceOf[commit] = copy;
  };
  auto expectEveryKeptCommitRestores = [&] {
    for (const auto& commit : chain()) {
      SCOPED_TRACE(commit);
      ASSERT_TRUE(sourceOf.contains(commit)) << "a commit that no backup made";
      restoreCheck(commit, sourceOf[commit]);
    }
  };

  // ---- "commit", twice
  HelperJobsOwner first;
  auto backedUp = run(first, "commit");
  VOG_ASSERT_OK(backedUp) << describe(backedUp);
  ASSERT_EQ(chain().size(), 1u);
  snapshot(chain()[0]);
  restoreCheck(chain()[0], src);
  const auto firstObjects = objects();

  test::writeFile(src / "changes.bin", test::noise(300'000, 3, 7));
  test::writeFile(src / "docs" / "added.txt", "added for the second backup\n");
  HelperJobsOwner second;
  backedUp = run(second, "commit");
  VOG_ASSERT_OK(backedUp) << describe(backedUp);
  const auto twoCommits = chain();
  ASSERT_EQ(twoCommits.size(), 2u);
  snapshot(twoCommits[0]);
  // Standalone objects are the big files' (the small records go to packs):
  // the second backup adds the new "changes.bin" and reuses "stays.bin".
  const auto secondObjects = objects();
  ASSERT_EQ(firstObjects.size(), 2u);
  ASSERT_EQ(secondObjects.size(), 3u);
  for (const auto& sha1 : firstObjects) EXPECT_TRUE(secondObjects.contains(sha1)) << sha1;
  expectEveryKeptCommitRestores();

  // ---- "enforce" with a budget under the cost of the newest commit alone
  target.setBudgetEnabled(true);
  target.setBudgetDollars(1e-12);
  {
    // Killed as the budget phase starts (validation done, nothing moved yet).
    HelperJobsOwner killer;
    killer.killAtStatusPrefix = "Enforcing budget on backup data at";
    auto killed = run(killer, "enforce");
    expectCrashed(killed, killer);
    EXPECT_TRUE(killer.heads.empty());
    EXPECT_EQ(chain(), twoCommits);
    EXPECT_EQ(objects(), secondObjects);
    expectEveryKeptCommitRestores();
  }
  HelperJobsOwner enforcing;
  auto enforced = run(enforcing, "enforce");
  VOG_ASSERT_OK(enforced) << describe(enforced);
  const auto kept = chain();
  ASSERT_EQ(kept.size(), 1u);
  // The newest commit, rewritten without a parent: a new commit object.
  EXPECT_NE(kept[0], twoCommits[0]);
  ASSERT_EQ(enforcing.heads.size(), 1u);
  EXPECT_EQ(enforcing.heads[0].sha1, kept[0].substr(0, 40));
  EXPECT_TRUE(enforcing.heads[0].rewrite);
  sourceOf[kept[0]] = sourceOf[twoCommits[0]];
  expectEveryKeptCommitRestores();
  // While the reflog names the old head, what its chain needs stays; once
  // those entries are no longer recent, what only the dropped first commit
  // needed (its "changes.bin") is gone; the kept commit's objects are all
  // there.
  EXPECT_EQ(objects(), secondObjects);
  forgetReflog();
  HelperJobsOwner enforcingAgain;
  VOG_ASSERT_OK(run(enforcingAgain, "enforce"));
  EXPECT_TRUE(enforcingAgain.heads.empty());
  const auto afterEnforce = objects();
  EXPECT_EQ(afterEnforce.size(), 2u);
  std::size_t fromFirst = 0;
  for (const auto& sha1 : afterEnforce) fromFirst += firstObjects.contains(sha1);
  EXPECT_EQ(fromFirst, 1u);  // "stays.bin"
  for (const auto& sha1 : secondObjects) {
    if (!firstObjects.contains(sha1)) {
      EXPECT_TRUE(afterEnforce.contains(sha1)) << sha1;
    }
  }

  // ---- "cleanup": a third backup, then its parent leaves the chain as an
  // interrupted budget rewrite leaves it, so the parent's own objects are
  // unreferenced.
  target.setBudgetEnabled(false);
  test::writeFile(src / "changes.bin", test::noise(300'000, 4, 7));
  HelperJobsOwner third;
  backedUp = run(third, "commit");
  VOG_ASSERT_OK(backedUp) << describe(backedUp);
  {
    auto repo = Repo::create(*folder, false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(repo.has_value()) << repo.error().description();
    auto key = (*repo)->headBlobKey();
    VOG_ASSERT_OK(key);
    auto commit = (*repo)->commitForBlobKey(*key);
    VOG_ASSERT_OK(commit);
    auto rewritten = (*repo)->putCommit(Commit(*commit, std::nullopt));
    VOG_ASSERT_OK(rewritten);
    VOG_ASSERT_OK((*repo)->setHeadBlobKey(*rewritten, true));
  }
  ASSERT_EQ(chain().size(), 1u);
  snapshot(chain()[0]);
  expectEveryKeptCommitRestores();
  const auto withDropped = objects();
  {
    // Killed while marking what the kept commits need.
    HelperJobsOwner killer;
    killer.killAtStatusPrefix = "Removing unreferenced objects at";
    auto killed = run(killer, "cleanup");
    expectCrashed(killed, killer);
    EXPECT_EQ(objects(), withDropped);
    expectEveryKeptCommitRestores();
  }
  HelperJobsOwner keeping;
  VOG_ASSERT_OK(run(keeping, "cleanup"));
  EXPECT_EQ(objects(), withDropped) << "what the recent reflog reaches goes";
  forgetReflog();
  HelperJobsOwner cleaning;
  auto cleaned = run(cleaning, "cleanup");
  VOG_ASSERT_OK(cleaned) << describe(cleaned);
  EXPECT_TRUE(cleaning.heads.empty());
  const auto afterCleanup = objects();
  // The dropped commit's own "changes.bin" goes; what the kept commit
  // needs ("stays.bin" and the new "changes.bin") stays.
  std::set<std::string> expected;
  for (const auto& sha1 : withDropped) {
    if (firstObjects.contains(sha1) || !afterEnforce.contains(sha1)) expected.insert(sha1);
  }
  ASSERT_EQ(withDropped.size(), 3u);
  EXPECT_EQ(afterCleanup, expected);
  EXPECT_EQ(afterCleanup.size(), 2u);
  expectEveryKeptCommitRestores();
  // Nothing more for the next cleanup to do.
  HelperJobsOwner again;
  VOG_ASSERT_OK(run(again, "cleanup"));
  EXPECT_EQ(objects(), afterCleanup);
  ::unsetenv("VOG_TEST_ENFORCE_PAUSE_MS");
  setLogLevel(static_cast<std::uint32_t>(oldLogLevel));
}

}  // namespace
}  // namespace vog
