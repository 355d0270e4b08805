// SFTPServer against real servers on loopback: OpenSSH's sshd for key logins,
// host-key pinning and the file operations, and an asyncssh server (Debian's
// python3) for the password and keyboard-interactive logins.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/sftp/SFTPServer.h"
#include "groundwork/shared/UserLibrary.h"
#include "support/PeerProcess.h"
#include "support/RefusingPort.h"
#include "support/ResultAssertions.h"
#include "support/SSHTestServer.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// Pins go into the user library folder: a scratch one for the program.
class UserLibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::ScratchDir>();
    setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<test::ScratchDir> dir_;
};
[[maybe_unused]] auto* const gUserLibrary = ::testing::AddGlobalTestEnvironment(new UserLibraryEnvironment);

EndpointURL url(const std::string& text) { return *EndpointURL::createWithString(text); }

class SFTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    ssh = test::SSHTestServer::start(&reason);
    if (!ssh) VOG_SKIP_FOR_MISSING_PEER(reason);
  }
  Result<std::unique_ptr<SFTPServer>> connectByKey(bool update = false) {
    return SFTPServer::create(url(ssh->endpoint()), std::nullopt, ssh->userKeyPath().string(), std::nullopt, update);
  }
  fs::path pinFile() const {
    return fs::path(UserLibrary::vogUserLibraryPath()) / "fingerprints" / fmt::format("[127.0.0.1]:{}", ssh->port());
  }
  std::unique_ptr<test::SSHTestServer> ssh;
};

TEST_F(SFTPServerTest, FirstConnectionPinsTheKeyAndLaterOnesCompare) {
  fs::remove(pinFile());
  auto first = connectByKey();
  ASSERT_TRUE(first.has_value()) << first.error().localizedDescription();
  // The pin is the key's SHA-256 fingerprint exactly as OpenSSH prints it.
  EXPECT_EQ(test::readText(pinFile()), ssh->hostKeyFingerprint());
  EXPECT_EQ((*first)->fingerprintPath(), pinFile().string());
  auto second = connectByKey();
  ASSERT_TRUE(second.has_value()) << second.error().localizedDescription();
}

TEST_F(SFTPServerTest, ChangedHostKeyIsRefusedUntilTheUserAcceptsIt) {
  VOG_ASSERT_OK(connectByKey());
  const std::string oldPin = test::readText(pinFile());
  ASSERT_TRUE(ssh->replaceHostKey());

  auto refused = connectByKey();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().isErrorWithDomain("SFTPServerErrorDomain", -30));
  // Enough for the user to check the new key: where, which key is offered,
  // which one was pinned and where the pin is kept.
  EXPECT_EQ(refused.error().localizedDescription(),
            fmt::format("host fingerprint for 127.0.0.1 has changed: 127.0.0.1:{} now offers the key {}, but the key "
                        "pinned in {} is {}. If the server's key was changed on purpose, remove that file to accept "
                        "the new key.",
                        ssh->port(), ssh->hostKeyFingerprint(), pinFile().string(), oldPin));
  EXPECT_FALSE(refused.error().isTransientError());
  EXPECT_EQ(test::readText(pinFile()), oldPin);

  auto accepted = connectByKey(true);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().localizedDescription();
  EXPECT_EQ(test::readText(pinFile()), ssh->hostKeyFingerprint());
  EXPECT_NE(test::readText(pinFile()), oldPin);
  VOG_EXPECT_OK(connectByKey());
}

