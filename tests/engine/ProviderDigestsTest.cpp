// Backups to the provider fakes (OneDrive, Dropbox, Drive) where every digest
// the service answers is that of other bytes than those it stores (as a
// service that encrypts at rest, or a gateway, answers), and this computer
// has noted that the destination's digests are not of the bytes: writes are
// shown stored by reading them back and comparing the bytes, as at an S3
// server whose ETags are no MD5s. The independent reader judges the fake's
// stored files after each job.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/DigestTrust.h"
#include "destinations/oauth/OAuthClientCredentials.h"
#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Log.h"
#include "repository/StorageTestSupport.h"
#include "support/GoogleFakeServer.h"
#include "support/ProviderFake.h"
#include "support/Provisioner.h"
#include "support/RecordingCommitterDelegate.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// Given both to the set-up that encrypts and to the reader that decrypts, so the two cannot drift
// apart.
constexpr const char* kDigestsPassword = "digests not of the bytes";
constexpr const char* kDigestsComputer = "0D1D0D1D-1111-4222-8333-444444444444";
constexpr const char* kDigestsTarget = "0D1D0D1D-AAAA-4BBB-8CCC-DDDDDDDDDDDD";

enum class DigestsService { OneDrive, Dropbox, Drive };
struct DigestsRow {
  const char* name;
  DigestsService service;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it, it
// would dump the struct's raw bytes.
void PrintTo(const DigestsRow& row, std::ostream* os) { *os << row.name; }

class ProviderDigestsTest : public ::testing::TestWithParam<DigestsRow> {
 protected:
  // Everything set here is shared by the whole process. Digest notes are forgotten before the test
  // as well as after it, so that one left by an earlier test cannot decide how this one checks its
  // writes.
  void SetUp() override {
    oldLogLevel_ = currentLogLevel();
    setLogLevel(LOG_LEVEL_ERROR);
    // Cache files are to belong to the user who runs the test, whose ids are at hand without
    // special rights.
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
    test::useInMemoryKeychain();
    OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kOneDrive,
                                                  OAuthClientCredentials{"00A1E0CD92678A13", ""});
    RetryEngine::setSleeperForTesting([](double) {});
    DigestTrust::forgetForTesting();
  }
  // The fakes are shared and outlive this test, so wrong digests must be switched off again for
  // the next one. Both pointers are still null when the test skipped because its fake was missing;
  // otherwise one of them is set.
  void TearDown() override {
    if (fake_ != nullptr) fake_->reset();
    if (google_ != nullptr) google_->control("digests", {{"not_of_bytes", false}});
    DigestTrust::forgetForTesting();
    RetryEngine::setSleeperForTesting({});
    setLogLevel(static_cast<std::uint32_t>(oldLogLevel_));
  }

  // The reader's exit status on the fake's stored files.
  int readerVerdict(const Target& target, const std::string& folder, std::string& output) {
    // The OneDrive and Dropbox fakes keep their files under a root folder that the reader can open
    // directly. The Drive fake is first asked to export its files to a folder, and the reader gets
    // that one.
    std::string root;
    if (google_ != nullptr) {
      // The export of the previous job is removed first; otherwise a file that the service no
      // longer holds could still satisfy the reader.
      fs::remove_all(exported_.path() / "drive");
      google_->control("drive_export", {{"dir", (exported_.path() / "drive").string()}});
      root = (exported_.path() / "drive").string();
    } else {
      root = fake_->root().string();
    }
    // Stays -1, and so counts as a failure, unless the command's status is filled in.
    int status = -1;
    output = test::runCommand(
        fmt::format("RESTORE_CHECK_PASSWORD={} {} {} --local {} --endpoint-path {} --computer {} --bucket {} "
                    "--source {} 2>&1",
                    test::shellQuoted(kDigestsPassword), test::stdlibPython3(),
                    test::shellQuoted((test::supportDir() / "restore_check.py").string()), test::shellQuoted(root),
                    test::shellQuoted(target.endpoint().path()), kDigestsComputer, folder,
                    test::shellQuoted(source_.path().string())),
        &status);
    return status;
  }

  test::ScratchLibrary library_;
  test::ScratchDir source_;
  // Used in the Drive row alone, as the place for exported files.
  test::ScratchDir exported_;
  // The test body sets this or google_, according to the row. TearDown() and readerVerdict() tell
  // the service by which of the two is not null.
  test::ProviderFake* fake_ = nullptr;
  test::GoogleFakeServer* google_ = nullptr;
  std::int32_t oldLogLevel_ = 0;
};

