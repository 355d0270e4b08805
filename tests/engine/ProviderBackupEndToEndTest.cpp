// Whole backups through Committer::commit() to the OneDrive and Dropbox
// service fakes, through every layer of those destinations (connection,
// adapter, client, request engine, token grant), checked after each job by
// the independent restore check reading the fake's stored files. A second,
// unchanged job keeps the head and still restores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/oauth/OAuthClientCredentials.h"
#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/Log.h"
#include "repository/StorageTestSupport.h"
#include "support/ProviderFake.h"
#include "support/Provisioner.h"
#include "support/RecordingCommitterDelegate.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// Used twice: Provisioner encrypts with it, and restoreCheck() hands it to the script, which could
// not read the backup with another one.
constexpr const char* kProviderPassword = "provider end to end";
constexpr const char* kProviderComputer = "0E2E0E2E-5555-6666-7777-888888888888";

// Retries transient errors, as the agent's jobs do.
class ProviderJobOwner : public test::RecordingCommitterDelegate {
 public:
  // The true given to the base is what sets this owner apart from a plain recording delegate; the
  // counts and lists the test reads come from the base.
  ProviderJobOwner() : RecordingCommitterDelegate(true) {}
};

// One row of the parameter list. The secret is stored as the target's credential and is later
// searched for in the logged request paths, so it has to be text that no legitimate path contains.
struct Provider {
  const char* name;
  test::ProviderFake::Kind kind;
  const char* endpoint;
  const char* secret;
};

class ProviderBackupEndToEndTest : public ::testing::TestWithParam<Provider> {
 protected:
  // The log level, keychain, client credentials and sleeper are set for the whole process rather
  // than on an object of this test, so they must be in place before the test body builds its
  // target and committer.
  void SetUp() override {
    oldLogLevel_ = currentLogLevel();
    setLogLevel(LOG_LEVEL_WARN);
    test::useInMemoryKeychain();
    OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kOneDrive,
                                                  OAuthClientCredentials{"00A1E0CD92678A13", ""});
    // A sleeper that returns at once: retries still take place, but their waits cost the test no
    // time.
    RetryEngine::setSleeperForTesting([](double) {});
  }
  // Hands the process back to later tests: an empty function replaces the sleeper, and the level
  // saved in SetUp() is restored.
  void TearDown() override {
    RetryEngine::setSleeperForTesting({});
    setLogLevel(static_cast<std::uint32_t>(oldLogLevel_));
  }

  // Runs the Python script on the fake's stored files and returns its exit status, 0 meaning that
  // the source was restored. The status starts at -1, so a run that never sets it does not pass as
  // success.
  int restoreCheck(const fs::path& root, const Target& target, const std::string& folder, const fs::path& source,
                   std::string& output) {
    // The password travels in the command's environment, not among its arguments. The computer's
    // UUID has just hex digits and hyphens, so it needs no shell quoting, unlike the paths. With
    // 2>&1 the script's errors land in the output that a failed assertion prints.
    const std::string cmd = fmt::format(
        "RESTORE_CHECK_PASSWORD={} {} {} --local {} --endpoint-path {} --computer {} --bucket {} "
        "--source {} 2>&1",
        test::shellQuoted(kProviderPassword), test::stdlibPython3(),
        test::shellQuoted((test::supportDir() / "restore_check.py").string()), test::shellQuoted(root.string()),
        test::shellQuoted(target.endpoint().path()), kProviderComputer, folder, test::shellQuoted(source.string()));
    int status = -1;
    output = test::runCommand(cmd, &status);
    return status;
  }

  test::ScratchLibrary library_;
  test::ScratchDir source_;
  std::int32_t oldLogLevel_ = 0;
};

