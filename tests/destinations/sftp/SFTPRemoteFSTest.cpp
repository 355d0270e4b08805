// SFTPRemoteFS and SFTPTargetConnection over a real sshd: the shared RemoteFS
// contract, connection reuse, the secret's two forms, bounded retries, a
// server killed in the middle of an upload and a server that stops reading,
// and the object listing across the three object layouts.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/Target.h"
#include "destinations/sftp/SFTPRemoteFS.h"
#include "destinations/sftp/SFTPTargetConnection.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "support/PeerProcess.h"
#include "support/RemoteFSContract.h"
#include "support/SSHTestServer.h"
#include "support/TestPaths.h"

// libssh2 1.10 keeps the queued packets of a file handle whose close fails
// on a dead connection; nothing can release them. The killed- and
// stalled-server tests show that on purpose.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libssh2_sftp_write\nleak:libssh2_sftp_close_handle\nleak:libssh2_sftp_open_ex\n";
}

namespace vog {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTargetUUID = "5D6E7F80-1A2B-4C3D-8E9F-0A1B2C3D4E5F";
constexpr const char* kC1 = "C0000001-AAAA-4BBB-8CCC-DDDDDDDDDDDD";

// Pins go into the user library folder, secrets into an in-memory keychain.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::ScratchDir>();
    setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
    KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain()); });
  }
  void TearDown() override {
    KeychainFactory::setKeychainMakerForTesting(nullptr);
    dir_.reset();
  }
  static InMemoryKeychain& keychain() {
    static InMemoryKeychain shared;
    return shared;
  }

 private:
  std::unique_ptr<test::ScratchDir> dir_;
};
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// One sshd for the program's ordinary tests.
test::SSHTestServer* sharedServer(std::string* reason) {
  static std::unique_ptr<test::SSHTestServer> server;
  static std::string skip;
  if (!server && skip.empty()) server = test::SSHTestServer::start(&skip);
  *reason = skip;
  return server.get();
}

Target targetFor(const std::string& endpoint, const std::string& secret) {
  Target target(kTargetUUID, *EndpointURL::createWithString(endpoint), TargetSchedule(), false);
  EXPECT_TRUE(target.setSecret(secret, {}).has_value());
  (void)target.deletePassphrase();
  return target;
}

test::RemoteFSContractSubject sftpSubject() {
  static std::atomic<int> counter{0};
  test::RemoteFSContractSubject subject;
  test::SSHTestServer* ssh = sharedServer(&subject.skipReason);
  if (!ssh) return subject;
  Target target = targetFor(ssh->endpoint(), ssh->userKeyPath().string());
  subject.fs = std::make_shared<SFTPRemoteFS>(target, ssh->dataDir().string() + "/temp");
  subject.root = fmt::format("{}/contract{}", ssh->dataDir().string(), counter++);
  return subject;
}

using test::RemoteFSContract;
INSTANTIATE_TEST_SUITE_P(SFTP, RemoteFSContract,
                         ::testing::Values(test::RemoteFSContractBackend{"sftp", sftpSubject, true, false}),
                         test::remoteFSContractName);

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Answers the retry question as told and counts the questions.
class RetryDelegate final : public TargetConnectionDelegate {
 public:
  explicit RetryDelegate(bool answer) : answer_(answer) {}
  bool targetConnectionShouldRetryOnTransientError(Error&) override {
    ++asked;
    return answer_;
  }
  int asked = 0;

 private:
  bool answer_;
};

class SFTPRemoteFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    ssh = sharedServer(&reason);
    if (!ssh) VOG_SKIP_FOR_MISSING_PEER(reason);
    root = ssh->dataDir().string();
  }
  test::SSHTestServer* ssh = nullptr;
  std::string root;
};

