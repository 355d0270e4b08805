// The worker's way into a job: through the helper program, or with NOFORK
// set in process, where the same calls and the same result must reach the
// job owner without any process being started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "agent/CommitterJobRunner.h"
#include "engine/Committer.h"
#include "groundwork/shared/Log.h"
#include "repository/Bucket.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

std::mutex gLinesMutex;
std::vector<std::string> gLines;
void collect(const std::string& line) {
  std::lock_guard lock(gLinesMutex);
  gLines.push_back(line);
}
bool logged(std::string_view text) {
  std::lock_guard lock(gLinesMutex);
  for (const auto& l : gLines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

BackupParamSet makeParams() {
  // A loopback endpoint on a closed port: nothing here may leave the machine.
  Target target("2C3C6F7C-8A55-4D0B-9A0E-0F3B7A1D2E4F",
                EndpointURL::createWithString("http://AKIAEXAMPLE@127.0.0.1:1/my-bucket").value(),
                TargetSchedule(1, 0, 0, 3, 24, false, 0, 0), false);
  return BackupParamSet(LOG_LEVEL_WARN, target, std::string("5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), false, false);
}

// Answers yes to everything but retries, so a job against the closed port
// ends quickly; records what it was told.
class Owner : public CommitterDelegate {
 public:
  std::vector<std::string> calls;
  bool committerShouldRetryOnTransientError(Error& error) override {
    calls.push_back("retry");
    error = Error("BackupWorkerErrorDomain", -7, "abort requested");
    return false;
  }
  Result<PauseAnswer> committerPauseRequested() override {
    calls.push_back("pause");
    return PauseAnswer{};
  }
  Result<void> committerAddedToTotal(std::uint64_t b) override {
    calls.push_back(fmt::format("total {}", b));
    return {};
  }
  Result<void> committerStatusMessageDidChange(const std::string& m) override {
    calls.push_back("status " + m);
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t b, bool i, std::optional<HTTPThrottle>*) override {
    calls.push_back(fmt::format("transferred {} {}", b, i));
    return {};
  }
  void committerSubtractedFromTransferred(std::uint64_t b) override { calls.push_back(fmt::format("sub {}", b)); }
  void headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>&, const BlobKey& to, bool) override {
    calls.push_back("head " + bucket.bucketUUID().value_or("") + " " + to.sha1());
  }
  void headBlobKeyWasDeletedForBucket(const Bucket&) override { calls.push_back("deleted"); }
  void bucketCommitterDidSucceedForBucketUUID(const std::string& u) override { calls.push_back("ok " + u); }
  void bucketCommitterDidFailForBucketUUID(const std::string& u, const Error& e) override {
    calls.push_back("failed " + u + " " + e.description());
  }
};

class CommitterJobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    savedLevel_ = currentLogLevel();
    setLogLevel(LOG_LEVEL_WARN);
    {
      std::lock_guard lock(gLinesMutex);
      gLines.clear();
    }
    setLogSinkForTesting(collect);
    // In process and in the helper alike: "enforce" waits a moment, not 10
    // seconds, before it lists the destination anew.
    ::setenv("VOG_TEST_ENFORCE_PAUSE_MS", "100", 1);
  }
  void TearDown() override {
    setLogSinkForTesting(nullptr);
    ::unsetenv("NOFORK");
    ::unsetenv("VOG_TEST_ENFORCE_PAUSE_MS");
    setLogLevel(static_cast<std::uint32_t>(savedLevel_));
  }
  std::int32_t savedLevel_ = -1;
};

TEST_F(CommitterJobRunnerTest, NoForkRunsTheEngineInProcessWithTheSameCallsAndResult) {
  using Command = CommitterJobRunner::Command;
  for (Command command : {Command::Commit, Command::Enforce, Command::Cleanup}) {
    const std::string name(CommitterJobRunner::commandName(command));
    ::unsetenv("NOFORK");
    ASSERT_FALSE(CommitterJobRunner::isNoFork());
    Owner viaHelper;
    auto helperResult = CommitterJobRunner::run(command, makeParams(), viaHelper, false, VOG_COMMITTER_PATH);

    ::setenv("NOFORK", "", 1);  // any value, the empty one included
    ASSERT_TRUE(CommitterJobRunner::isNoFork());
    Owner inProcess;
    // A helper path that cannot start: with NOFORK nothing is started at all.
    auto inProcessResult = CommitterJobRunner::run(command, makeParams(), inProcess, false, "/nonexistent/vogcommitter");
    EXPECT_TRUE(logged("NOT spawning vogcommitter")) << name;

    EXPECT_EQ(inProcess.calls, viaHelper.calls) << name;
    ASSERT_EQ(inProcessResult.has_value(), helperResult.has_value()) << name;
    if (!helperResult) {
      EXPECT_EQ(inProcessResult.error(), helperResult.error()) << name;
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(CommitterJobRunnerTest, NoForkResetsFirstWhenARestartWasRequestedAndGoesOnWhenThatFails) {
  ::setenv("NOFORK", "1", 1);
  setLogLevel(LOG_LEVEL_DEBUG);
  Owner owner;
  auto withReset = CommitterJobRunner::run(CommitterJobRunner::Command::Commit, makeParams(), owner, true);
  Owner plainOwner;
  auto without = CommitterJobRunner::run(CommitterJobRunner::Command::Commit, makeParams(), plainOwner, false);
  // The reset changes nothing the owner hears; a failed reset is only logged.
  EXPECT_EQ(owner.calls, plainOwner.calls);
  EXPECT_EQ(withReset.has_value(), without.has_value());
  Committer probe(makeParams(), owner);
  if (auto r = probe.reset(); !r) {
    EXPECT_TRUE(logged("error resetting: " + r.error().description()));
  }
}

}  // namespace
}  // namespace vog
