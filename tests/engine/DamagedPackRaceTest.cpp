// The removal of a pack whose write arrived damaged, while a second set-up
// of the same computer (its own cache, the same salt and password) backs
// the same files up: moto behind the S3 fault front
// (tests/support/s3_fault_proxy.py) for each set-up, judged by the
// independent reader on what the destination holds after both jobs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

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

bool waitForFile(const fs::path& path, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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
  test::ScratchDir scratch_;
  test::PeerProcess* moto_ = nullptr;
  std::unique_ptr<test::S3FaultProxy> proxy_;
  std::string bucket_;
  Target viaProxy_ = test::makeTarget("http://127.0.0.1/none");
  Target direct_ = test::makeTarget("http://127.0.0.1/none");
  std::string folder_;
  std::int32_t oldLogLevel_ = 0;
};

// Set-up A's writes of a blobs pack all arrive damaged, and A removes the
// copy they left. While A asks whether an index names the pack, set-up B
// (the same computer set up a second time, backing the same files up, so
// that its pack has the same bytes and name) stores that pack whole and is
// about to write its index. A must leave B's whole pack, which B's index
// and head name.
TEST_F(DamagedPackRaceTest, APackStoredWholeByAnotherSetUpAfterAWriteOfItGaveUpStays) {
  addFiles("first", 9);
  for (int i = 0; i < 20; ++i) test::writeFile(source_.path() / fmt::format("small{}.txt", i), fmt::format("{}\n", i));
  ASSERT_NO_FATAL_FAILURE(prepare(nlohmann::json::array()));
  test::S3FaultProxy frontB(moto_->port());
  ASSERT_TRUE(frontB.started()) << frontB.startError();
  const Target setUpB = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", frontB.port(), bucket_), kSetUpB);
  const std::string blobsPack = "-blobs/[0-9a-f]{40}\\.pack$";
  const std::string blobsIndex = "-blobs/[0-9a-f]{40}\\.index$";
  const fs::path releaseA = scratch_.path() / "release-a";
  const fs::path releaseB = scratch_.path() / "release-b";
  proxy_->setRules({{{"method", "PUT"}, {"path", blobsPack}, {"fault", "damage_body"}, {"times", 1000000}},
                    {{"method", "HEAD"},
                     {"path", blobsIndex},
                     {"fault", "pass"},
                     {"hold_until", releaseA.string()},
                     {"times", 1000000}}});
  frontB.setRules({{{"method", "PUT"},
                    {"path", blobsIndex},
                    {"fault", "pass"},
                    {"hold_until", releaseB.string()},
                    {"times", 1000000}}});
  test::RecordingCommitterDelegate ownerA(true);
  test::RecordingCommitterDelegate ownerB(true);
  Result<void> jobA;
  Result<void> jobB;
  std::thread threadA([&] { jobA = backUp(viaProxy_, ownerA); });
  const bool heldA = waitForFile(releaseA.string() + ".waiting", std::chrono::seconds(120));
  std::optional<std::thread> threadB;
  bool heldB = false;
  if (heldA) {
    threadB.emplace([&] { jobB = backUp(setUpB, ownerB); });
    heldB = waitForFile(releaseB.string() + ".waiting", std::chrono::seconds(120));
  }
  const int packsOfB = frontB.requestsMatching("PUT", blobsPack);
  { std::ofstream(releaseA.string()).put('\n'); }
  threadA.join();
  { std::ofstream(releaseB.string()).put('\n'); }
  if (threadB) threadB->join();
  ASSERT_TRUE(heldA) << "set-up A never asked for the index of the pack it wrote damaged";
  ASSERT_TRUE(heldB) << "set-up B never wrote a blobs index";
  EXPECT_GE(packsOfB, 1);
  EXPECT_FALSE(jobA.has_value());
  VOG_EXPECT_OK(jobB);
  EXPECT_TRUE(ownerB.failed.empty()) << ownerB.failed.front();
  std::string output;
  EXPECT_EQ(readerVerdict(output), 0) << "set-up B's job succeeded (" << ownerB.heads.size()
                                      << " head), and the reader says:\n"
                                      << output;
}

}  // namespace
}  // namespace vog::damaged_pack_race