// A pin file that is there but cannot be read or parsed never leads to a new
// pin: the connection is refused as for a changed key, at once also when a
// named pipe is in the pin's place.
TEST_F(SFTPServerTest, UnreadableOrGarbledPinFailsClosed) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Row> rows = {
      {"old 20-byte form",
       [](const fs::path& p) { std::ofstream(p) << std::string("\x9f\x00\xff\x10 abcdefghijklmno", 20); }},
      {"empty", [](const fs::path& p) { std::ofstream{p}; }},
      {"wrong digest length", [](const fs::path& p) { std::ofstream(p) << "SHA256:abcdef"; }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a Unix socket", [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFSOCK | 0600, 0), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(pinFile());
    fs::create_directories(pinFile().parent_path());
    row.make(pinFile());
    const fs::file_type kind = fs::symlink_status(pinFile()).type();
    auto refused = connectByKey();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), -30) << refused.error().localizedDescription();
    EXPECT_TRUE(refused.error().localizedDescription().starts_with(fmt::format(
        "host fingerprint for 127.0.0.1 has changed: 127.0.0.1:{} now offers the key {}, but the pin in {} cannot be "
        "read.",
        ssh->port(), ssh->hostKeyFingerprint(), pinFile().string())))
        << refused.error().localizedDescription();
    EXPECT_EQ(fs::symlink_status(pinFile()).type(), kind) << "the pin was replaced";
    if (kind == fs::file_type::regular) {
      EXPECT_NE(test::readText(pinFile()), ssh->hostKeyFingerprint());
    }
  }
  // The update path is how the user accepts the key again.
  fs::remove_all(pinFile());
  std::ofstream(pinFile()) << "garbage";
  VOG_ASSERT_OK(connectByKey(true));
  EXPECT_EQ(test::readText(pinFile()), ssh->hostKeyFingerprint());
}

TEST_F(SFTPServerTest, PinsAreKeptPerHostAndPort) {
  std::string reason;
  auto other = test::SSHTestServer::start(&reason);
  ASSERT_TRUE(other) << reason;
  VOG_ASSERT_OK(connectByKey());
  auto second = SFTPServer::create(url(other->endpoint()), std::nullopt, other->userKeyPath().string(), std::nullopt,
                                   false);
  ASSERT_TRUE(second.has_value()) << second.error().localizedDescription();
  const fs::path store = pinFile().parent_path();
  EXPECT_EQ(test::readText(pinFile()), ssh->hostKeyFingerprint());
  EXPECT_EQ(test::readText(store / fmt::format("[127.0.0.1]:{}", other->port())), other->hostKeyFingerprint());

  // OpenSSH's naming: the bare host for port 22; names that would leave the store are refused.
  EXPECT_EQ(SFTPServer::fingerprintPathForHost("nas.local", 22).value_or(""), (store / "nas.local").string());
  EXPECT_EQ(SFTPServer::fingerprintPathForHost("nas.local", 2222).value_or(""), (store / "[nas.local]:2222").string());
  for (std::string_view bad : {"..", ".", "a/b", ""}) EXPECT_FALSE(SFTPServer::fingerprintPathForHost(bad, 22)) << bad;
}

