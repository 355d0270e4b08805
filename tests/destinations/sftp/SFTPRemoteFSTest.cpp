// SFTPRemoteFS and SFTPTargetConnection over a real sshd: the shared RemoteFS
// contract, connection reuse, the secret's two forms, bounded retries, a
// server killed in the middle of an upload and a server that stops reading,
// the object listing across the three object layouts and the clean-up at the
// start of a job; and over an asyncssh server that lies (python3-asyncssh):
// reads bounded by size and kind, listings bounded in names, bytes and time,
// walks bounded in depth, and a replace interrupted between its steps; and
// over a real sshd whose SFTP subsystem lies: one budget of folders, names and
// time per walk.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/Target.h"
#include "destinations/sftp/SFTPRemoteFS.h"
#include "destinations/sftp/SFTPTargetConnection.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"
#include "repository/StorageTestSupport.h"
#include "repository/TargetObjectSet.h"
#include "support/PeerProcess.h"
#include "support/RefusingPort.h"
#include "support/RemoteFSContract.h"
#include "support/ResultAssertions.h"
#include "support/SSHTestServer.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

// libssh2 1.10 keeps the queued packets of a file handle whose close fails
// on a dead connection, and those of a read that a time-out or a protocol
// error cut short (from frames it gives no name); nothing can release them.
// The killed- and stalled-server tests and the short reads show that on
// purpose.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libssh2_sftp_write\nleak:libssh2_sftp_close_handle\nleak:libssh2_sftp_open_ex\n"
         "leak:libssh2_sftp_read\nleak:libssh2.so.1\n";
}

// The heap in use, where the sanitizers' allocator runs.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace vog {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTargetUUID = "5D6E7F80-1A2B-4C3D-8E9F-0A1B2C3D4E5F";
constexpr const char* kC1 = "C0000001-AAAA-4BBB-8CCC-DDDDDDDDDDDD";

// The most the sanitizers' heap held above its level when sampling began,
// sampled at every clock reading of the server's listings (one per name).
class ListingHeapPeak {
 public:
  explicit ListingHeapPeak(SFTPServer& server)
      : before_(__sanitizer_get_current_allocated_bytes()), peak_(std::make_shared<std::size_t>(before_)) {
    ThrottleEnvironment clock = ThrottleEnvironment::system();
    clock.now = [peak = peak_] {
      *peak = std::max(*peak, __sanitizer_get_current_allocated_bytes());
      return 0.0;
    };
    server.setThrottleEnvironmentForTesting(clock);
  }
  std::size_t held() const { return *peak_ - before_; }

 private:
  std::size_t before_;
  std::shared_ptr<std::size_t> peak_;
};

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
  VOG_EXPECT_OK(target.setSecret(secret, {}));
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
  VOG_ASSERT_OK(remote.writeData(bytesFromString("one"), root + "/reuse/file", nullptr, nullptr));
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
  VOG_ASSERT_OK(target.setPassphrase("pass phrase", {}));
  SFTPRemoteFS withKey(target, "/tmp/unused");
  VOG_EXPECT_OK(withKey.fileExistsAtPath("/", nullptr, nullptr)) << "sshd's log: " << encrypted->log();
  (void)target.deletePassphrase();

  // A secret naming no local file is a password, which this server refuses.
  SFTPRemoteFS withPassword(targetFor(ssh->endpoint(), "/no/such/key"), "/tmp/unused");
  auto refused = withPassword.fileExistsAtPath("/", nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().localizedDescription().starts_with("SFTP: ")) << refused.error().localizedDescription();

  // No secret at all.
  Target noSecret = targetFor(ssh->endpoint(), "x");
  VOG_ASSERT_OK(noSecret.deleteSecret());
  SFTPRemoteFS withoutSecret(noSecret, "/tmp/unused");
  auto none = withoutSecret.fileExistsAtPath("/", nullptr, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), -25);
}

TEST_F(SFTPRemoteFSTest, RetriesAreBoundedAndBackOff) {
  const test::RefusingPort deadPort;
  SFTPRemoteFS remote(targetFor(fmt::format("sftp://me@127.0.0.1:{}/x", deadPort.port()), "pw"), "/x/temp");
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
  VOG_ASSERT_OK(remote.writeData(bytesFromString("old contents"), dir + "/obj", nullptr, nullptr));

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
  VOG_ASSERT_OK(remote.fileExistsAtPath(dir, nullptr, nullptr));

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

// The server stops answering in the middle of a read: the read's own
// time-out is the error, not that of a check made afterwards over the dead
// connection.
TEST_F(SFTPRemoteFSTest, AStalledReadEndsInTheReadsTimeOut) {
  std::string reason;
  auto stalled = test::SSHTestServer::start(&reason);
  ASSERT_TRUE(stalled) << reason;
  const std::string file = stalled->dataDir().string() + "/big";
  {
    std::ofstream out(file);
    const std::string block(1'000'000, 'b');
    for (int i = 0; i < 16; ++i) out << block;
  }
  SFTPServer::setSessionTimeoutForTesting(1500);
  SFTPRemoteFS remote(targetFor(stalled->endpoint(), stalled->userKeyPath().string()),
                      stalled->dataDir().string() + "/temp");
  remote.setSleeperForTesting([](double) {});
  VOG_ASSERT_OK(remote.fileExistsAtPath(file, nullptr, nullptr));

  class Staller final : public DataTransferDelegate {
   public:
    explicit Staller(test::SSHTestServer& server) : server_(server) {}
    bool dataTransferDidUploadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
      return true;
    }
    bool dataTransferDidDownloadBytes(std::uint64_t count, std::optional<HTTPThrottle>&,
                                      std::optional<Error>&) override {
      if ((received += count) >= 100'000 && !fired) {
        fired = true;
        server_.pause();
      }
      return true;
    }
    void dataTransferDidFail() override {}
    std::uint64_t received = 0;
    bool fired = false;

   private:
    test::SSHTestServer& server_;
  } staller(*stalled);
  auto read = remote.contentsOfFileAtPath(file, &staller, nullptr);
  stalled->resume();
  SFTPServer::setSessionTimeoutForTesting(0);
  ASSERT_TRUE(staller.fired);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().localizedDescription().starts_with(fmt::format("sftp read({}) error: ", file)))
      << read.error().localizedDescription();
  EXPECT_EQ(read.error().userInfoInt("libssh2SessionError"), -9);  // the time-out
  EXPECT_TRUE(read.error().isTransientError());
}

