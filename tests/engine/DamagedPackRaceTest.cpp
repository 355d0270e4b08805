// A pack whose write arrived damaged, and a second set-up of the same
// computer (its own cache, the same salt and password) that backs the same
// files up and stores that pack whole: moto behind the S3 fault front
// (tests/support/s3_fault_proxy.py) for the first set-up, judged by the
// independent reader on what the destination holds after each job.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/DigestTrust.h"
#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Log.h"
#include "repository/StorageTestSupport.h"
#include "support/RestoreCheck.h"
#include "support/Provisioner.h"
#include "support/RecordingCommitterDelegate.h"
#include "support/ResultAssertions.h"
#include "support/S3FaultProxy.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog::damaged_pack_race {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "raced uploads";
constexpr const char* kComputer = "0B7B0B7B-1111-4222-8333-444444444444";
constexpr const char* kSetUpA = "0B7B0B7B-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
constexpr const char* kSetUpB = "0B7B0B7B-BBBB-4BBB-8CCC-DDDDDDDDDDDD";

class DamagedPackRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldLogLevel_ = currentLogLevel();
    setLogLevel(LOG_LEVEL_ERROR);
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
    test::useInMemoryKeychain();
    RetryEngine::setSleeperForTesting([](double) {});
    DigestTrust::forgetForTesting();
    moto_ = test::sharedMoto();
    if (moto_ == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
    proxy_ = std::make_unique<test::S3FaultProxy>(moto_->port());
    if (!proxy_->started()) VOG_SKIP_FOR_MISSING_PEER(proxy_->startError());
    static int buckets = 0;
    bucket_ = fmt::format("packrace{}-{}", ::getpid(), ++buckets);
  }
  void TearDown() override {
    DigestTrust::forgetForTesting();
    RetryEngine::setSleeperForTesting({});
    setLogLevel(static_cast<std::uint32_t>(oldLogLevel_));
  }

  // Set-up A writes through the fault front, set-up B (a second set-up of
  // the same computer) straight to moto. Both hold the same salt and
  // password; the rules given hold while the destination is prepared.
  void prepare(const nlohmann::json& rules) {
    proxy_->setRules(rules);
    viaProxy_ = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", proxy_->port(), bucket_), kSetUpA);
    direct_ = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto_->port(), bucket_), kSetUpB);
    auto ready = test::Provisioner(viaProxy_, kComputer).prepareS3Destination(bucket_, "secret", kPassword);
    ASSERT_TRUE(ready.has_value()) << ready.error().description();
    auto second = test::Provisioner(direct_, kComputer).prepareDestination("secret", kPassword);
    ASSERT_TRUE(second.has_value()) << second.error().description();
    test::Provisioner::FolderSpec spec;
    spec.localPath = source_.path().string();
    auto folder = test::Provisioner(viaProxy_, kComputer).createFolder(spec, kPassword);
    ASSERT_TRUE(folder.has_value()) << folder.error().description();
    folder_ = folder->bucketUUID().value_or("");
  }

  static Result<void> backUp(const Target& target, test::RecordingCommitterDelegate& owner) {
    BackupParamSet bps(LOG_LEVEL_ERROR, target, std::string(kComputer), false, false);
    Committer committer(bps, owner);
    RepoClock clock;
    clock.sleep = [](std::chrono::milliseconds) {};
    committer.setRepoClockForTesting(clock);
    committer.setSupportsGlacierForTesting(false);
    return committer.commit();
  }

  // The independent reader on what moto holds: 0 when every object is named
  // by its bytes and the head restores the source.
  int readerVerdict(std::string& output) {
    return test::restoreCheckAtS3(moto_->port(), bucket_, kPassword, kComputer, folder_, source_.path(), &output);
  }

  // A small file and one whose chunks are stored as objects of their own.
  void addFiles(const std::string& round, std::uint32_t seed) {
    test::writeFile(source_.path() / (round + ".txt"), round + "\n");
    test::writeFile(source_.path() / (round + ".bin"), test::noise(300'000, seed, 0));
  }

  test::ScratchLibrary library_;
  test::ScratchDir source_;
  test::PeerProcess* moto_ = nullptr;
  std::unique_ptr<test::S3FaultProxy> proxy_;
  std::string bucket_;
  Target viaProxy_ = test::makeTarget("http://127.0.0.1/none");
  Target direct_ = test::makeTarget("http://127.0.0.1/none");
  std::string folder_;
  std::int32_t oldLogLevel_ = 0;
};

// Set-up A's writes of a blobs pack all arrive damaged: A's folder fails,
// and what the writes left stays (nothing is removed on what reads show).
// Set-up B backs the same files up, so that its pack has the same bytes and
// name, and stores it whole over the damaged copy. A's next backup finds
// the pack its record names whole at the destination and takes it; nothing
// is ever removed, and the reader restores every head.
TEST_F(DamagedPackRaceTest, APackStoredWholeByAnotherSetUpAfterAWriteOfItGaveUpStays) {
  addFiles("first", 9);
  for (int i = 0; i < 20; ++i) test::writeFile(source_.path() / fmt::format("small{}.txt", i), fmt::format("{}\n", i));
  ASSERT_NO_FATAL_FAILURE(prepare(nlohmann::json::array()));
  const std::string blobsPack = "-blobs/[0-9a-f]{40}\\.pack$";
  proxy_->setRules({{{"method", "PUT"}, {"path", blobsPack}, {"fault", "damage_body"}, {"times", 1000000}}});
  test::RecordingCommitterDelegate ownerA(true);
  EXPECT_FALSE(backUp(viaProxy_, ownerA).has_value());
  EXPECT_EQ(proxy_->requestsMatching("PUT", blobsPack), 4);
  std::string output;

  test::RecordingCommitterDelegate ownerB(true);
  VOG_EXPECT_OK(backUp(direct_, ownerB));
  EXPECT_TRUE(ownerB.failed.empty()) << ownerB.failed.front();
  EXPECT_EQ(readerVerdict(output), 0) << output;

  proxy_->setRules(nlohmann::json::array());
  addFiles("second", 10);
  test::RecordingCommitterDelegate againA(true);
  VOG_EXPECT_OK(backUp(viaProxy_, againA));
  EXPECT_TRUE(againA.failed.empty()) << againA.failed.front();
  EXPECT_EQ(readerVerdict(output), 0) << output;
}

}  // namespace
}  // namespace vog::damaged_pack_race