TEST_F(SFTPServerTest, KeyFileLogins) {
  std::string reason;
  auto encrypted = test::SSHTestServer::start({.userKeyPassphrase = "open sesame"}, &reason);
  ASSERT_TRUE(encrypted) << reason;
  const std::string key = encrypted->userKeyPath().string();
  auto good = SFTPServer::create(url(encrypted->endpoint()), std::nullopt, key, "open sesame", false);
  ASSERT_TRUE(good.has_value()) << good.error().localizedDescription();

  for (std::optional<std::string> passphrase : {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
    auto bad = SFTPServer::create(url(encrypted->endpoint()), std::nullopt, key, passphrase, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().domain(), "SFTPServerErrorDomain");
    EXPECT_TRUE(bad.error().localizedDescription().starts_with("SFTP: ")) << bad.error().localizedDescription();
    EXPECT_TRUE(bad.error().userInfoInt("libssh2SessionError").has_value());
    EXPECT_FALSE(bad.error().isTransientError());
  }

  // No credential at all: refused only after the server was reached and pinned.
  fs::remove(pinFile());
  auto none = SFTPServer::create(url(ssh->endpoint()), "", "", std::nullopt, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().isErrorWithDomain("SFTPServerErrorDomain", -1));
  EXPECT_EQ(none.error().localizedDescription(), "SFTP: no password or private key path given");
  EXPECT_TRUE(fs::exists(pinFile()));
}

TEST_F(SFTPServerTest, ConnectionRefusedIsATransientUnixError) {
  const test::RefusingPort dead;
  const int port = dead.port();
  auto refused = SFTPServer::create(url(fmt::format("sftp://me@127.0.0.1:{}/x", port)), "pw", std::nullopt,
                                    std::nullopt, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().isErrorWithDomain("UnixErrorDomain", ECONNREFUSED));
  EXPECT_EQ(refused.error().localizedDescription(),
            fmt::format("Failed to connect to 127.0.0.1 at port {}: {}", port, std::strerror(ECONNREFUSED)));
  EXPECT_TRUE(refused.error().isTransientError());
}

// ---- password logins, against asyncssh ----

TEST(SFTPServerPasswordTest, PasswordLoginsTryTheOfferedMethodsInOrder) {
  if (test::runCommand("/usr/bin/python3 -c 'import asyncssh' 2>/dev/null && echo ok") != "ok\n")
    VOG_SKIP_FOR_MISSING_PEER("python3-asyncssh is not installed");
  struct Row {
    std::string mode;
    std::string password;
    std::vector<std::string> attempts;  // the server's AUTH lines, in order
    bool succeeds;
  };
  const std::vector<Row> rows = {
      {"both", "s3cret pw", {"keyboard-interactive ok"}, true},
      {"password", "s3cret pw", {"password ok"}, true},
      // Two prompts get no answers: that method fails and the password method follows.
      {"two-prompts", "s3cret pw", {"keyboard-interactive fail", "password ok"}, true},
      {"both", "wrong", {"keyboard-interactive fail", "password fail"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode + " " + row.password);
    test::PeerOptions options;
    options.argv = {"/usr/bin/python3", (test::supportDir() / "sftp_password_server.py").string(), "--user", "backup",
                    "--password", "s3cret pw", "--mode", row.mode};
    auto peer = test::PeerProcess::startWithReadyLine(options);
    ASSERT_TRUE(peer.has_value()) << peer.error().localizedDescription();
    auto server = SFTPServer::create(url(fmt::format("sftp://backup@127.0.0.1:{}/", (*peer)->port())), row.password,
                                     std::nullopt, std::nullopt, false);
    EXPECT_EQ(server.has_value(), row.succeeds);
    if (server) {
      auto listed = (*server)->contentsOfDirectoryAtPath("/");
      VOG_EXPECT_OK(listed);
    } else {
      EXPECT_TRUE(server.error().localizedDescription().starts_with("SFTP: "));
      EXPECT_FALSE(server.error().isTransientError());
    }
    // The server's lines reach us through a pipe: give them a moment.
    std::vector<std::string> attempts;
    std::string output;
    for (int i = 0; i < 40 && attempts.size() < row.attempts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      attempts.clear();
      output = (*peer)->output();
      std::regex line(R"(AUTH ([a-z-]+ (ok|fail)))");
      for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        attempts.push_back((*it)[1]);
    }
    EXPECT_EQ(attempts, row.attempts) << output;
  }
}

// ---- file operations, over sshd ----

class SFTPFileOperationsTest : public SFTPServerTest {
 protected:
  void SetUp() override {
    SFTPServerTest::SetUp();
    if (!ssh) return;
    auto made = connectByKey(true);
    ASSERT_TRUE(made.has_value()) << made.error().localizedDescription();
    server = std::move(*made);
    root = ssh->dataDir().string();
  }
  std::unique_ptr<SFTPServer> server;
  std::string root;
};

TEST_F(SFTPFileOperationsTest, FoldersAreMadeWhereNeededAndErrorsNameTheRequest) {
  // A write into folders that do not exist makes them.
  VOG_ASSERT_OK(server->writeData(bytesFromString("x"), root + "/a/b/c/file", nullptr));
  EXPECT_TRUE(fs::is_regular_file(root + "/a/b/c/file"));
  VOG_ASSERT_OK(server->writeData({}, root + "/a/empty", nullptr));
  EXPECT_TRUE(server->contentsOfFileAtPath(root + "/a/empty", nullptr).value_or(Bytes{1}).empty());

  // A parent that is a file.
  auto underFile = server->writeData(bytesFromString("y"), root + "/a/empty/child", nullptr);
  ASSERT_FALSE(underFile.has_value());
  EXPECT_EQ(underFile.error().localizedDescription(), fmt::format("Parent path {}/a/empty exists and is not a directory", root));

  // Intermediate folders; an existing folder is the server's refusal, with the SFTP status.
  VOG_ASSERT_OK(server->createDirectoryAtPath(root + "/m/n/o", true));
  EXPECT_TRUE(fs::is_directory(root + "/m/n/o"));
  auto again = server->createDirectoryAtPath(root + "/m/n/o/", false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().localizedDescription(), fmt::format("sftp mkdir({}/m/n/o) error: Failure", root));
  EXPECT_EQ(again.error().code(), 4);
  EXPECT_EQ(again.error().userInfoInt("libssh2SessionError"), -31);
  EXPECT_EQ(again.error().userInfoInt("libssh2SFTPError"), 4);
  EXPECT_TRUE(server->errorOccurred());
  auto relative = server->createDirectoryAtPath("rel/dir", true);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().localizedDescription(), "can't create directory (doesn't begin with a slash): rel/dir");

  auto missing = server->contentsOfFileAtPath(root + "/nope", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isErrorWithDomain("SFTPServerErrorDomain", -2));
  EXPECT_EQ(missing.error().localizedDescription(), root + "/nope not found");
  EXPECT_EQ(server->freeBytesAtPath(root).value_or(0), UINT64_MAX);

  // Objects of a single file, and a depth-first walk of a tree.
  std::vector<std::string> paths;
  VOG_ASSERT_OK(server->objectsAtPath(root + "/a/b/c/file", [&](const ObjectMetadata& m) -> Result<void> {
    paths.push_back(m.path());
    EXPECT_EQ(m.storageClass(), "STANDARD");
    return {};
  }));
  EXPECT_EQ(paths, std::vector<std::string>{root + "/a/b/c/file"});
  EXPECT_EQ(SFTPServer::descriptionForSFTPStatusCode(21), "Link loop");
  EXPECT_EQ(SFTPServer::descriptionForSFTPStatusCode(22), "Unknown SFTP error code");
}

// Counts the bytes a read delivers and stops it (with code -99) past a limit,
// so that a read that would never end shows as that code instead of a hang.
class DownloadCounter final : public DataTransferDelegate {
 public:
  explicit DownloadCounter(std::uint64_t stopAfter) : stopAfter_(stopAfter) {}
  bool dataTransferDidUploadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    return true;
  }
  bool dataTransferDidDownloadBytes(std::uint64_t count, std::optional<HTTPThrottle>&,
                                    std::optional<Error>& error) override {
    delivered += count;
    if (delivered <= stopAfter_) return true;
    error = Error("Test", -99, "read went on past the test's limit");
    return false;
  }
  void dataTransferDidFail() override {}
  std::uint64_t delivered = 0;

 private:
  std::uint64_t stopAfter_;
};