// Set up, then two backups: each exits 0 and the reader restores the folder.
TEST_P(ProviderDigestsTest, WritesAreReadBackAndComparedWhereTheDigestsAreNotOfTheBytes) {
  const DigestsRow& row = GetParam();
  std::string missing;
  static int runs = 0;
  // Process id and run count keep destinations on a shared fake apart: in process 4711 the three
  // rows use digests4711-1, digests4711-2 and digests4711-3.
  const std::string name = fmt::format("digests{}-{}", ::getpid(), ++runs);
  std::string endpoint;
  std::string secret;
  if (row.service == DigestsService::Drive) {
    google_ = test::GoogleFakeServer::shared(&missing);
    if (google_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(missing);
    // Switched on before the first request of the set-up, so no write of this test is answered
    // with a true digest.
    google_->control("digests", {{"not_of_bytes", true}});
    endpoint = fmt::format("googledrive://someone@drive/{}", name);
    secret = "secret";
  } else {
    const bool oneDrive = row.service == DigestsService::OneDrive;
    fake_ = test::ProviderFake::shared(
        oneDrive ? test::ProviderFake::Kind::OneDrive : test::ProviderFake::Kind::Dropbox, &missing);
    if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(missing);
    // Cleared first and switched to wrong digests afterwards: TearDown() relies on the same
    // reset() to end that mode, so the other order would undo it.
    fake_->reset();
    fake_->answerDigestsNotOfTheBytes(true);
    endpoint = oneDrive ? fmt::format("onedrive://onedrive/{}", name) : fmt::format("dropbox://dropbox/{}", name);
    secret = oneDrive ? "refresh-token" : "dropbox-token";
  }
  const Target target = test::makeTarget(endpoint, kDigestsTarget);
  // Noted before prepareDestination(), so the writes of the set-up already run under the note, not
  // just those of the jobs.
  DigestTrust::noteDigestsAreNotOfTheBytes(target, "the test says so");

  test::writeFile(source_.path() / "first.bin", test::noise(300'000, 1, 0));
  test::writeFile(source_.path() / "first.txt", "first\n");
  // This Provisioner and the one that creates the folder are separate temporaries for the same
  // target and computer, so nothing the second needs may live in the first object alone.
  auto ready = test::Provisioner(target, kDigestsComputer).prepareDestination(secret, kDigestsPassword);
  ASSERT_TRUE(ready.has_value()) << ready.error().description();
  test::Provisioner::FolderSpec spec;
  spec.localPath = source_.path().string();
  auto folder = test::Provisioner(target, kDigestsComputer).createFolder(spec, kDigestsPassword);
  ASSERT_TRUE(folder.has_value()) << folder.error().description();

  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    // New content for the second job: its backup differs from the first, so the head has to move
    // again. That is why one head is expected in both passes, and why the second pass also has to
    // prove fresh writes by reading them back.
    if (job == 1) test::writeFile(source_.path() / "second.bin", test::noise(300'000, 2, 0));
    // A new owner for each job, so heads and failures are not added up over the two.
    test::RecordingCommitterDelegate owner(true);
    BackupParamSet bps(LOG_LEVEL_ERROR, target, std::string(kDigestsComputer), false, false);
    Committer committer(bps, owner);
    RepoClock clock;
    // Waits asked of this clock end at once, which keeps the test fast.
    clock.sleep = [](std::chrono::milliseconds) {};
    committer.setRepoClockForTesting(clock);
    committer.setSupportsGlacierForTesting(false);
    VOG_ASSERT_OK(committer.commit());
    // front() is evaluated only on failure, when the list is not empty.
    EXPECT_TRUE(owner.failed.empty()) << owner.failed.front();
    EXPECT_EQ(owner.heads.size(), 1u);
    std::string output;
    // Expected rather than asserted, so the second job still runs and reports its own verdict. The
    // source folder is compared as it stands now, so in the second pass second.bin must be
    // restored too.
    EXPECT_EQ(readerVerdict(target, *folder->bucketUUID(), output), 0) << output;
  }
}

// The names have letters only, as GoogleTest requires of a test's suffix.
INSTANTIATE_TEST_SUITE_P(Providers, ProviderDigestsTest,
                         ::testing::Values(DigestsRow{"OneDrive", DigestsService::OneDrive},
                                           DigestsRow{"Dropbox", DigestsService::Dropbox},
                                           DigestsRow{"Drive", DigestsService::Drive}),
                         [](const ::testing::TestParamInfo<DigestsRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vog