TEST_F(SFTPRemoteFSTest, ObjectListingKeysEveryLayoutBySHA1) {
  const std::string endpoint = ssh->endpoint() + "/layouts";
  Target target = targetFor(endpoint, ssh->userKeyPath().string());
  auto made = target.newConnection();
  VOG_ASSERT_OK(made);
  TargetConnection& c = **made;
  const std::string objects = fmt::format("{}/layouts/{}/objects", root, kC1);
  const std::string a(40, 'a'), b = "bb" + std::string(38, 'b'), d = "dddd" + std::string(36, 'd');
  for (const std::string& path : {objects + "/" + a, objects + "/bb/" + b.substr(2),
                                  objects + "/dd/dd/" + d.substr(4), objects + "/" + std::string(39, 'e')})
    VOG_ASSERT_OK(c.writeData(bytesFromString("o"), path, nullptr, nullptr)) << path;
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

TEST_F(SFTPRemoteFSTest, AJobStartClearsTheComputersTemporariesAndMakesItsFolderPrivate) {
  const std::string endpoint = ssh->endpoint() + "/cleanup";
  const std::string dest = root + "/cleanup";
  const std::string temp = dest + "/temp";
  SFTPRemoteFS remote(targetFor(endpoint, ssh->userKeyPath().string()), temp);
  constexpr const char* kC2 = "C0000002-AAAA-4BBB-8CCC-DDDDDDDDDDDD";

  // Uploads into a computer's folder are named for the computer.
  const std::string mine = remote.temporaryPathFor(fmt::format("{}/{}/bucketdata/x", dest, kC1));
  EXPECT_TRUE(mine.starts_with(fmt::format("{}/{}.", temp, kC1))) << mine;
  const std::string shared = remote.temporaryPathFor(dest + "/notacomputer/x");
  EXPECT_TRUE(shared.starts_with(temp + "/") && shared.find('.', temp.size()) == std::string::npos) << shared;

  // Leftovers of interrupted uploads: this computer's, another's, and one of older versions.
  VOG_ASSERT_OK(
      remote.writeData(bytesFromString("info"), fmt::format("{}/{}/computerinfo", dest, kC1), nullptr, nullptr));
  const std::string uuid = StringExtra::stringWithRandomUUID();
  for (const std::string& name : {fmt::format("{}.{}", kC1, uuid), fmt::format("{}.{}", kC2, uuid), uuid})
    std::ofstream(temp + "/" + name) << "partial";
  fs::permissions(fmt::format("{}/{}", dest, kC1), fs::perms(0755));

  VOG_ASSERT_OK(remote.cleanUpForComputer(kC1, nullptr));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{fmt::format("{}.{}", kC2, uuid), uuid}));
  EXPECT_EQ(fs::status(fmt::format("{}/{}", dest, kC1)).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_FALSE(remote.cleanUpForComputer("../etc", nullptr).has_value());
}

// A server that allows one channel per connection has no room for the
// extension channel: files are replaced by the rename aside, and an aside
// copy that a cut run left is put back when the file is next looked for.
TEST_F(SFTPRemoteFSTest, WithoutRoomForTheAtomicRenameFilesAreReplacedByRenamingAside) {
  std::string reason;
  test::SSHTestServer::Options options;
  options.maxSessions = 1;
  auto narrow = test::SSHTestServer::start(options, &reason);
  ASSERT_TRUE(narrow) << reason;
  const std::string dir = narrow->dataDir().string();
  SFTPRemoteFS remote(targetFor(narrow->endpoint(), narrow->userKeyPath().string()), dir + "/temp");
  const std::string file = dir + "/f";
  VOG_ASSERT_OK(remote.writeData(bytesFromString("one"), file, nullptr, nullptr));
  VOG_ASSERT_OK(remote.writeData(bytesFromString("two"), file, nullptr, nullptr));
  ASSERT_NE(remote.sftpServer(), nullptr);
  EXPECT_FALSE(remote.sftpServer()->offersAtomicReplace().value_or(true));
  EXPECT_EQ(stringFromBytes(remote.contentsOfFileAtPath(file, nullptr, nullptr).value_or(Bytes{})), "two");
  EXPECT_FALSE(fs::exists(file + ".replaced"));

  fs::rename(file, file + ".replaced");
  EXPECT_EQ(stringFromBytes(remote.contentsOfFileAtPath(file, nullptr, nullptr).value_or(Bytes{})), "two");
  EXPECT_FALSE(fs::exists(file + ".replaced"));
}

// On OpenSSH a create goes through the temporary folder and moves into
// place only where nothing is: nothing stays behind in the temporary folder,
// whether the create succeeded or met a file.
TEST_F(SFTPRemoteFSTest, ACreateMovesAWholeFileIntoPlaceAndLeavesNoTemporary) {
  const std::string temp = root + "/createtemp";
  SFTPRemoteFS remote(targetFor(ssh->endpoint(), ssh->userKeyPath().string()), temp);
  const std::string salt = fmt::format("{}/create/{}/salt", root, kC1);
  VOG_ASSERT_OK(remote.createData(bytesFromString("12345678"), salt, nullptr));
  EXPECT_EQ(stringFromBytes(remote.contentsOfFileAtPath(salt, nullptr, nullptr).value_or(Bytes{})), "12345678");
  auto again = remote.createData(bytesFromString("87654321"), salt, nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ErrorCode::AlreadyExists) << again.error().localizedDescription();
  EXPECT_EQ(stringFromBytes(remote.contentsOfFileAtPath(salt, nullptr, nullptr).value_or(Bytes{})), "12345678");
  ASSERT_TRUE(fs::exists(temp));
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_EQ(remote.contentsOfDirectoryAtPath(fs::path(salt).parent_path().string(), nullptr)
                .value_or(std::vector<std::string>{}),
            std::vector<std::string>{"salt"});
}

// Takes every object it is given.
class TakingReceiver final : public ObjectReceiver {
 public:
  Result<void> receiveObjectMetadata(const ObjectMetadata&) override {
    ++received;
    return {};
  }
  std::uint64_t received = 0;
};

// The walks of a remote file system over one tree, by name.
std::vector<std::pair<std::string, std::function<Result<void>()>>> walksOf(SFTPRemoteFS& remote,
                                                                           const std::string& path,
                                                                           TakingReceiver& receiver) {
  return {
      {"objects", [&remote, path, &receiver]() { return remote.listObjectsAtPath(path, receiver, nullptr); }},
      {"paths",
       [&remote, path]() -> Result<void> {
         VOG_TRYV(remote.pathsOfObjectsAtPath(path, nullptr));
         return {};
       }},
      {"size",
       [&remote, path]() -> Result<void> {
         VOG_TRYV(remote.sizeOfItemAtPath(path, nullptr));
         return {};
       }},
      {"removal", [&remote, path]() { return remote.removeItemAtPath(path, nullptr); }},
  };
}