TEST_F(SFTPFileOperationsTest, ReadsStopAtTheServersSizeAndTheCallersCeiling) {
  // A link to /dev/zero: its listing says 9 bytes (the link's own size), the
  // open file is a device without end.
  fs::create_symlink("/dev/zero", root + "/zero");
  DownloadCounter counter(1024 * 1024);
  auto zero = server->contentsOfFileAtPath(root + "/zero", &counter);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().code(), SFTPServer::kSizeMismatch) << zero.error().localizedDescription();
  EXPECT_FALSE(zero.error().isTransientError());
  EXPECT_EQ(counter.delivered, 0u);

  // A regular file larger than the caller allows is refused before any byte moves.
  std::ofstream(root + "/big") << std::string(5000, 'b');
  DownloadCounter bigCounter(1024 * 1024);
  auto big = server->contentsOfFileAtPath(root + "/big", &bigCounter, 4096);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code(), SFTPServer::kSizeMismatch);
  EXPECT_EQ(big.error().localizedDescription(),
            fmt::format("size mismatch for {}/big: the server gives 5000 bytes, more than the 4096 bytes such a "
                        "file may have",
                        root));
  EXPECT_EQ(bigCounter.delivered, 0u);
  // At the ceiling exactly it is read whole.
  EXPECT_EQ(server->contentsOfFileAtPath(root + "/big", nullptr, 5000).value_or(Bytes{}).size(), 5000u);
}