TEST_F(SFTPRemoteFSTest, OneConnectionServesLaterOperationsAndErrorsDoNotDropIt) {
  SFTPRemoteFS remote(targetFor(ssh->endpoint(), ssh->userKeyPath().string()), root + "/temp");
  EXPECT_EQ(remote.sftpServer(), nullptr);
  ASSERT_TRUE(remote.writeData(bytes("one"), root + "/reuse/file", nullptr, nullptr).has_value());
  SFTPServer* first = remote.sftpServer();
  ASSERT_NE(first, nullptr);
  RetryDelegate delegate(true);
  auto missing = remote.contentsOfFileAtPath(root + "/reuse/none", nullptr, &delegate);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), -2);
  EXPECT_EQ(delegate.asked, 1);  // asked, then not retried: not transient
  EXPECT_EQ(remote.sftpServer(), first);
  EXPECT_EQ(remote.freeBytesAtPath(root, nullptr).value_or(0), UINT64_MAX);
  // The temporary file was renamed away.
  EXPECT_TRUE(fs::is_empty(root + "/temp"));

  // The restore operations refuse without connecting.
  SFTPRemoteFS idle(targetFor(ssh->endpoint(), ssh->userKeyPath().string()), root + "/temp");
  auto restored = idle.isObjectRestoredAtPath(root + "/reuse/file", nullptr);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().localizedDescription(), "isObjectRestoredAtPath is not supported by SFTPRemoteFS");
  auto restore = idle.restoreObjectAtPath(root + "/reuse/file", 1, nullptr, nullptr);
  EXPECT_EQ(restore.error().localizedDescription(), "restoreObjectAtPath is not supported by SFTPRemoteFS");
  EXPECT_EQ(idle.sftpServer(), nullptr);
}

TEST_F(SFTPRemoteFSTest, TheSecretIsAKeyFileWhenSuchAFileExistsElseAPassword) {
  // A key file with its passphrase from the keychain.
  std::string reason;
  auto encrypted = test::SSHTestServer::start({.userKeyPassphrase = "pass phrase"}, &reason);
  ASSERT_TRUE(encrypted) << reason;
  Target target = targetFor(encrypted->endpoint(), encrypted->userKeyPath().string());
  ASSERT_TRUE(target.setPassphrase("pass phrase", {}).has_value());
  SFTPRemoteFS withKey(target, "/tmp/unused");
  EXPECT_TRUE(withKey.fileExistsAtPath("/", nullptr, nullptr).has_value());
  (void)target.deletePassphrase();

  // A secret naming no local file is a password, which this server refuses.
  SFTPRemoteFS withPassword(targetFor(ssh->endpoint(), "/no/such/key"), "/tmp/unused");
  auto refused = withPassword.fileExistsAtPath("/", nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().localizedDescription().starts_with("SFTP: ")) << refused.error().localizedDescription();

  // No secret at all.
  Target noSecret = targetFor(ssh->endpoint(), "x");
  ASSERT_TRUE(noSecret.deleteSecret().has_value());
  SFTPRemoteFS withoutSecret(noSecret, "/tmp/unused");
  auto none = withoutSecret.fileExistsAtPath("/", nullptr, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), -25);
}

TEST_F(SFTPRemoteFSTest, RetriesAreBoundedAndBackOff) {
  const int deadPort = test::PeerProcess::pickFreePort();
  SFTPRemoteFS remote(targetFor(fmt::format("sftp://me@127.0.0.1:{}/x", deadPort), "pw"), "/x/temp");
  std::vector<double> pauses;
  remote.setSleeperForTesting([&](double s) { pauses.push_back(s); });
  RetryDelegate yes(true);
  auto failed = remote.fileExistsAtPath("/x/y", nullptr, &yes);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().isErrorWithDomain("UnixErrorDomain", ECONNREFUSED));
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 0.75, 1.125, 1.6875, 2.53125}));
  EXPECT_EQ(yes.asked, SFTPRemoteFS::kMaxAttempts);

  // A delegate that refuses ends at once, without a pause.
  pauses.clear();
  RetryDelegate no(false);
  EXPECT_FALSE(remote.fileExistsAtPath("/x/y", nullptr, &no).has_value());
  EXPECT_EQ(no.asked, 1);
  EXPECT_TRUE(pauses.empty());
}

// Runs a callback once a given number of upload bytes were reported.
class TriggerTransfer final : public DataTransferDelegate {
 public:
  TriggerTransfer(std::uint64_t after, std::function<void()> action) : after_(after), action_(std::move(action)) {}
  bool dataTransferDidUploadBytes(std::uint64_t count, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    total_ += count;
    if (!fired && total_ >= after_) {
      fired = true;
      action_();
    }
    return true;
  }
  bool dataTransferDidDownloadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    return true;
  }
  void dataTransferDidFail() override {}
  bool fired = false;

 private:
  std::uint64_t after_;
  std::uint64_t total_ = 0;
  std::function<void()> action_;
};