// A link inside a tree ends every walk that lists, naming it (a repository
// holds none, and where it leads is not the repository's), and a removal
// takes away the link, never what it points to.
TEST_F(SFTPRemoteFSTest, WalksRefuseALinkAndARemovalRemovesOnlyTheLink) {
  const std::string objects = root + "/links/" + kC1 + "/objects";
  const std::string outside = root + "/outside";
  fs::create_directories(objects + "/ab");
  fs::create_directories(outside);
  std::ofstream(objects + "/ab/" + std::string(38, 'c')) << "o";
  std::ofstream(outside + "/keep") << "kept";
  fs::create_directory_symlink(outside, objects + "/cd");
  SFTPRemoteFS remote(targetFor(ssh->endpoint(), ssh->userKeyPath().string()), root + "/temp");
  TakingReceiver receiver;
  auto walks = walksOf(remote, objects, receiver);
  for (const auto& [name, walk] : std::span(walks).first(3)) {
    SCOPED_TRACE(name);
    auto walked = walk();
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().code(), SFTPServer::kListingBeyondBounds);
    EXPECT_EQ(walked.error().localizedDescription(),
              fmt::format("the server lists {}/cd as a link, which no repository holds; a walk does not follow links",
                          objects));
  }
  VOG_ASSERT_OK(walks[3].second());
  EXPECT_FALSE(fs::exists(objects));
  EXPECT_EQ(test::readText(outside + "/keep"), "kept");
}

// ---- over a server that lies ----

struct LyingServer {
  std::unique_ptr<test::PeerProcess> peer;
  std::string endpoint(const std::string& path) const {
    return fmt::format("sftp://backup@127.0.0.1:{}{}", peer->port(), test::urlPath(path));
  }
};

std::optional<LyingServer> startLyingServer(const std::vector<std::string>& options) {
  if (test::runCommand("/usr/bin/python3 -c 'import asyncssh' 2>/dev/null && echo ok") != "ok\n") return std::nullopt;
  test::PeerOptions peer;
  peer.argv = {"/usr/bin/python3", (test::supportDir() / "sftp_lying_server.py").string(), "--password", "pw"};
  peer.argv.insert(peer.argv.end(), options.begin(), options.end());
  auto started = test::PeerProcess::startWithReadyLine(peer);
  if (!started) {
    ADD_FAILURE() << started.error().localizedDescription();
    return std::nullopt;
  }
  return LyingServer{std::move(*started)};
}

#define VOG_START_LYING_SERVER(var, ...)                                                   \
  auto var = startLyingServer(__VA_ARGS__);                                                \
  if (!var) {                                                                              \
    if (HasFailure()) return;                                                              \
    VOG_SKIP_FOR_MISSING_PEER("python3-asyncssh is not installed");                        \
  }

// Counts what a read delivers; stops it (code -99) past a limit, so that a
// read without end shows as that code rather than a hang.
class DeliveryCounter final : public DataTransferDelegate {
 public:
  bool dataTransferDidUploadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    return true;
  }
  bool dataTransferDidDownloadBytes(std::uint64_t count, std::optional<HTTPThrottle>&,
                                    std::optional<Error>& error) override {
    delivered += count;
    if (delivered <= 128u * 1024 * 1024) return true;
    error = Error("Test", -99, "read went on past the test's limit");
    return false;
  }
  void dataTransferDidFail() override {}
  std::uint64_t delivered = 0;
};