TEST_F(SFTPFileOperationsTest, FilesArePrivateToTheServerAccount) {
  VOG_ASSERT_OK(server->writeData(bytesFromString("secret"), root + "/p/q/file", nullptr));
  VOG_ASSERT_OK(server->createDirectoryAtPath(root + "/r", false));
  auto modeOf = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(modeOf(root + "/p/q/file"), fs::perms(0600));
  for (const char* dir : {"/p", "/p/q", "/r"}) EXPECT_EQ(modeOf(root + dir), fs::perms(0700)) << dir;

  // An existing folder that others may read is made private; files and
  // missing paths are left alone.
  fs::create_directories(root + "/open");
  fs::permissions(root + "/open", fs::perms(0755));
  std::ofstream(root + "/open/plain") << "x";
  fs::permissions(root + "/open/plain", fs::perms(0644));
  VOG_ASSERT_OK(server->makeDirectoryPrivate(root + "/open"));
  VOG_ASSERT_OK(server->makeDirectoryPrivate(root + "/open/plain"));
  VOG_ASSERT_OK(server->makeDirectoryPrivate(root + "/absent"));
  EXPECT_EQ(modeOf(root + "/open"), fs::perms(0700));
  EXPECT_EQ(modeOf(root + "/open/plain"), fs::perms(0644));
}

// Records what a paced upload reports, answers a throttle, and may refuse.
class PacingDelegate final : public DataTransferDelegate {
 public:
  bool dataTransferDidUploadBytes(std::uint64_t count, std::optional<HTTPThrottle>& t,
                                  std::optional<Error>& error) override {
    chunks.push_back(count);
    t = throttle;
    if (refuseAt != 0 && chunks.size() >= refuseAt) {
      error = Error("Owner", -7, "abort requested");
      return false;
    }
    return true;
  }
  bool dataTransferDidDownloadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    return true;
  }
  void dataTransferDidFail() override {}
  std::optional<HTTPThrottle> throttle;
  std::vector<std::uint64_t> chunks;
  std::size_t refuseAt = 0;
};

