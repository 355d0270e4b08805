// The "cleanup" command end to end: the agent's executor runs the real
// helper program against moto_server, with the secrets in the session's
// Secret Service. Backups made through the same executor, one commit dropped
// from the chain; the helper's cleanup removes what only that commit used,
// keeps the rest, stops on the owner's -7, and the independent restore check
// passes afterwards.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "agent/VogCommitterExecutor.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "repository/Repo.h"
#include "repository/StorageTestSupport.h"
#include "support/Provisioner.h"
#include "support/RecordingCommitterDelegate.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "helper cleanup password";
constexpr const char* kComputer = "0C1EA000-5555-6666-7777-888888888888";

// Stops the job at its stopAtStatus-th status (1-based; never when 0).
class RecordingOwner : public test::RecordingCommitterDelegate {
 public:
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    statuses.push_back(message);
    if (stopAtStatus == static_cast<int>(statuses.size())) {
      return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    }
    return {};
  }
  int stopAtStatus = 0;
};

TEST(CleanupEndToEndTest, TheHelperRemovesWhatADroppedCommitLeftAndKeepsEveryKeptCommitRestorable) {
  ::signal(SIGPIPE, SIG_IGN);
  auto* moto = test::sharedMoto();
  if (moto == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  const std::int32_t oldLogLevel = currentLogLevel();
  setLogLevel(LOG_LEVEL_ERROR);
  test::ScratchLibrary library;  // the helper inherits it
  test::ScratchDir source, scratch;
  const std::string s3Bucket = "helpercleanup";
  Target target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), s3Bucket));
  test::Provisioner p(target, kComputer);
  const auto ready = p.prepareS3Destination(s3Bucket, "secret", kPassword);
  ASSERT_TRUE(ready.has_value()) << ready.error().description();
  auto s3 = target.s3();
  ASSERT_TRUE(s3.has_value()) << s3.error().description();
  std::ofstream(source.path() / "kept", std::ios::binary) << test::noise(300'000, 1, 7);
  std::ofstream(source.path() / "own", std::ios::binary) << test::noise(300'000, 2, 7);
  test::Provisioner::FolderSpec spec;
  spec.localPath = source.path().string();
  auto folder = p.createFolder(spec, kPassword);
  VOG_ASSERT_OK(folder);
  const BackupParamSet bps(LOG_LEVEL_ERROR, target, std::string(kComputer), false, false);
  auto run = [&](RecordingOwner& owner, std::string_view command) {
    VogCommitterExecutor executor(bps, owner, VOG_COMMITTER_PATH);
    return executor.execute(command);
  };
  auto objects = [&] {
    std::set<std::string> out;
    auto paths = (*s3)->pathsWithPrefix(fmt::format("/{}/{}/objects/", s3Bucket, kComputer), nullptr);
    VOG_EXPECT_OK(paths);
    if (paths) {
      for (const auto& path : *paths) out.insert(path.substr(path.rfind('/') + 1));
    }
    return out;
  };

  RecordingOwner first;
  auto backedUp = run(first, "commit");
  ASSERT_TRUE(backedUp.has_value()) << (backedUp.error() ? backedUp.error()->description() : "no error");
  const auto firstObjects = objects();
  ASSERT_EQ(firstObjects.size(), 2u);
  std::ofstream(source.path() / "own", std::ios::binary) << test::noise(300'000, 3, 7);
  RecordingOwner second;
  VOG_ASSERT_OK(run(second, "commit"));
  ASSERT_EQ(objects().size(), 3u);

  // The first commit leaves the chain, as a budget rewrite can drop it.
  std::string head;
  {
    auto repo = Repo::create(*folder, false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(repo.has_value()) << repo.error().description();
    auto key = (*repo)->headBlobKey();
    auto commit = (*repo)->commitForBlobKey(*key);
    VOG_ASSERT_OK(commit);
    auto rewritten = (*repo)->putCommit(Commit(*commit, std::nullopt));
    VOG_ASSERT_OK(rewritten);
    VOG_ASSERT_OK((*repo)->setHeadBlobKey(*rewritten, true));
    head = rewritten->sha1();
  }

  // A stop at the job's own status: the helper reports -7, nothing goes.
  RecordingOwner stopping;
  stopping.stopAtStatus = 3;  // after the two statuses of loading the object lists
  auto stopped = run(stopping, "cleanup");
  ASSERT_FALSE(stopped.has_value());
  ASSERT_TRUE(stopped.error().has_value());
  EXPECT_EQ(stopped.error()->code(), ErrorCode::AbortRequested);
  EXPECT_EQ(objects().size(), 3u);

  // While the reflog names the old head, what its chain needs stays; then
  // its entries are no longer recent.
  RecordingOwner keeping;
  auto kept = run(keeping, "cleanup");
  ASSERT_TRUE(kept.has_value()) << (kept.error() ? kept.error()->description() : "no error");
  EXPECT_EQ(objects().size(), 3u);
  auto entries = (*s3)->pathsWithPrefix(
      fmt::format("/{}/{}/bucketdata/{}/refs/logs/master/", s3Bucket, kComputer, *folder->bucketUUID()), nullptr);
  VOG_ASSERT_OK(entries);
  ASSERT_FALSE(entries->empty());
  VOG_ASSERT_OK((*s3)->deletePaths(*entries, nullptr));

  RecordingOwner owner;
  auto cleaned = run(owner, "cleanup");
  ASSERT_TRUE(cleaned.has_value()) << (cleaned.error() ? cleaned.error()->description() : "no error");
  EXPECT_TRUE(owner.heads.empty());
  EXPECT_NE(std::find(owner.statuses.begin(), owner.statuses.end(),
                      fmt::format("Removing unreferenced objects at {}", target.endpointDisplayName())),
            owner.statuses.end());
  const auto after = objects();
  EXPECT_EQ(after.size(), 2u);
  std::size_t keptFromFirst = 0;
  for (const auto& sha1 : after) keptFromFirst += firstObjects.contains(sha1);
  EXPECT_EQ(keptFromFirst, 1u);  // "kept" stays, the first "own" goes

  int status = -1;
  const std::string output = test::runCommand(
      fmt::format("RESTORE_CHECK_PASSWORD={} python3 {} --s3 http://127.0.0.1:{} --endpoint-path {} "
                  "--computer {} --bucket {} --source {} --commit {}Y 2>&1",
                  test::shellQuoted(kPassword), test::shellQuoted((test::supportDir() / "restore_check.py").string()),
                  moto->port(), test::shellQuoted(target.endpoint().path()), kComputer,
                  folder->bucketUUID().value_or(""), test::shellQuoted(source.path().string()), head),
      &status);
  EXPECT_EQ(status, 0) << output;
  setLogLevel(static_cast<std::uint32_t>(oldLogLevel));
}

}  // namespace
}  // namespace vog