TEST(SFTPLyingServerTest, ReadsStopAtTheGivenSizeAndAtTheCeilingOfTheirKind) {
  VOG_START_LYING_SERVER(server, {});
  test::ScratchDir dir;
  const std::string top = dir.path().string();
  const std::string sha1 = "ab" + std::string(38, 'c');
  struct Row {
    std::string name;
    std::string file;  // below the scratch folder; "endless" serves zeros past the end, "huge" claims 1 TB
    std::string contents;
    std::string description;  // the error's, "" for only the code
  };
  const std::vector<Row> rows = {
      {"an object served past its size", "endless/obj", "123456789", ""},
      {"a salt served past its size", fmt::format("endless/{}/salt", kC1), "12345678", ""},
      {"a salt claiming a terabyte", fmt::format("huge/{}/salt", kC1), "12345678",
       fmt::format("size mismatch for {}/huge/{}/salt: the server gives 1099511627776 bytes, more than the 4096 "
                   "bytes such a file may have",
                   top, kC1)},
      {"a head claiming a terabyte", fmt::format("huge/{}/bucketdata/{}/refs/heads/master", kC1, kC1), sha1,
       "4096 bytes"},
      {"an object claiming a terabyte", fmt::format("huge/{}/objects/ab/{}", kC1, sha1.substr(2)), "o",
       "268435456 bytes"},
      {"a salt served without a size", fmt::format("endless/nosize/{}/salt", kC1), "12345678",
       fmt::format("size mismatch for {}/endless/nosize/{}/salt: the server gives no size and serves more than the "
                   "4096 bytes such a file may have",
                   top, kC1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path() / row.file;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << row.contents;
    const std::string base = top + "/" + row.file.substr(0, row.file.find('/'));
    SFTPRemoteFS remote(targetFor(server->endpoint(base), "pw"), base + "/temp");
    DeliveryCounter counter;
    auto read = remote.contentsOfFileAtPath(file.string(), &counter, nullptr);
    ASSERT_FALSE(read.has_value()) << read->size() << " bytes read";
    EXPECT_EQ(read.error().code(), SFTPServer::kSizeMismatch) << read.error().localizedDescription();
    EXPECT_LE(counter.delivered, row.contents.size());
    if (!row.description.empty()) {
      EXPECT_NE(read.error().localizedDescription().find(row.description), std::string::npos)
          << read.error().localizedDescription();
    }
  }

  // The salt as the storage layer reads it, through the destination's connection.
  Target target = targetFor(server->endpoint(top + "/endless"), "pw");
  auto connection = target.newConnection();
  VOG_ASSERT_OK(connection);
  auto salt = (*connection)->saltDataForComputerUUID(kC1, nullptr);
  ASSERT_FALSE(salt.has_value());
  EXPECT_EQ(salt.error().code(), SFTPServer::kSizeMismatch);
}

// Lowers the listing bounds for the scope (0: the default).
class ListingBounds {
 public:
  ListingBounds(std::uint64_t names, std::uint64_t bytes) { SFTPServer::setListingBoundsForTesting(names, bytes); }
  ~ListingBounds() { SFTPServer::setListingBoundsForTesting(0, 0); }
  ListingBounds(const ListingBounds&) = delete;
  ListingBounds& operator=(const ListingBounds&) = delete;
};

// A folder whose listing never ends (every read brings 200 more names, and
// every request is answered at once) fails past a bound, the same way
// whether it is listed on its own, walked, or is the temporary folder a job
// clears first; and the failure is not retried.
TEST(SFTPLyingServerTest, ListingsStopAtTheirBoundsInNamesBytesAndTime) {
  VOG_START_LYING_SERVER(server, {});
  test::ScratchDir dir;
  const std::string top = dir.path().string();
  const std::string endless = top + "/tree/neverending";
  fs::create_directories(endless);
  struct Row {
    std::string name;
    std::uint64_t names;  // 0: the default bound
    std::uint64_t bytes;
    double secondsPerClockReading;  // 0: the system clock
    std::string description;        // {} stands for the folder
  };
  const std::vector<Row> rows = {
      {"names", 10'000, 0, 0, "the server lists more than 10000 names in {}"},
      {"bytes", 0, 50'000, 0, "the names the server lists in {} take more than 50000 bytes"},
      {"time", 0, 0, 60, "the server takes more than 4 hours to list {}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ListingBounds bounds(row.names, row.bytes);
    SFTPRemoteFS remote(targetFor(server->endpoint(top), "pw"), endless);
    VOG_ASSERT_OK(remote.fileExistsAtPath(top, nullptr, nullptr));  // connects
    if (row.secondsPerClockReading > 0) {
      ThrottleEnvironment clock = ThrottleEnvironment::system();
      clock.now = [t = 0.0, step = row.secondsPerClockReading]() mutable { return t += step; };
      remote.sftpServer()->setThrottleEnvironmentForTesting(clock);
    }
    const std::string expected = fmt::format(fmt::runtime(row.description), endless);
    RetryDelegate listDelegate(true);
    auto listed = remote.contentsOfDirectoryAtPath(endless, &listDelegate);
    ASSERT_FALSE(listed.has_value()) << listed->size() << " names listed";
    EXPECT_EQ(listed.error().code(), SFTPServer::kListingBeyondBounds);
    EXPECT_EQ(listed.error().localizedDescription(), expected);
    EXPECT_FALSE(listed.error().isTransientError());
    EXPECT_EQ(listDelegate.asked, 1);

    TakingReceiver receiver;
    auto walked = remote.listObjectsAtPath(top + "/tree", receiver, nullptr);
    ASSERT_FALSE(walked.has_value()) << receiver.received << " objects listed";
    EXPECT_EQ(walked.error().localizedDescription(), expected);

    auto cleared = remote.cleanUpForComputer(kC1, nullptr);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().localizedDescription(), expected);
  }

  // One name longer than a name may be: a refusal that says so, on a
  // connection that goes on serving.
  const std::string longName = top + "/longname";
  fs::create_directories(longName);
  SFTPRemoteFS remote(targetFor(server->endpoint(top), "pw"), top + "/temp");
  auto listed = remote.contentsOfDirectoryAtPath(longName, nullptr);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code(), SFTPServer::kListingBeyondBounds);
  EXPECT_EQ(listed.error().localizedDescription(),
            fmt::format("the server lists a name in {} longer than the 32767 bytes a name may have", longName));
  ASSERT_NE(remote.sftpServer(), nullptr);
  EXPECT_FALSE(remote.sftpServer()->transportBroken());
  EXPECT_TRUE(remote.fileExistsAtPath(longName, nullptr, nullptr).value_or(false));
}

// A listing that never ends runs to its bound in names. What it holds on
// the way is its names packed (here 8 bytes and an offset each), not a
// string object each (32 bytes and more); the listing of the temporary
// folder at a job's start holds only the computer's own names. The heap is
// measured at every listing read, through the listing clock.
TEST(SFTPLyingServerTest, AListingThatRunsToItsBoundHoldsItsNamesPacked) {
  if (__sanitizer_get_current_allocated_bytes == nullptr) GTEST_SKIP() << "needs the sanitizers' allocator";
  VOG_START_LYING_SERVER(server, {});
  test::ScratchDir dir;
  const std::string top = dir.path().string();
  const std::string endless = top + "/neverending";
  fs::create_directories(endless);
  constexpr std::uint64_t kNames = 200'000;
  ListingBounds bounds(kNames, 0);
  struct Row {
    std::string name;
    std::function<Result<void>(SFTPRemoteFS&)> list;
    std::size_t heldBytesPerName;
  };
  const std::vector<Row> rows = {
      {"a listing",
       [&](SFTPRemoteFS& remote) -> Result<void> {
         VOG_TRYV(remote.contentsOfDirectoryAtPath(endless, nullptr));
         return {};
       },
       25},
      {"the temporary folder", [](SFTPRemoteFS& remote) { return remote.cleanUpForComputer(kC1, nullptr); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SFTPRemoteFS remote(targetFor(server->endpoint(top), "pw"), endless);
    VOG_ASSERT_OK(remote.fileExistsAtPath(top, nullptr, nullptr));  // connects
    const ListingHeapPeak peak(*remote.sftpServer());
    auto listed = row.list(remote);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().localizedDescription(),
              fmt::format("the server lists more than {} names in {}", kNames, endless));
    EXPECT_LT(peak.held(), row.heldBytesPerName * kNames);
  }
}

// A folder inside every folder: every walk stops at a depth no repository
// reaches, with an error that says so, instead of going down until the
// stack or the memory runs out.
TEST(SFTPLyingServerTest, WalksRefuseATreeDeeperThanAnyRepository) {
  VOG_START_LYING_SERVER(server, {});
  test::ScratchDir dir;
  const std::string top = dir.path().string();
  const std::string deep = top + "/deep";
  fs::create_directories(deep);
  SFTPRemoteFS remote(targetFor(server->endpoint(top), "pw"), top + "/temp");
  TakingReceiver receiver;
  const std::vector<std::pair<std::string, std::function<Result<void>()>>> walks = {
      {"objects", [&]() -> Result<void> { return remote.listObjectsAtPath(deep, receiver, nullptr); }},
      {"paths",
       [&]() -> Result<void> {
         VOG_TRYV(remote.pathsOfObjectsAtPath(deep, nullptr));
         return {};
       }},
      {"size",
       [&]() -> Result<void> {
         VOG_TRYV(remote.sizeOfItemAtPath(deep, nullptr));
         return {};
       }},
      {"removal", [&]() -> Result<void> { return remote.removeItemAtPath(deep, nullptr); }},
  };
  const std::string tooDeep = deep + [] {
    std::string below;
    for (std::size_t level = 1; level < SFTPServer::kMaximumWalkDepth + 1; ++level) below += "/deep";
    return below;
  }();
  for (const auto& [name, walk] : walks) {
    SCOPED_TRACE(name);
    auto walked = walk();
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().code(), SFTPServer::kListingBeyondBounds) << walked.error().localizedDescription();
    EXPECT_EQ(walked.error().localizedDescription(),
              fmt::format("the server lists folders more than 32 levels deep below {}, deeper than any repository: {}",
                          deep, tooDeep));
    EXPECT_FALSE(walked.error().isTransientError());
  }
  EXPECT_TRUE(remote.fileExistsAtPath(deep, nullptr, nullptr).value_or(false));
}

// The server dies the moment the new file is to be renamed over the old one:
// the next run (against the server started again) still finds a whole file,
// also when the cut run had to rename aside and the next one is offered the
// atomic rename.
TEST(SFTPLyingServerTest, AReplaceInterruptedBetweenItsStepsLosesNothing) {
  struct Mode {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> laterOptions;
  };
  for (const Mode& mode :
       {Mode{"atomic rename", {}, {}}, Mode{"rename aside", {"--no-posix-rename"}, {"--no-posix-rename"}},
        Mode{"rename aside, then atomic rename", {"--no-posix-rename"}, {}}}) {
    SCOPED_TRACE(mode.name);
    test::ScratchDir dir;
    const std::string top = dir.path().string();
    const std::string flag = top + "/die";
    std::vector<std::string> options = mode.options;
    options.insert(options.end(), {"--die-flag", flag});
    const std::string head = fmt::format("{}/{}/bucketdata/{}/refs/heads/master", top, kC1, kC1);
    {
      VOG_START_LYING_SERVER(first, options);
      SFTPRemoteFS remote(targetFor(first->endpoint(top), "pw"), top + "/temp");
      VOG_ASSERT_OK(remote.writeData(bytesFromString("old head"), head, nullptr, nullptr));
      test::writeFile(flag, "");
      auto cut = remote.writeData(bytesFromString("new head"), head, nullptr, nullptr);
      ASSERT_FALSE(cut.has_value());
      if (mode.options.empty()) {
        EXPECT_TRUE(cut.error().localizedDescription().starts_with("sftp posix-rename("))
            << cut.error().localizedDescription();
        EXPECT_TRUE(cut.error().isTransientError());
      }
      // The output arrives on a reader thread, possibly after the client saw the cut.
      EXPECT_FALSE((*first).peer->outputLinesWithPrefix("DYING", 1).empty()) << (*first).peer->output();
    }
    fs::remove(flag);
    VOG_START_LYING_SERVER(second, mode.laterOptions);
    SFTPRemoteFS remote(targetFor(second->endpoint(top), "pw"), top + "/temp");
    std::uint64_t size = 0;
    auto exists = remote.fileExistsAtPath(head, &size, nullptr);
    ASSERT_TRUE(exists.has_value()) << exists.error().localizedDescription();
    EXPECT_TRUE(*exists);
    auto read = remote.contentsOfFileAtPath(head, nullptr, nullptr);
    ASSERT_TRUE(read.has_value()) << read.error().localizedDescription();
    EXPECT_EQ(stringFromBytes(*read), "old head");
    EXPECT_EQ(remote.contentsOfDirectoryAtPath(fs::path(head).parent_path().string(), nullptr)
                  .value_or(std::vector<std::string>{}),
              std::vector<std::string>{"master"});

    // Later replaces work as ever, and a removed head stays removed.
    VOG_ASSERT_OK(remote.writeData(bytesFromString("newer head"), head, nullptr, nullptr));
    EXPECT_EQ(stringFromBytes(remote.contentsOfFileAtPath(head, nullptr, nullptr).value_or(Bytes{})), "newer head");
    std::ofstream(head + ".replaced") << "stale";  // as a replace cut after its last rename leaves it
    VOG_ASSERT_OK(remote.removeItemAtPath(head, nullptr));
    EXPECT_FALSE(remote.fileExistsAtPath(head, nullptr, nullptr).value_or(true));
    EXPECT_TRUE(fs::is_empty(fs::path(head).parent_path()));
  }
}

// A create cut at any of its steps (the server dies as the write, the link
// or the rename arrives), or sent to a server that ignores the exclusive
// open, never leaves an empty, short or replaced file at the path, and a
// later create works.
TEST(SFTPLyingServerTest, ACreateCutAtAnyStepOrNotExclusiveNeverLeavesADamagedOrReplacedFile) {
  struct Mode {
    std::string name;
    std::vector<std::string> options;  // of both servers
    std::optional<std::string> dieAt;  // of the first
    bool saltThere;
  };
  const std::vector<Mode> modes = {
      {"dies at the write", {}, "write", false},
      {"dies at the link", {}, "link", false},
      {"dies at the rename, no link offered", {"--no-hardlink"}, "rename", false},
      {"ignores the exclusive open, a salt there", {"--ignore-excl"}, std::nullopt, true},
      {"ignores the exclusive open, no link offered, a salt there",
       {"--ignore-excl", "--no-hardlink"},
       std::nullopt,
       true},
      {"ignores the exclusive open and dies at the write, a salt there", {"--ignore-excl"}, "write", true},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    test::ScratchDir dir;
    const std::string top = dir.path().string();
    const std::string flag = top + "/die";
    const std::string salt = fmt::format("{}/{}/salt", top, kC1);
    if (mode.saltThere) test::writeFile(salt, "12345678");
    {
      std::vector<std::string> options = mode.options;
      if (mode.dieAt) options.insert(options.end(), {"--die-flag", flag, "--die-at", *mode.dieAt});
      VOG_START_LYING_SERVER(first, options);
      SFTPRemoteFS remote(targetFor(first->endpoint(top), "pw"), top + "/temp");
      VOG_ASSERT_OK(remote.createDirectoryAtPath(top + "/temp", true, nullptr));
      if (mode.dieAt) test::writeFile(flag, "");
      auto created = remote.createData(bytesFromString("87654321"), salt, nullptr);
      ASSERT_FALSE(created.has_value());
      if (mode.dieAt) {
        EXPECT_FALSE((*first).peer->outputLinesWithPrefix("DYING", 1).empty()) << (*first).peer->output();
        // The step named is the one that was sent.
        if (*mode.dieAt == "link") {
          EXPECT_TRUE(created.error().description().starts_with("sftp hardlink(")) << created.error().description();
        }
      } else {
        EXPECT_EQ(created.error().code(), ErrorCode::AlreadyExists) << created.error().localizedDescription();
      }
    }
    fs::remove(flag);
    if (mode.saltThere) {
      EXPECT_EQ(test::readText(salt), "12345678");
      continue;
    }
    EXPECT_FALSE(fs::exists(salt));
    VOG_START_LYING_SERVER(second, mode.options);
    SFTPRemoteFS remote(targetFor(second->endpoint(top), "pw"), top + "/temp");
    auto created = remote.createData(bytesFromString("87654321"), salt, nullptr);
    ASSERT_TRUE(created.has_value()) << created.error().localizedDescription();
    EXPECT_EQ(stringFromBytes(remote.contentsOfFileAtPath(salt, nullptr, nullptr).value_or(Bytes{})), "87654321");
  }
}

// A server that stores less than it took (answering every write as done):
// the size it gives the temporary shows it before the rename, so nothing
// damaged reaches the path. A plain write is made again and then fails as
// damaged, the old file left whole; a create fails at once; neither leaves
// its temporary. Once the server stores what it takes, both succeed.
TEST(SFTPLyingServerTest, AServerThatStoresLessThanItTookIsCaughtBeforeTheRename) {
  test::ScratchDir dir;
  const std::string top = dir.path().string();
  const std::string flag = top + "/short";
  const std::string object = fmt::format("{}/{}/objects/0123456789abcdef0123456789abcdef01234567", top, kC1);
  const std::string salt = fmt::format("{}/{}/salt", top, kC1);
  VOG_START_LYING_SERVER(server, {"--short-writes", flag});
  RetryEngine::setSleeperForTesting([](double) {});
  struct RestoreSleeper {
    ~RestoreSleeper() { RetryEngine::setSleeperForTesting(nullptr); }
  } restoreSleeper;
  SFTPRemoteFS remote(targetFor(server->endpoint(top), "pw"), top + "/temp");
  VOG_ASSERT_OK(remote.createDirectoryAtPath(top + "/temp", true, nullptr));
  const Bytes old = bytesFromString("the old object, whole");
  VOG_ASSERT_OK(remote.writeData(old, object, nullptr, nullptr));
  const Bytes data = test::noiseBytes(100'000, 5, 0);
  test::writeFile(flag, "");
  RetryDelegate retry(true);
  auto written = remote.writeData(data, object, nullptr, &retry);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code(), ErrorCode::DamagedWrite) << written.error().localizedDescription();
  EXPECT_NE(written.error().description().find(fmt::format("arrived damaged: the destination holds 99999 bytes of it, "
                                                           "not the 100000 bytes sent")),
            std::string::npos)
      << written.error().description();
  EXPECT_EQ(test::readBytes(object), old);
  auto created = remote.createData(bytesFromString("87654321"), salt, &retry);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().code(), ErrorCode::DamagedWrite) << created.error().localizedDescription();
  EXPECT_FALSE(fs::exists(salt));
  EXPECT_TRUE(fs::is_empty(top + "/temp"));

  fs::remove(flag);
  VOG_ASSERT_OK(remote.writeData(data, object, nullptr, &retry));
  EXPECT_EQ(test::readBytes(object), data);
  VOG_ASSERT_OK(remote.createData(bytesFromString("87654321"), salt, &retry));
  EXPECT_EQ(test::readText(salt), "87654321");
  EXPECT_TRUE(fs::is_empty(top + "/temp"));
}

// A create retried after its link went through (the connection cut before
// the answer) never writes through the first attempt's temporary, which is
// now a second name of the file: the retry is cut at its write, and the
// file keeps its bytes.
TEST(SFTPLyingServerTest, ACreateRetriedAfterItsLinkNeverWritesThroughTheLinkedTemporary) {
  test::ScratchDir dir;
  const std::string top = dir.path().string();
  const std::string flag = top + "/die";
  const std::string salt = fmt::format("{}/{}/salt", top, kC1);
  VOG_START_LYING_SERVER(server, {"--die-flag", flag, "--die-at", "link-then-write"});
  SFTPRemoteFS remote(targetFor(server->endpoint(top), "pw"), top + "/temp");
  VOG_ASSERT_OK(remote.createDirectoryAtPath(top + "/temp", true, nullptr));
  test::writeFile(flag, "");
  RetryDelegate retry(true);
  auto created = remote.createData(bytesFromString("87654321"), salt, &retry);
  EXPECT_FALSE(server->peer->outputLinesWithPrefix("CUTTING", 1).empty()) << server->peer->output();
  EXPECT_FALSE(server->peer->outputLinesWithPrefix("DYING", 1).empty()) << server->peer->output();
  EXPECT_FALSE(created.has_value());
  EXPECT_EQ(test::readText(salt), "87654321");
}

// ---- over a real sshd with a hostile SFTP subsystem ----

std::unique_ptr<test::SSHTestServer> startHostileSubsystem(std::vector<std::string> options, std::string* reason) {
  if (test::runCommand("/usr/bin/python3 -c 'import asyncssh' 2>/dev/null && echo ok") != "ok\n") {
    *reason = "python3-asyncssh is not installed";
    return nullptr;
  }
  test::SSHTestServer::Options server;
  server.sftpSubsystemModule = "sftp_lying_server";
  server.sftpSubsystemArgs = {"--stdio"};
  server.sftpSubsystemArgs.insert(server.sftpSubsystemArgs.end(), options.begin(), options.end());
  return test::SSHTestServer::start(server, reason);
}

#define VOG_START_HOSTILE_SUBSYSTEM(var, ...)                   \
  std::string var##Reason;                                      \
  auto var = startHostileSubsystem({__VA_ARGS__}, &var##Reason); \
  if (!var) VOG_SKIP_FOR_MISSING_PEER(var##Reason)

// Lowers the walk bounds for the scope (0: the default).
class WalkBounds {
 public:
  WalkBounds(std::uint64_t names, std::uint64_t folders) { SFTPServer::setWalkBoundsForTesting(names, folders); }
  ~WalkBounds() { SFTPServer::setWalkBoundsForTesting(0, 0); }
  WalkBounds(const WalkBounds&) = delete;
  WalkBounds& operator=(const WalkBounds&) = delete;
};

// A walk runs to its budget of names (lowered here to 200,000): one that
// hands objects on one by one holds none of them, and one that collects
// paths stops at the bytes its paths take (lowered to 1 MiB), instead of
// holding every path the budget allows (24.5 million paths once took 3 GB).
TEST(SFTPLyingServerTest, AWalkToItsBudgetHoldsNoMoreThanItsBoundOfPaths) {
  if (__sanitizer_get_current_allocated_bytes == nullptr) GTEST_SKIP() << "needs the sanitizers' allocator";
  VOG_START_LYING_SERVER(server, {});
  test::ScratchDir dir;
  const std::string top = dir.path().string();
  const std::string endless = top + "/neverending";
  fs::create_directories(endless);
  constexpr std::uint64_t kNames = 200'000;
  constexpr std::uint64_t kPathBytes = 1 << 20;
  WalkBounds bounds(kNames, 0);
  SFTPServer::setWalkPathBytesForTesting(kPathBytes);
  struct PathBytes {
    ~PathBytes() { SFTPServer::setWalkPathBytesForTesting(0); }
  } restore;
  TakingReceiver receiver;
  struct Row {
    std::string name;
    std::function<Result<void>(SFTPRemoteFS&)> walk;
    std::string description;
    std::size_t heldBytes;
  };
  const std::vector<Row> rows = {
      {"objects", [&](SFTPRemoteFS& remote) { return remote.listObjectsAtPath(endless, receiver, nullptr); },
       fmt::format("the server lists more than {} names below {}, more than any repository holds", kNames, endless),
       1 << 20},
      {"paths",
       [&](SFTPRemoteFS& remote) -> Result<void> {
         VOG_TRYV(remote.pathsOfObjectsAtPath(endless, nullptr));
         return {};
       },
       fmt::format("the paths the server lists below {} take more than {} bytes, more than any repository's", endless,
                   kPathBytes),
       4 * kPathBytes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SFTPRemoteFS remote(targetFor(server->endpoint(top), "pw"), top + "/temp");
    VOG_ASSERT_OK(remote.fileExistsAtPath(top, nullptr, nullptr));  // connects
    const ListingHeapPeak peak(*remote.sftpServer());
    auto walked = row.walk(remote);
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().code(), SFTPServer::kListingBeyondBounds);
    EXPECT_EQ(walked.error().localizedDescription(), row.description);
    EXPECT_LT(peak.held(), row.heldBytes);
  }
  EXPECT_EQ(receiver.received, kNames);
}

// A computer's objects folder that lists SHA-1 names without end, walked to
// its budget (lowered to 200,000 names) while the object set is loaded from
// it: every record goes straight into the set's compact form, and no map of
// whole records is held beside it on the way.
TEST(SFTPLyingServerTest, AnObjectListingIsHeldOnlyInTheObjectSetsCompactForm) {
  if (__sanitizer_get_current_allocated_bytes == nullptr) GTEST_SKIP() << "needs the sanitizers' allocator";
  VOG_START_LYING_SERVER(server, {});
  test::ScratchDir dir;
  test::ScratchLibrary library;
  constexpr const char* kComputer = "0B1EC75E-0000-4000-8000-000000000001";
  const std::string endpointPath = dir.path().string() + "/endlessobjects";
  const std::string objects = fmt::format("{}/{}/objects", endpointPath, kComputer);
  fs::create_directories(objects);
  constexpr std::uint64_t kNames = 200'000;
  WalkBounds bounds(kNames, 0);
  const Target target = targetFor(server->endpoint(endpointPath), "pw");
  std::optional<ListingHeapPeak> peak;
  Target::setConnectionMakerForTesting([&](const Target& t) -> Result<std::unique_ptr<TargetConnection>> {
    auto connection = std::make_unique<SFTPTargetConnection>(t);
    VOG_TRYV(connection->sftpRemoteFS().fileExistsAtPath(objects, nullptr, nullptr));  // connects
    peak.emplace(*connection->sftpRemoteFS().sftpServer());
    return std::unique_ptr<TargetConnection>(std::move(connection));
  });
  struct Restore {
    ~Restore() { Target::setConnectionMakerForTesting({}); }
  } restore;
  auto loaded = TargetObjectSet::create(target, StorageType::S3, kComputer, true, nullptr);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(
      loaded.error().localizedDescription(),
      fmt::format("the server lists more than {} names below {}, more than any repository holds", kNames, objects));
  // The compact form takes some 75 bytes an object here; the map of whole
  // records that the listing once went through took over 350.
  ASSERT_TRUE(peak.has_value());
  EXPECT_LT(peak->held(), 120 * kNames);
}

// Every folder lists two subfolders, 24 levels deep: within the depth bound,
// and yet 2^24 folders. Each walk ends at its folder budget, not after
// hours of listings.
TEST(SFTPHostileSubsystemTest, AFanOutTreeEndsEveryWalkAtItsFolderBudget) {
  VOG_START_HOSTILE_SUBSYSTEM(ssh);
  const std::string fanout = ssh->dataDir().string() + "/fanout";
  fs::create_directories(fanout);
  WalkBounds bounds(0, 100);
  SFTPRemoteFS remote(targetFor(ssh->endpoint(), ssh->userKeyPath().string()), ssh->dataDir().string() + "/temp");
  TakingReceiver receiver;
  for (const auto& [name, walk] : walksOf(remote, fanout, receiver)) {
    SCOPED_TRACE(name);
    auto walked = walk();
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().code(), SFTPServer::kListingBeyondBounds);
    EXPECT_EQ(walked.error().localizedDescription(),
              fmt::format("the server lists more than 100 folders below {}, more than any repository has", fanout));
    EXPECT_FALSE(walked.error().isTransientError());
  }
}

// A server that answers every listing read with one name: 256 object
// folders of 20 names each, every read taking 29 seconds by the listing
// clock. No single listing reaches its own four hours, but the walk ends at
// its budget: in names where they are lowered, else after twelve hours of
// reads, however many folders are left.
TEST(SFTPHostileSubsystemTest, AWalkOverATricklingServerEndsWithinItsBudget) {
  VOG_START_HOSTILE_SUBSYSTEM(ssh, "--trickle");
  const std::string objects = ssh->dataDir().string() + "/objects";
  for (int folder = 0; folder < 256; ++folder) {
    const fs::path dir = fmt::format("{}/{:02x}", objects, folder);
    fs::create_directories(dir);
    for (int file = 0; file < 20; ++file) std::ofstream(dir / fmt::format("{:038x}", file)) << "o";
  }
  constexpr double kSecondsPerRead = 29;
  struct Row {
    std::string name;
    std::uint64_t walkNames;  // 0: the default bound
    bool slowClock;
    std::string description;  // {} stands for the folder walked
  };
  const std::vector<Row> rows = {
      {"names", 500, false, "the server lists more than 500 names below {}, more than any repository holds"},
      {"time", 0, true, "the server takes more than 12 hours to list the folders below {}"},
  };
  for (const Row& row : rows) {
    WalkBounds bounds(row.walkNames, 0);
    SFTPRemoteFS remote(targetFor(ssh->endpoint(), ssh->userKeyPath().string()), ssh->dataDir().string() + "/temp");
    VOG_ASSERT_OK(remote.fileExistsAtPath(objects, nullptr, nullptr));  // connects
    // Every reading of the clock moves it on; a listing read takes two.
    auto readings = std::make_shared<std::uint64_t>(0);
    if (row.slowClock) {
      ThrottleEnvironment clock = ThrottleEnvironment::system();
      clock.now = [readings] { return static_cast<double>(++*readings) * kSecondsPerRead; };
      remote.sftpServer()->setThrottleEnvironmentForTesting(clock);
    }
    TakingReceiver receiver;
    auto walks = walksOf(remote, objects, receiver);
    for (const auto& [name, walk] : {walks[0], walks[2]}) {  // objects and sizes
      SCOPED_TRACE(row.name + ", " + name);
      *readings = 0;
      auto walked = walk();
      ASSERT_FALSE(walked.has_value()) << receiver.received << " objects listed";
      EXPECT_EQ(walked.error().code(), SFTPServer::kListingBeyondBounds);
      EXPECT_EQ(walked.error().localizedDescription(), fmt::format(fmt::runtime(row.description), objects));
      EXPECT_FALSE(walked.error().isTransientError());
      if (row.slowClock) {
        EXPECT_LE(static_cast<double>(*readings) / 2 * kSecondsPerRead,
                  SFTPServer::kMaximumWalkSeconds + kSecondsPerRead);
      }
    }
  }
}

// Sizes no file of a repository has (2^64-1 wraps a sum, 2^63 turns
// negative as a signed size) are refused wherever the server gives them,
// naming the file; and a server that answers a read with fewer bytes than
// asked, before the end of the file, is told as that, not as "OK".
TEST(SFTPHostileSubsystemTest, SizesAndReadsTheServerLiesAboutAreRefusedSayingWhatHappened) {
  VOG_START_HOSTILE_SUBSYSTEM(ssh);
  const std::string top = ssh->dataDir().string();
  SFTPRemoteFS remote(targetFor(ssh->endpoint(), ssh->userKeyPath().string()), top + "/temp");
  struct Row {
    std::string name;
    std::string file;
    std::string claimed;
  };
  for (const Row& row :
       {Row{"2^64-1", "wrap/wrapsize", "18446744073709551615"}, Row{"2^63", "sign/signsize", "9223372036854775808"}}) {
    const std::string file = top + "/" + row.file;
    const std::string folder = fs::path(file).parent_path().string();
    fs::create_directories(folder);
    std::ofstream(file) << "x";
    const std::string expected = fmt::format(
        "size mismatch for {}: the server gives {} bytes, more than the 268435456 bytes such a file may have", file,
        row.claimed);
    TakingReceiver receiver;
    std::uint64_t size = 0;
    const std::vector<std::pair<std::string, std::function<Result<void>()>>> asks = {
        {"objects walk", [&]() { return remote.listObjectsAtPath(folder, receiver, nullptr); }},
        {"object", [&]() { return remote.listObjectsAtPath(file, receiver, nullptr); }},
        {"size walk",
         [&]() -> Result<void> {
           VOG_TRYV(remote.sizeOfItemAtPath(folder, nullptr));
           return {};
         }},
        {"size of the file",
         [&]() -> Result<void> {
           VOG_TRYV(remote.sizeOfItemAtPath(file, nullptr));
           return {};
         }},
        {"existence with the size",
         [&]() -> Result<void> {
           VOG_TRYV(remote.fileExistsAtPath(file, &size, nullptr));
           return {};
         }},
    };
    for (const auto& [name, ask] : asks) {
      SCOPED_TRACE(row.name + ", " + name);
      auto asked = ask();
      ASSERT_FALSE(asked.has_value()) << size;
      EXPECT_EQ(asked.error().code(), SFTPServer::kSizeMismatch);
      EXPECT_EQ(asked.error().localizedDescription(), expected);
    }
    EXPECT_EQ(receiver.received, 0u);
  }

  const std::string shortRead = top + "/shortread/obj";
  fs::create_directories(fs::path(shortRead).parent_path());
  std::ofstream(shortRead) << std::string(200'000, 'r');
  auto read = remote.contentsOfFileAtPath(shortRead, nullptr, nullptr);
  ASSERT_FALSE(read.has_value()) << read->size() << " bytes read";
  EXPECT_EQ(read.error().localizedDescription(),
            fmt::format("sftp read({}) error: the server answered a read with fewer bytes than asked before the end "
                        "of the file",
                        shortRead));
  EXPECT_FALSE(read.error().isTransientError());
}

// The server's side of the atomic rename ends the moment the rename
// arrives: the error names the request and says that the server went away,
// and the old file is still whole.
TEST(SFTPHostileSubsystemTest, AServerThatLeavesDuringTheAtomicRenameSaysSo) {
  test::ScratchDir flagDir;
  const std::string flag = (flagDir.path() / "die").string();
  VOG_START_HOSTILE_SUBSYSTEM(ssh, "--die-flag", flag);
  const std::string top = ssh->dataDir().string();
  const std::string head = fmt::format("{}/{}/bucketdata/{}/refs/heads/master", top, kC1, kC1);
  {
    SFTPRemoteFS remote(targetFor(ssh->endpoint(), ssh->userKeyPath().string()), top + "/temp");
    VOG_ASSERT_OK(remote.writeData(bytesFromString("old head"), head, nullptr, nullptr));
    ASSERT_TRUE(remote.sftpServer()->offersAtomicReplace().value_or(false));
    test::writeFile(flag, "");
    auto cut = remote.writeData(bytesFromString("new head"), head, nullptr, nullptr);
    ASSERT_FALSE(cut.has_value());
    const std::string text = cut.error().localizedDescription();
    EXPECT_TRUE(text.starts_with(fmt::format("sftp posix-rename({}/temp/", top)) &&
                text.ends_with(fmt::format(", {}) error: the server closed the channel before it answered", head)))
        << text;
    EXPECT_TRUE(cut.error().isTransientError());
  }
  fs::remove(flag);
  SFTPRemoteFS remote(targetFor(ssh->endpoint(), ssh->userKeyPath().string()), top + "/temp");
  EXPECT_EQ(stringFromBytes(remote.contentsOfFileAtPath(head, nullptr, nullptr).value_or(Bytes{})), "old head");
}

}  // namespace
}  // namespace vog