// A listing is given its time bound for its own reads: a walk of a large
// tree spends far longer below a folder than in reading it, and must not
// charge that to the folder. The fake clock moves 30 s at every reading, so
// a read takes 30 s: a folder of 600 names is past the four hours, three
// folders of 300 are not, however long the walk takes in all.
TEST_F(SFTPFileOperationsTest, AListingsTimeIsThatOfItsOwnReads) {
  const std::string tree = root + "/timed";
  for (const char* folder : {"a", "b", "c"}) {
    fs::create_directories(fmt::format("{}/{}", tree, folder));
    for (int i = 0; i < 300; ++i) std::ofstream(fmt::format("{}/{}/{}", tree, folder, i)) << "x";
  }
  double clock = 0;
  ThrottleEnvironment env = ThrottleEnvironment::system();
  env.now = [&] { return clock += 30; };
  server->setThrottleEnvironmentForTesting(env);

  std::uint64_t objects = 0;
  auto walked = server->objectsAtPath(tree, [&](const ObjectMetadata&) -> Result<void> {
    ++objects;
    return {};
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().localizedDescription();
  EXPECT_EQ(objects, 900u);
  EXPECT_EQ(server->sizeOfItemAtPath(tree).value_or(0), 900u);
  EXPECT_GT(clock, SFTPServer::kMaximumListingSeconds * 2);

  for (int i = 300; i < 600; ++i) std::ofstream(fmt::format("{}/a/{}", tree, i)) << "x";
  auto listed = server->contentsOfDirectoryAtPath(tree + "/a");
  ASSERT_FALSE(listed.has_value()) << listed->size() << " names";
  EXPECT_EQ(listed.error().localizedDescription(),
            fmt::format("the server takes more than 4 hours to list {}/a", tree));
  VOG_ASSERT_OK(server->removeItemAtPath(tree + "/b"));
  EXPECT_FALSE(fs::exists(tree + "/b"));
}

TEST_F(SFTPFileOperationsTest, FixedPacingCapsChunksAndSpacesThem) {
  double clock = 1000;
  std::vector<double> sleeps;
  ThrottleEnvironment env = ThrottleEnvironment::system();
  env.now = [&] { return clock; };
  env.sleep = [&](double s) {
    sleeps.push_back(s);
    clock += s;
  };
  server->setThrottleEnvironmentForTesting(env);

  // More than libssh2 takes in one call, so that paced calls follow the first.
  const Bytes data(2'000'000, 0x42);
  PacingDelegate delegate;
  delegate.throttle = HTTPThrottle(HTTPThrottle::kFixed, 10);  // 10 KB/s: chunks of 1,000 bytes
  VOG_ASSERT_OK(server->writeData(data, root + "/paced", &delegate));
  EXPECT_EQ(test::readText(root + "/paced"), std::string(data.begin(), data.end()));
  ASSERT_GE(delegate.chunks.size(), 2u);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < delegate.chunks.size(); ++i) {
    total += delegate.chunks[i];
    if (i > 0) {
      EXPECT_LE(delegate.chunks[i], 1000u) << i;
    }
  }
  EXPECT_EQ(total, data.size());
  // The pause before a chunk makes up the rest of c / (R x 500) seconds since
  // the previous chunk's start (its pause included), so that the upload keeps
  // R kilobytes per second on average (the fake clock moves only by sleeping).
  double slept = 0;
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_LE(sleeps[i], static_cast<double>(delegate.chunks[i]) / 5000.0 + 1e-9) << i;
    slept += sleeps[i];
  }
  const double pacedBytes = static_cast<double>(data.size() - delegate.chunks.front() - delegate.chunks.back());
  // The first (unpaced) chunk is followed by its full pause.
  EXPECT_NEAR(slept, pacedBytes / 10'000.0 + static_cast<double>(delegate.chunks.front()) / 5000.0, 0.25);
  // Without a throttle nothing sleeps; a refusal ends the write at once, without a second attempt.
  sleeps.clear();
  PacingDelegate refusing;
  refusing.throttle = HTTPThrottle(HTTPThrottle::kFixed, 1);
  refusing.refuseAt = 2;
  auto refused = server->writeData(data, root + "/refused", &refusing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), -7);
  EXPECT_EQ(refusing.chunks.size(), 2u);
  PacingDelegate free;
  VOG_ASSERT_OK(server->writeData(data, root + "/free", &free));
  EXPECT_TRUE(sleeps.size() <= 1u);  // only the refused write's one paced chunk
}

TEST_F(SFTPFileOperationsTest, AutomaticPacingSleepsAtMostHalfASecond) {
  double clock = 1000;
  std::vector<double> sleeps;
  std::uint64_t otherTraffic = 0;
  ThrottleEnvironment env = ThrottleEnvironment::system();
  env.now = [&] { return clock += 0.001; };
  env.sleep = [&](double s) {
    sleeps.push_back(s);
    clock += s;
  };
  // Heavy traffic of other programs makes the monitor slow the upload down.
  env.counters = [&]() -> Result<NetworkCounters> {
    otherTraffic += 500'000'000;
    return NetworkCounters{otherTraffic, otherTraffic};
  };
  server->setThrottleEnvironmentForTesting(env);
  PacingDelegate delegate;
  delegate.throttle = HTTPThrottle(HTTPThrottle::kAutomatic, 0);
  // Small slices so that there are several writes: the first answer is fixed, then automatic.
  const Bytes data(300'000, 0x24);
  VOG_ASSERT_OK(server->writeData(data, root + "/auto", &delegate));
  EXPECT_EQ(fs::file_size(root + "/auto"), data.size());
  for (double s : sleeps) {
    EXPECT_GT(s, 0.0);
    EXPECT_LE(s, 0.5);
  }
}

}  // namespace
}  // namespace vog