TEST_F(SFTPRemoteFSTest, AServerKilledDuringAnUploadLeavesTheOldFileWhole) {
  std::string reason;
  auto doomed = test::SSHTestServer::start(&reason);
  ASSERT_TRUE(doomed) << reason;
  const std::string dir = doomed->dataDir().string();
  SFTPRemoteFS remote(targetFor(doomed->endpoint(), doomed->userKeyPath().string()), dir + "/temp");
  remote.setSleeperForTesting([](double) {});
  ASSERT_TRUE(remote.writeData(bytes("old contents"), dir + "/obj", nullptr, nullptr).has_value());

  const Bytes big(16'000'000, 0x77);
  TriggerTransfer killer(100'000, [&] { doomed->stop(); });
  RetryDelegate yes(true);
  const auto started = std::chrono::steady_clock::now();
  auto written = remote.writeData(big, dir + "/obj", &killer, &yes);
  ASSERT_TRUE(killer.fired);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().isTransientError()) << written.error().localizedDescription();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  std::ifstream in(dir + "/obj");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "old contents");
}

TEST_F(SFTPRemoteFSTest, AStalledServerEndsInTheTimeOutErrorNotAHang) {
  std::string reason;
  auto stalled = test::SSHTestServer::start(&reason);
  ASSERT_TRUE(stalled) << reason;
  SFTPServer::setSessionTimeoutForTesting(1500);
  const std::string dir = stalled->dataDir().string();
  SFTPRemoteFS remote(targetFor(stalled->endpoint(), stalled->userKeyPath().string()), dir + "/temp");
  remote.setSleeperForTesting([](double) {});
  ASSERT_TRUE(remote.fileExistsAtPath(dir, nullptr, nullptr).has_value());

  // The server stops reading (and everything else) in the middle of the upload.
  TriggerTransfer staller(100'000, [&] { stalled->pause(); });
  RetryDelegate yes(true);
  const auto started = std::chrono::steady_clock::now();
  auto written = remote.writeData(Bytes(16'000'000, 0x11), dir + "/obj", &staller, &yes);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  stalled->resume();
  SFTPServer::setSessionTimeoutForTesting(0);
  ASSERT_TRUE(staller.fired);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().userInfoInt("libssh2SessionError"), -9) << written.error().localizedDescription();
  EXPECT_TRUE(written.error().isTransientError());
  // Asked once for the failed upload, then once per attempt to reconnect to a
  // server that answers nothing, up to the bound.
  EXPECT_EQ(yes.asked, 1 + SFTPRemoteFS::kMaxAttempts);
  EXPECT_LT(elapsed, std::chrono::seconds(40));
  EXPECT_EQ(remote.sftpServer(), nullptr);  // a timed-out session is never used again
}

TEST_F(SFTPRemoteFSTest, ObjectListingKeysEveryLayoutBySHA1) {
  const std::string endpoint = ssh->endpoint() + "/layouts";
  Target target = targetFor(endpoint, ssh->userKeyPath().string());
  auto made = target.newConnection();
  ASSERT_TRUE(made.has_value());
  TargetConnection& c = **made;
  const std::string objects = fmt::format("{}/layouts/{}/objects", root, kC1);
  const std::string a(40, 'a'), b = "bb" + std::string(38, 'b'), d = "dddd" + std::string(36, 'd');
  for (const std::string& path : {objects + "/" + a, objects + "/bb/" + b.substr(2),
                                  objects + "/dd/dd/" + d.substr(4), objects + "/" + std::string(39, 'e')})
    ASSERT_TRUE(c.writeData(bytes("o"), path, nullptr, nullptr).has_value()) << path;
  for (bool glacier : {false, true}) {
    auto listed = c.objectsBySHA1ForTargetEndpoint(target.endpoint(), glacier, kC1, nullptr);
    ASSERT_TRUE(listed.has_value()) << listed.error().localizedDescription();
    EXPECT_EQ(listed->size(), 3u);
    EXPECT_EQ(listed->at(a).path(), objects + "/" + a);
    EXPECT_EQ(listed->at(b).path(), objects + "/bb/" + b.substr(2));
    EXPECT_EQ(listed->at(d).path(), objects + "/dd/dd/" + d.substr(4));
  }
  // The temporary folder sits beside the computer folders and holds nothing afterwards.
  EXPECT_TRUE(fs::is_empty(root + "/layouts/temp"));
  EXPECT_EQ(c.computerUUIDsWithDelegate(nullptr).value_or(std::vector<std::string>{}),
            std::vector<std::string>{kC1});
}

}  // namespace
}  // namespace vog