TEST_P(ProviderBackupEndToEndTest, BacksUpATreeThatTheIndependentCheckRestores) {
  std::string failure;
  test::ProviderFake* fake = test::ProviderFake::shared(GetParam().kind, &failure);
  if (fake == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure);

  fs::create_directories(source_.path() / "nested" / "deeper");
  // A file without any bytes, an edge case for code that splits content into chunks.
  test::writeFile(source_.path() / "empty", "");
  test::writeFile(source_.path() / "large", test::noise(3'000'000, 1, 7));  // chunks stored as objects of their own
  // Space, # and ? all have a meaning in a URL, so a name sent unescaped would be cut short or
  // refused.
  test::writeFile(source_.path() / "name with spaces #1?.txt", "spaces\n");
  test::writeFile(source_.path() / "nested" / "small", test::noise(30'000, 2, 7));
  test::writeFile(source_.path() / "nested" / "deeper" / "leaf", "leaf\n");
  // The link's text is relative and resolves from the source folder, to nested/small.
  fs::create_symlink("nested/small", source_.path() / "link");

  Target target = test::makeTarget(GetParam().endpoint, "0E2E0E2E-AAAA-BBBB-CCCC-DDDDDDDDDDDD");
  test::Provisioner provisioner(target, kProviderComputer);
  // Each step of the set-up is asserted before the next, so a destination that was not prepared
  // ends the test here and not as a puzzling failure inside a job.
  VOG_ASSERT_OK(provisioner.storeTargetSecret(GetParam().secret));
  VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kProviderPassword));
  auto salt = provisioner.ensureSalt();
  ASSERT_TRUE(salt.has_value()) << salt.error().description();
  test::Provisioner::FolderSpec spec;
  spec.localPath = source_.path().string();
  auto bucket = provisioner.createFolder(spec, kProviderPassword);
  ASSERT_TRUE(bucket.has_value()) << bucket.error().description();
  const std::string folder = bucket->bucketUUID().value_or("");

  // Owner, parameters and committer are new in each pass, so the counts below belong to one job.
  // What the second job knows of the first comes from the destination and from state kept outside
  // these objects.
  for (int job = 0; job < 2; ++job) {
    ProviderJobOwner owner;
    BackupParamSet bps(LOG_LEVEL_WARN, target, std::string(kProviderComputer), false, false);
    Committer committer(bps, owner);
    RepoClock clock;
    // Waits made through this clock return at once.
    clock.sleep = [](std::chrono::milliseconds) {};
    committer.setRepoClockForTesting(clock);
    auto done = committer.commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    // The streamed front() is evaluated only when the expectation fails, which means that the list
    // has an entry; on an empty list it is not reached.
    EXPECT_TRUE(owner.failed.empty()) << owner.failed.front();
    // The first job moves the head; the unchanged second one keeps it.
    EXPECT_EQ(owner.heads.size(), job == 0 ? 1u : 0u);
    // The file "large" alone has 3,000,000 bytes of noise, so a first job that reports less has
    // not sent it whole. The second job finds nothing changed and has no such floor.
    if (job == 0) {
      EXPECT_GE(owner.transferred, 3'000'000u);
    }
    std::string output;
    // An assertion, so that a first backup that does not restore stops the test before a second
    // job builds on it.
    ASSERT_EQ(restoreCheck(fake->root(), target, folder, source_.path(), output), 0) << output;
  }

  // Nothing that carries a credential went into an address.
  const nlohmann::json log = fake->log();
  // The log is a const json, where operator[] on a missing key is undefined behaviour, so the key
  // is checked before the loop uses it.
  ASSERT_TRUE(log.contains("requests"));
  for (const auto& request : log["requests"]) {
    // A request without a path gives an empty string, which neither search below can match.
    const std::string path = request.value("path", "");
    EXPECT_EQ(path.find("access_token"), std::string::npos) << path;
    EXPECT_EQ(path.find(GetParam().secret), std::string::npos) << path;
  }
}

// The row's name becomes the test's suffix, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Providers, ProviderBackupEndToEndTest,
    ::testing::Values(Provider{"onedrive", test::ProviderFake::Kind::OneDrive, "onedrive://onedrive/VogBackups",
                               "refresh-token"},
                      Provider{"dropbox", test::ProviderFake::Kind::Dropbox, "dropbox://dropbox/vogbackups",
                               "dropbox-token"}),
    [](const ::testing::TestParamInfo<Provider>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vog
