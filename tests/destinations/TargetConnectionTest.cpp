// The 23 TargetConnection operations, one suite run against three backends:
// S3TargetConnection on moto_server and on s3rver (made by
// Target::newConnection() with the secret from the keychain), and the
// local-folder double every repository and engine test uses. Then what only
// the S3 adapter does (lazy set-up, folder flags, cold storage on moto) and
// what only the double does (fault injection, confinement, cold objects).
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/S3TargetConnection.h"
#include "destinations/Target.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/remote/DamagedReadRetry.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"
#include "support/LocalRemoteFS.h"
#include "support/LocalTargetConnection.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using test::LocalRemoteFS;
using test::LocalTargetConnection;
using Op = LocalRemoteFS::Operation;

// The fixture gives this UUID to its Target, so the secret that set-up stores and the one the lazy
// set-up test deletes belong to the same record.
constexpr const char* kTargetUUID = "5D6E7F80-1A2B-4C3D-8E9F-0A1B2C3D4E5F";
// The computer and folder UUIDs differ in their eighth character, which puts the expected lists
// below in plain text order. Their shape matters as well: each has 36 characters with a dash at
// index 8, and the damaged-name test edits indexes 1, 8 and 35 and cuts one off after 23
// characters.
constexpr const char* kC1 = "C0000001-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
constexpr const char* kC2 = "C0000002-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
constexpr const char* kB1 = "B0000001-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
constexpr const char* kB2 = "B0000002-AAAA-4BBB-8CCC-DDDDDDDDDDDD";
constexpr const char* kB3 = "B0000003-AAAA-4BBB-8CCC-DDDDDDDDDDDD";

// The S3 write log goes into the user library folder: a scratch one.
class UserLibraryEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test, so the variable is in place before a connection is
  // built.
  void SetUp() override {
    dir_ = std::make_unique<test::ScratchDir>();
    setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
    fs::create_directories(dir_->path() / "Vog");
  }
  // GoogleTest owns the environment object, so the scratch folder is released here, after the last
  // test, rather than left to the object's destructor.
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<test::ScratchDir> dir_;
};
// The variable exists for its initialiser, which registers the environment during static
// initialisation, before the tests run. GoogleTest takes ownership of the pointer, so nothing here
// may delete it.
[[maybe_unused]] auto* const gUserLibrary = ::testing::AddGlobalTestEnvironment(new UserLibraryEnvironment);

enum class Backend { Moto, S3rver, Local };
// The returned word becomes the last part of the test's name, as in
// Backends/TargetConnectionTest.FilesSizesAndListings/moto. GoogleTest wants these words unique
// within a suite and made of letters, digits and underscores.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::Moto: return "moto";
    case Backend::S3rver: return "s3rver";
    default: return "local";
  }
}

// After the first start attempt either process is set or skipReason is non-empty, and
// runningPeer() relies on that to know the attempt was made. The folder is declared before the
// process because members are destroyed in reverse order: the process goes first, while its
// working folder still exists.
struct RunningPeer {
  std::unique_ptr<test::ScratchDir> dir;
  std::unique_ptr<test::PeerProcess> process;
  std::string skipReason;
};

// Starts a server at its first use and hands the same one to later tests. The array is static, so
// the servers last until the program ends, and tests keep apart by bucket name instead of by
// server. A failed start is remembered through skipReason and not tried again for each test.
RunningPeer& runningPeer(Backend kind) {
  static RunningPeer peers[2];
  // Anything but Moto maps to slot 1. Set-up calls this just for the two server backends, so Local
  // does not end up there.
  RunningPeer& peer = peers[kind == Backend::Moto ? 0 : 1];
  if (peer.process || !peer.skipReason.empty()) return peer;
  peer.dir = std::make_unique<test::ScratchDir>();
  test::PeerOptions options;
  options.workingDirectory = peer.dir->path();
  options.stderrFile = peer.dir->path() / "stderr.txt";
  if (kind == Backend::Moto) {
    options.argv = {"python3", (test::supportDir() / "moto_s3_server.py").string(), "-H", "127.0.0.1", "-p", "{port}"};
  } else {
    auto bin = test::supportDir() / "node" / "node_modules" / ".bin" / "s3rver";
    // A missing s3rver is recorded as a reason and not as a failure, so the other backends can
    // still be tested on a machine without the npm packages.
    if (!fs::exists(bin)) {
      peer.skipReason = "s3rver is not installed (npm install in tests/support/node)";
      return peer;
    }
    fs::create_directories(peer.dir->path() / "data");
    // The Node option lets scripts use algorithms that OpenSSL 3 moved to its legacy provider.
    // With the last option s3rver also answers requests whose signature differs from its own
    // calculation, so a pass on this backend says nothing about correct signing.
    options.argv = {"node", "--openssl-legacy-provider", bin.string(), "-d", (peer.dir->path() / "data").string(),
                    "-a", "127.0.0.1", "-p", "{port}", "--allow-mismatched-signatures"};
  }
  auto started = test::PeerProcess::startOnFreePort(options);
  if (!started) {
    // Filling the reason also stops the next call from starting the server again.
    peer.skipReason = std::string(kind == Backend::Moto ? "moto_server" : "s3rver") +
                      " did not start: " + started.error().localizedDescription();
    return peer;
  }
  // Assigned on success alone, so callers may take a non-null process as a started server and ask
  // it for its port.
  peer.process = std::move(*started);
  return peer;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each test gets its own bucket, keychain and connection. The test bodies talk to the
// TargetConnection interface and use paths that start with P, which is what lets one body run
// unchanged on the three backends.
class TargetConnectionTest : public ::testing::TestWithParam<Backend> {
 protected:
  // The order matters: the keychain maker comes before setSecret(), the local connection maker or
  // the server's bucket before newConnection(), and the secret before the first S3 request. If a
  // fatal assertion fails here, GoogleTest skips the test body but still calls TearDown().
  void SetUp() override {
    // Keychains made during the test are built from the fixture's member, so the secret stored
    // below can be found again by the connection. The lambda holds this, so TearDown() has to
    // remove it before the fixture is destroyed.
    KeychainFactory::setKeychainMakerForTesting([this] { return std::make_unique<InMemoryKeychain>(keychain); });
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The name includes the backend suffix, so the hash gives each test and backend a repeatable
    // bucket name of "d" and at most eight digits. A hash of 1234567890 would give d34567890.
    bucket = fmt::format("d{}", std::hash<std::string>{}(info->name()) % 100000000);
    std::string accessKey = "AKIDEXAMPLE";
    std::string hostPort = "local.test";
    if (GetParam() == Backend::Local) {
      remote = std::make_shared<LocalRemoteFS>(root.path());
      // From here on target->newConnection() yields the double, which stores its objects below
      // this test's scratch folder.
      LocalTargetConnection::installAsConnectionMaker(remote);
    } else {
      RunningPeer& peer = runningPeer(GetParam());
      // Without a process there is no port to read below, so set-up has to end here.
      if (!peer.process) VOG_SKIP_FOR_MISSING_PEER(peer.skipReason);
      // The account built into s3rver has this access key.
      if (GetParam() == Backend::S3rver) accessKey = "S3RVER";
      hostPort = fmt::format("127.0.0.1:{}", peer.process->port());
      // The connection under test works inside an existing bucket, so a separate service object
      // creates it first.
      S3Service admin(std::make_shared<S3SignatureV1AuthorizationProvider>(accessKey, "S3RVER"),
                      "http://" + hostPort, false);
      VOG_ASSERT_OK(admin.createS3Bucket(bucket, std::nullopt, nullptr));
    }
    target.emplace(kTargetUUID, *EndpointURL::createWithString(fmt::format("http://{}@{}/{}", accessKey, hostPort, bucket)),
                   TargetSchedule(), false);
    VOG_ASSERT_OK(target->setSecret("S3RVER", {}));
    auto made = target->newConnection();
    ASSERT_TRUE(made.has_value()) << made.error().localizedDescription();
    connection = std::move(*made);
    // Connection paths begin with the bucket, so P/x names the object x in this test's bucket.
    P = "/" + bucket;
  }
  // GoogleTest also calls this after a skipped or failed set-up. Both hooks are global state and
  // would otherwise reach into the next test, the keychain maker with a pointer to a destroyed
  // fixture.
  void TearDown() override {
    LocalTargetConnection::uninstallConnectionMaker();
    KeychainFactory::setKeychainMakerForTesting(nullptr);
  }

  // A failed assertion leaves this helper but not the calling test, which goes on and is reported
  // as failed at the end.
  void put(const std::string& path, std::string_view contents) {
    auto written = connection->writeData(bytes(contents), path, nullptr, nullptr);
    ASSERT_TRUE(written.has_value()) << path << ": " << written.error().localizedDescription();
  }
  // A failed call is recorded as a test failure before false is returned.
  // EXPECT_FALSE(exists(path)) therefore cannot pass unnoticed because the backend was in trouble.
  bool exists(const std::string& path) {
    auto found = connection->fileExistsAtPath(path, nullptr, nullptr);
    VOG_EXPECT_OK(found) << path;
    return found.value_or(false);
  }

  test::ScratchDir root;
  InMemoryKeychain keychain;
  // Null on the S3 backends. Shared tests must check it before asking for call counts.
  std::shared_ptr<LocalRemoteFS> remote;
  std::optional<Target> target;
  std::unique_ptr<TargetConnection> connection;
  std::string bucket;
  std::string P;
};

TEST_P(TargetConnectionTest, SharedLayoutRoundTrips) {
  auto& c = *connection;
  VOG_EXPECT_OK(c.updateFingerprintWithTargetConnectionDelegate(nullptr));

  // The first computer gets an info file, a salt and folder lists, the second just a salt. That is
  // enough for both to be listed further down.
  VOG_ASSERT_OK(c.saveComputerInfo(bytes("info"), kC1, nullptr));
  VOG_ASSERT_OK(c.setSaltData(bytes("salt1"), kC1, nullptr));
  VOG_ASSERT_OK(c.setSaltData(bytes("salt2"), kC2, nullptr));
  EXPECT_EQ(text(c.computerInfoForComputerUUID(kC1, nullptr).value_or(Bytes())), "info");
  EXPECT_EQ(text(c.saltDataForComputerUUID(kC1, nullptr).value_or(Bytes())), "salt1");
  // Reading back through the same connection would also work with a wrong layout, so the stored
  // paths are checked separately.
  EXPECT_TRUE(exists(P + "/" + kC1 + "/salt"));
  EXPECT_TRUE(exists(P + "/" + kC1 + "/computerinfo"));

  VOG_ASSERT_OK(c.saveBucketPlistData(bytes("<b1/>"), kC1, kB1, false, nullptr));
  VOG_ASSERT_OK(c.saveBucketPlistData(bytes("<b2/>"), kC1, kB2, false, nullptr));
  // The boolean chooses the list: true stores under deletedbuckets, false under buckets. The later
  // reads, lists and deletions have to pass the same value to reach this record.
  VOG_ASSERT_OK(c.saveBucketPlistData(bytes("<b3/>"), kC1, kB3, true, nullptr));
  EXPECT_TRUE(exists(fmt::format("{}/{}/buckets/{}", P, kC1, kB1)));
  EXPECT_TRUE(exists(fmt::format("{}/{}/deletedbuckets/{}", P, kC1, kB3)));
  EXPECT_EQ(text(c.bucketPlistDataForComputerUUID(kC1, kB3, true, nullptr).value_or(Bytes())), "<b3/>");

  // Only UUID-shaped names count among the computers (a folder's list may
  // hold nothing else: see below).
  put(fmt::format("{}/glacier/{}/objects/0123", P, kC1), "x");
  // Together with the glacier folder above, this puts two names at the top of the bucket that must
  // not turn up among the computers.
  put(P + "/readme", "x");
  EXPECT_EQ(c.bucketUUIDsForComputerUUID(kC1, false, nullptr).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{kB1, kB2}));
  EXPECT_EQ(c.bucketUUIDsForComputerUUID(kC1, true, nullptr).value_or(std::vector<std::string>{}),
            std::vector<std::string>{kB3});
  // A computer without any deleted folders gives an empty list and not an error. The fallback
  // holds "x" so that a failed call cannot look like the expected empty result.
  EXPECT_EQ(c.bucketUUIDsForComputerUUID(kC2, true, nullptr).value_or(std::vector<std::string>{"x"}),
            std::vector<std::string>{});
  EXPECT_EQ(c.computerUUIDsWithDelegate(nullptr).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{kC1, kC2}));

  VOG_ASSERT_OK(c.deleteBucketPlistDataForComputerUUID(kC1, kB1, false, nullptr));
  auto gone = c.bucketPlistDataForComputerUUID(kC1, kB1, false, nullptr);
  ASSERT_FALSE(gone.has_value());
  // Code -2 stands for a missing item throughout these tests, while -1 marks refused or damaged
  // input.
  EXPECT_EQ(gone.error().code(), -2);
  VOG_ASSERT_OK(c.deleteSaltDataForComputerUUID(kC2, nullptr));
  auto noSalt = c.saltDataForComputerUUID(kC2, nullptr);
  ASSERT_FALSE(noSalt.has_value());
  EXPECT_EQ(noSalt.error().code(), -2);
}

// Answers the retry question as the test says, and runs a hook first.
class CountingRetryDelegate : public TargetConnectionDelegate {
 public:
  bool targetConnectionShouldRetryOnTransientError(Error&) override {
    // The question is counted first, then the hook runs, then the answer is given. The hook thus
    // acts between two reads and can repair or change the folder before the next one.
    ++questions;
    if (beforeRetry) beforeRetry();
    return agree;
  }
  bool agree = true;
  int questions = 0;
  std::function<void()> beforeRetry;
};

// A name in a computer's list of folders that looks like a folder UUID
// damaged on the way (a UUID's length, or only a UUID's characters) is read
// again (when the delegate agrees) and fails if it stays, instead of
// leaving that folder out. Any other name was stored so, by a desktop tool
// or by hand, and is skipped; a list whose other names change between
// reads is damaged too. The list of deleted folders is held to the same
// rule.
TEST_P(TargetConnectionTest, AFolderListReadsADamagedLookingNameAgainAndSkipsStrayOnes) {
  // Waits between attempts become empty calls, so the repeated reads cost no time. The sleeper is
  // global and is put back at the end of the test.
  RetryEngine::setSleeperForTesting([](double) {});
  auto& c = *connection;
  VOG_ASSERT_OK(c.saveBucketPlistData(bytes("<b1/>"), kC1, kB1, false, nullptr));
  VOG_ASSERT_OK(c.saveBucketPlistData(bytes("<b2/>"), kC1, kB2, true, nullptr));
  // The first three damaged names keep the 36 characters of a UUID. The cut one has 23 and the
  // lengthened one 36 + 4 = 40, both made purely of UUID characters. The .bak name also has 40
  // characters, but its dot and its k do not occur in a UUID, so it counts as a stray name.
  struct Case {
    std::string name;
    bool damaged;
  } cases[] = {
      {std::string(kB1).replace(8, 1, ","), true},  // '-' ^ 0x01
      {std::string(kB1).replace(1, 1, "p"), true},  // '0' ^ 0x40: still a UUID's length
      {std::string(kB1).replace(35, 1, "~"), true},
      {std::string(kB1).substr(0, 23), true},  // cut short: only a UUID's characters
      {std::string(kB1) + std::string(kB2).substr(0, 4), true},
      {".DS_Store", false},
      {"desktop.ini", false},
      {std::string(kB1) + ".bak", false},
      {"Thumbs.db", false},
  };
  for (const bool deleted : {false, true}) {
    const std::string folder = fmt::format("{}/{}/{}/", P, kC1, deleted ? "deletedbuckets" : "buckets");
    // The one intact folder in the list under test: kB2 was saved as deleted, kB1 as current.
    const std::vector<std::string> whole{deleted ? kB2 : kB1};
    for (const Case& k : cases) {
      SCOPED_TRACE(folder + k.name);
      const std::string stray = folder + k.name;
      // Each case adds one odd name and takes it away again, either in the branch for stray names
      // or through the repairing hook, so the next case starts from the intact list.
      put(stray, "x");
      CountingRetryDelegate agreeing;
      auto listed = c.bucketUUIDsForComputerUUID(kC1, deleted, &agreeing);
      if (!k.damaged) {
        ASSERT_TRUE(listed.has_value()) << listed.error().description();
        EXPECT_EQ(*listed, whole);
        // A stray name on its own is skipped in the first read, without asking the delegate.
        EXPECT_EQ(agreeing.questions, 0);
        VOG_ASSERT_OK(c.removeItemAtPath(stray, nullptr));
        continue;
      }
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error().code(), -1);
      // The message has to contain the odd name, so that somebody reading the log can find the
      // entry.
      EXPECT_NE(listed.error().description().find(k.name), std::string::npos) << listed.error().description();
      // The question comes between two reads, so a name that stays damaged through N reads leads
      // to N - 1 questions.
      EXPECT_EQ(agreeing.questions, DamagedReadRetry::kMaximumReads - 1);

      CountingRetryDelegate refusing;
      refusing.agree = false;
      EXPECT_FALSE(c.bucketUUIDsForComputerUUID(kC1, deleted, &refusing).has_value());
      // One refusal ends the matter: the first read is followed by one question and the list
      // fails.
      EXPECT_EQ(refusing.questions, 1);
      // With no delegate to agree to another read, the damaged name still fails the list.
      EXPECT_FALSE(c.bucketUUIDsForComputerUUID(kC1, deleted, nullptr).has_value());

      // Damaged once only: the next read is whole.
      CountingRetryDelegate repairing;
      // Removes the odd name between the first and the second read, so one question is enough and
      // the second list is whole. This also cleans up for the next case.
      repairing.beforeRetry = [&] { VOG_ASSERT_OK(c.removeItemAtPath(stray, nullptr)); };
      auto repaired = c.bucketUUIDsForComputerUUID(kC1, deleted, &repairing);
      ASSERT_TRUE(repaired.has_value()) << repaired.error().description();
      EXPECT_EQ(*repaired, whole);
      EXPECT_EQ(repairing.questions, 1);
    }

    // A stray name that reads differently after a damaged one is damage too;
    // once it stays the same it is skipped.
    SCOPED_TRACE(folder + " changing");
    const std::string damaged = folder + std::string(kB1).replace(8, 1, ",");
    put(damaged, "x");
    // The hook turns this name into stray-2 and then stray-3. Read 1 finds the damaged name. Read
    // 2 is free of it but shows stray-2 where stray-1 was, read 3 shows stray-3, and read 4 shows
    // stray-3 again and is accepted. Four reads make the three questions expected below.
    put(folder + "stray-1", "x");
    int renames = 0;
    CountingRetryDelegate changing;
    changing.beforeRetry = [&] {
      if (renames == 0) {
        VOG_ASSERT_OK(c.removeItemAtPath(damaged, nullptr));
      }
      // The increment also numbers the names: the first call sees 1 and replaces stray-1 with
      // stray-2, the second sees 2 and replaces stray-2 with stray-3. The third call changes
      // nothing, which lets two reads agree.
      if (renames++ >= 2) return;
      VOG_ASSERT_OK(c.removeItemAtPath(folder + fmt::format("stray-{}", renames), nullptr));
      put(folder + fmt::format("stray-{}", renames + 1), "x");
    };
    auto settled = c.bucketUUIDsForComputerUUID(kC1, deleted, &changing);
    ASSERT_TRUE(settled.has_value()) << settled.error().description();
    EXPECT_EQ(*settled, whole);
    EXPECT_EQ(changing.questions, 3);
    // The accepted stray name is still stored and is taken away here.
    VOG_ASSERT_OK(c.removeItemAtPath(folder + "stray-3", nullptr));
  }
  RetryEngine::setSleeperForTesting(nullptr);
}

TEST_P(TargetConnectionTest, FilesSizesAndListings) {
  auto& c = *connection;
  std::string packs = fmt::format("{}/{}/packsets", P, kC1);
  put(packs + "/data/aa.pack", "12345");
  put(packs + "/data/aa.index", "123");
  put(packs + "/trees/bb.pack", "1234567");
  // The name shares the text "packsets" with the folder under test but lies beside it. A size
  // taken by bare text prefix would include its 24 bytes.
  put(packs + "-old/stale", "this must not be counted");
  put(fmt::format("{}/{}/bucketdata/{}/refs/logs/master/1001", P, kC1, kB1), "r1");
  put(fmt::format("{}/{}/bucketdata/{}/refs/logs/master/1002", P, kC1, kB1), "r2");
  put(fmt::format("{}/{}/bucketdata/{}/refs/logs/masterpiece", P, kC1, kB1), "r3");

  // Filled through the pointer in the next call. Callers who do not need the size pass null, as
  // exists() does.
  std::uint64_t size = 0;
  auto found = c.fileExistsAtPath(packs + "/data/aa.pack", &size, nullptr);
  VOG_ASSERT_OK(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(exists(packs + "/data/zz.pack"));
  auto missing = c.contentsOfFileAtPath(packs + "/data/zz.pack", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), -2);
  EXPECT_EQ(text(c.contentsOfFileAtPath(packs + "/trees/bb.pack", nullptr).value_or(Bytes())), "1234567");

  // Sizes count the item and what lies below it, never siblings sharing its text.
  EXPECT_EQ(c.sizeOfItemAtPath(packs, nullptr).value_or(0), 15u);
  EXPECT_EQ(c.sizeOfItemAtPath(packs + "/", nullptr).value_or(0), 15u);
  EXPECT_EQ(c.sizeOfItemAtPath(packs + "/data/aa.pack", nullptr).value_or(0), 5u);
  // A path with nothing at or below it has size 0 and is no error. The fallback of 99 keeps a
  // failed call from passing as that 0.
  EXPECT_EQ(c.sizeOfItemAtPath(P + "/nothing-here", nullptr).value_or(99), 0u);

  auto reflog = c.pathsWithPrefix(fmt::format("{}/{}/bucketdata/{}/refs/logs/master", P, kC1, kB1), nullptr);
  VOG_ASSERT_OK(reflog);
  // Unlike the sizes above, this lookup is by bare text: the prefix ends in "master" without a
  // slash, so masterpiece matches too. It comes last because a slash sorts before the letter p.
  EXPECT_EQ(*reflog, (std::vector<std::string>{fmt::format("{}/{}/bucketdata/{}/refs/logs/master/1001", P, kC1, kB1),
                                                fmt::format("{}/{}/bucketdata/{}/refs/logs/master/1002", P, kC1, kB1),
                                                fmt::format("{}/{}/bucketdata/{}/refs/logs/masterpiece", P, kC1, kB1)}));
  auto packPaths = c.pathsWithPrefix(packs + "/data/", nullptr);
  VOG_ASSERT_OK(packPaths);
  // The closing slash in the prefix limits the result to the folder, and the paths come back
  // sorted, not in the order they were written.
  EXPECT_EQ(*packPaths, (std::vector<std::string>{packs + "/data/aa.index", packs + "/data/aa.pack"}));

  EXPECT_GT(c.freeBytesAtPath(P, nullptr).value_or(0), 0u);
}

TEST_P(TargetConnectionTest, ObjectsBySHA1ListsTheComputersOwnPrefix) {
  auto& c = *connection;
  // Object names are 40 characters long, the length of a SHA-1 in hex, and they become the keys of
  // the returned map.
  const std::string sha1a(40, 'a'), sha1b(40, 'b'), sha1c(40, 'c');
  put(fmt::format("{}/{}/objects/{}", P, kC1, sha1a), "A");
  put(fmt::format("{}/{}/objects/{}", P, kC1, sha1b), "BB");
  put(fmt::format("{}/glacier/{}/objects/{}", P, kC1, sha1c), "CCC");
  // The same name as the glacier object but under another computer. It must appear in neither of
  // the two lists for kC1.
  put(fmt::format("{}/{}/objects/{}", P, kC2, sha1c), "other computer");

  auto standard = c.objectsBySHA1ForTargetEndpoint(target->endpoint(), false, kC1, nullptr);
  ASSERT_TRUE(standard.has_value()) << standard.error().localizedDescription();
  ASSERT_EQ(standard->size(), 2u);
  // The map's values carry the full path including the bucket, so it can be passed straight back
  // to the connection.
  EXPECT_EQ(standard->at(sha1a).path(), fmt::format("{}/{}/objects/{}", P, kC1, sha1a));
  EXPECT_EQ(standard->at(sha1b).size(), 2);
  // With true the objects are looked up under glacier/<computer>/objects instead of
  // <computer>/objects, so just the three-byte object is found.
  auto glacier = c.objectsBySHA1ForTargetEndpoint(target->endpoint(), true, kC1, nullptr);
  VOG_ASSERT_OK(glacier);
  ASSERT_EQ(glacier->size(), 1u);
  EXPECT_EQ(glacier->at(sha1c).size(), 3);
}

TEST_P(TargetConnectionTest, DeletionsRemoveEverythingBelowAPath) {
  auto& c = *connection;
  put(fmt::format("{}/{}/salt", P, kC1), "s");
  put(fmt::format("{}/{}/objects/{}", P, kC1, std::string(40, 'a')), "A");
  put(fmt::format("{}/{}/bucketdata/{}/refs/heads/master", P, kC1, kB1), "head");
  // The folder's name begins with the whole UUID of the deleted computer. It survives only if the
  // deletion stops at the path boundary.
  put(fmt::format("{}/{}-old/kept", P, kC1), "sibling");
  put(fmt::format("{}/{}/salt", P, kC2), "other");

  const std::vector<std::string> three = {P + "/x/1", P + "/x/2", P + "/x/3"};
  for (const auto& p : three) put(p, "x");
  VOG_ASSERT_OK(c.deletePaths(three, nullptr));
  for (const auto& p : three) EXPECT_FALSE(exists(p)) << p;
  // An empty list of paths is valid and succeeds.
  VOG_EXPECT_OK(c.deletePaths({}, nullptr));

  // No object was stored under this exact path. Removing it has to take what lies below it and
  // leave the computer's salt alone.
  VOG_ASSERT_OK(c.removeItemAtPath(fmt::format("{}/{}/bucketdata", P, kC1), nullptr));
  EXPECT_FALSE(exists(fmt::format("{}/{}/bucketdata/{}/refs/heads/master", P, kC1, kB1)));
  EXPECT_TRUE(exists(fmt::format("{}/{}/salt", P, kC1)));

  VOG_ASSERT_OK(c.deleteObjectsForComputerUUID(kC1, nullptr));
  // Despite its name the call clears the computer's whole prefix, the salt included. The fallback
  // "x" again separates a failed call from an empty list.
  EXPECT_EQ(c.pathsWithPrefix(fmt::format("{}/{}/", P, kC1), nullptr).value_or(std::vector<std::string>{"x"}),
            std::vector<std::string>{});
  EXPECT_TRUE(exists(fmt::format("{}/{}-old/kept", P, kC1)));
  EXPECT_TRUE(exists(fmt::format("{}/{}/salt", P, kC2)));
  // Removing what is already gone succeeds.
  VOG_EXPECT_OK(c.removeItemAtPath(fmt::format("{}/{}/salt", P, kC1), nullptr));
}

TEST_P(TargetConnectionTest, MalformedUUIDsNeverReachThePath) {
  auto& c = *connection;
  // Put into a path unchecked, this value would climb out of the computer's folder.
  const std::string bad = "../../../../etc";
  std::uint64_t callsBefore = remote ? remote->totalCallCount() : 0;
  std::vector<Error> errors;
  // The lambda is generic because the calls return different result types. Its assertion leaves
  // the lambda alone, so one call that wrongly succeeds does not keep the others from being
  // checked.
  auto collect = [&](auto result) {
    ASSERT_FALSE(result.has_value());
    errors.push_back(result.error());
  };
  collect(c.bucketUUIDsForComputerUUID(bad, false, nullptr));
  // Where a call takes two UUIDs, one is valid and the other malformed, so that each position is
  // shown to be checked.
  collect(c.bucketPlistDataForComputerUUID(kC1, bad, false, nullptr));
  collect(c.saveBucketPlistData(bytes("x"), bad, kB1, false, nullptr));
  collect(c.deleteBucketPlistDataForComputerUUID(kC1, bad, true, nullptr));
  collect(c.computerInfoForComputerUUID(bad, nullptr));
  collect(c.saveComputerInfo(bytes("x"), bad, nullptr));
  collect(c.objectsBySHA1ForTargetEndpoint(target->endpoint(), false, bad, nullptr));
  collect(c.deleteObjectsForComputerUUID(bad, nullptr));
  collect(c.saltDataForComputerUUID(bad, nullptr));
  collect(c.setSaltData(bytes("x"), bad, nullptr));
  collect(c.deleteSaltDataForComputerUUID(bad, nullptr));
  for (const auto& e : errors) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_NE(e.localizedDescription().find("invalid"), std::string::npos) << e.localizedDescription();
  }
  if (remote) {
    // An equal count shows that the values were refused before any storage operation began. Just
    // the double counts its calls, hence the condition.
    EXPECT_EQ(remote->totalCallCount(), callsBefore);
  }
}

TEST_P(TargetConnectionTest, ListingsPageThroughLargeFolders) {
  if (GetParam() == Backend::S3rver) GTEST_SKIP() << "paging is covered on moto; s3rver is slow to fill";
  auto& c = *connection;
  constexpr int kCount = 501;  // one more than a listing page holds
  if (GetParam() == Backend::Moto) {
    // Filled by boto3 with parallel requests: the connection's own writes
    // are covered above, and one by one they would take most of a minute.
    test::ScratchDir scripts;
    // fmt fills the four pairs of braces with host and port, bucket, computer and count, while the
    // percent format is left for Python. It pads to 40 hex digits like the {:040x} of the local
    // branch, so both backends hold the same names.
    std::ofstream(scripts / "fill.py") << fmt::format(R"(
import boto3, concurrent.futures
s3 = boto3.client('s3', endpoint_url='http://{}', region_name='us-east-1',
                  aws_access_key_id='a', aws_secret_access_key='s')
def put(i):
    s3.put_object(Bucket='{}', Key='{}/objects/%040x' % i, Body=b'o', ContentType='application/octet-stream')
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    list(pool.map(put, range({})))
print('ok')
)", target->endpoint().host() + ":" + std::to_string(target->endpoint().port()), bucket, kC1, kCount);
    // Error output is merged into the result, so a Python traceback shows up in the failed
    // comparison instead of getting lost.
    ASSERT_EQ(test::runCommand("python3 " + test::shellQuoted((scripts / "fill.py").string()) + " 2>&1"), "ok\n");
  } else {
    for (int i = 0; i < kCount; ++i) put(fmt::format("{}/{}/objects/{:040x}", P, kC1, i), "o");
  }
  auto objects = c.objectsBySHA1ForTargetEndpoint(target->endpoint(), false, kC1, nullptr);
  ASSERT_TRUE(objects.has_value()) << objects.error().localizedDescription();
  EXPECT_EQ(objects->size(), static_cast<std::size_t>(kCount));
  // Object 500 is ...01f4 in hex and the last in key order. A listing that stopped after its first
  // page would miss exactly this one.
  EXPECT_TRUE(objects->contains(fmt::format("{:040x}", kCount - 1)));
  // Each object is one byte long, so the total size equals the number of objects and proves that
  // the size is also summed over more than one page.
  EXPECT_EQ(c.sizeOfItemAtPath(fmt::format("{}/{}/objects", P, kC1), nullptr).value_or(0),
            static_cast<std::uint64_t>(kCount));
  VOG_ASSERT_OK(c.deleteObjectsForComputerUUID(kC1, nullptr));
  // Deletion has to go past the first page too. One object left behind would make the size 1.
  EXPECT_EQ(c.sizeOfItemAtPath(fmt::format("{}/{}", P, kC1), nullptr).value_or(1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, TargetConnectionTest,
                         ::testing::Values(Backend::Moto, Backend::S3rver, Backend::Local), backendName);

// ---- only the S3 adapter, on moto ----

class S3TargetConnectionTest : public TargetConnectionTest {
 protected:
  // The cast to a reference throws std::bad_cast if the connection is another class, so this
  // helper works just with an S3 backend.
  S3RemoteFS& fs() { return dynamic_cast<S3TargetConnection&>(*connection).s3RemoteFS(); }
};

TEST_P(S3TargetConnectionTest, SetUpReadsTheSecretOnceItIsThere) {
  VOG_ASSERT_OK(target->deleteSecret());
  // Built while the keychain holds no secret. The constructor does not complain; the missing
  // secret comes out at the first call that needs the server.
  S3TargetConnection fresh(*target);
  auto noSecret = fresh.fileExistsAtPath(P + "/x", nullptr, nullptr);
  ASSERT_FALSE(noSecret.has_value());
  EXPECT_TRUE(noSecret.error().isErrorWithDomain("TargetErrorDomain", -25));
  // The value is 2^63 - 1, the largest signed 64-bit number. This call and the three after it work
  // before any secret is available.
  EXPECT_EQ(fresh.freeBytesAtPath(P, nullptr).value_or(0), 9223372036854775807ull);
  VOG_EXPECT_OK(fresh.updateFingerprintWithTargetConnectionDelegate(nullptr));
  VOG_EXPECT_OK(fresh.s3RemoteFS().createDirectoryAtPath(P + "/d", true, nullptr));
  EXPECT_EQ(fresh.s3RemoteFS().errorDomain(), "RemoteFSErrorDomain");

  VOG_ASSERT_OK(target->setSecret("S3RVER", {}));
  // The earlier failure is not remembered: the same object tries its set-up again and now
  // succeeds.
  auto now = fresh.fileExistsAtPath(P + "/x", nullptr, nullptr);
  ASSERT_TRUE(now.has_value()) << now.error().localizedDescription();
  EXPECT_FALSE(*now);
  // Once set up, the keychain is not read again.
  VOG_ASSERT_OK(target->deleteSecret());
  VOG_EXPECT_OK(fresh.fileExistsAtPath(P + "/x", nullptr, nullptr));
}

TEST_P(S3TargetConnectionTest, FolderFlagsAndDirectoryListings) {
  put(P + "/both", "object");
  // Makes "both" an object and a folder at once, which S3 allows because folders are merely common
  // key prefixes.
  put(P + "/both/inner", "x");
  put(P + "/folder/a", "x");
  put(P + "/folder/sub/b", "x");
  put(P + "/plain", "x");
  struct Row {
    std::string path;
    bool exists;
    bool isDirectory;
  };
  // The two answers are independent: the result says whether an object has exactly this key, the
  // flag whether keys lie below it. "folder" has just keys below it, "plain" is just an object,
  // "both" is the two together.
  for (const Row& row : {Row{P + "/folder", false, true}, Row{P + "/folder/", false, true}, Row{P + "/both", true, true},
                         Row{P + "/plain", true, false}, Row{P + "/none", false, false}}) {
    // Starts as the opposite of what is expected, so a call that leaves the flag untouched fails
    // the check.
    bool isDirectory = !row.isDirectory;
    auto exists = fs().fileExistsAtPathIsDirectory(row.path, &isDirectory, nullptr);
    VOG_ASSERT_OK(exists) << row.path;
    EXPECT_EQ(*exists, row.exists) << row.path;
    EXPECT_EQ(isDirectory, row.isDirectory) << row.path;
  }
  auto withSlash = fs().contentsOfDirectoryAtPath(P + "/folder/", nullptr);
  auto without = fs().contentsOfDirectoryAtPath(P + "/folder", nullptr);
  VOG_ASSERT_OK(withSlash);
  // Only the next path level is listed: folder/sub/b shows up as "sub". The slash at the end of
  // the argument makes no difference.
  EXPECT_EQ(*withSlash, (std::vector<std::string>{"a", "sub"}));
  EXPECT_EQ(*withSlash, without.value_or(std::vector<std::string>{}));
}

TEST_P(S3TargetConnectionTest, ColdStorageRestore) {
  std::string path = fmt::format("{}/glacier/{}/objects/{}", P, kC1, std::string(40, 'd'));
  put(path, "frozen");
  // The service object behind s3() belongs to the lazy set-up, so set-up is requested before it is
  // used directly.
  VOG_ASSERT_OK(fs().setUp());
  VOG_ASSERT_OK(fs().s3()->setStorageClass("GLACIER", path, nullptr));
  auto restored = connection->isObjectRestoredAtPath(path, nullptr);
  VOG_ASSERT_OK(restored);
  EXPECT_FALSE(*restored);
  // Starts as true so that the call has to write false for a first restore request.
  bool already = true;
  VOG_ASSERT_OK(connection->restoreObjectAtPath(path, 10, &already, nullptr));
  EXPECT_FALSE(already);
  // This moto server finishes the restore at once, so the test can expect the object back without
  // waiting.
  EXPECT_TRUE(connection->isObjectRestoredAtPath(path, nullptr).value_or(false));
  auto glacier = connection->objectsBySHA1ForTargetEndpoint(target->endpoint(), true, kC1, nullptr);
  VOG_ASSERT_OK(glacier);
  // The restored object is still listed in its cold class, so the storage class alone does not
  // tell whether an object can be read.
  EXPECT_EQ(glacier->at(std::string(40, 'd')).storageClass(), "GLACIER");
}

INSTANTIATE_TEST_SUITE_P(Moto, S3TargetConnectionTest, ::testing::Values(Backend::Moto), backendName);

// ---- only the local double ----

class LocalDoubleTest : public TargetConnectionTest {};

TEST_P(LocalDoubleTest, FaultsHitTheChosenCall) {
  // The number counts calls of that one operation: put("/one") is write 1 and succeeds, "/two" is
  // write 2 and fails, "/three" is write 3 and succeeds again.
  remote->failCall(Op::WriteData, 2, Error("S3ServiceErrorDomain", -51002, "injected"));
  put(P + "/one", "1");
  auto second = connection->writeData(bytes("2"), P + "/two", nullptr, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Error("S3ServiceErrorDomain", -51002, "injected"));
  EXPECT_FALSE(exists(P + "/two"));
  put(P + "/three", "3");
  // The failed write is counted as well, which gives three.
  EXPECT_EQ(remote->callCount(Op::WriteData), 3u);

  // deletePaths stops at the first failure: the first path is gone, the third stays.
  remote->resetCallCounts();
  // The counts were reset just before, so 2 means the second removal from here. That is "/two", a
  // file which was not created in the first place, so the injected error is what ends the loop.
  remote->failCall(Op::RemoveItem, 2, Error("LocalRemoteFSErrorDomain", -5, "second removal fails"));
  std::vector<std::string> paths = {P + "/one", P + "/two", P + "/three"};
  auto deleted = connection->deletePaths(paths, nullptr);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().localizedDescription(), "second removal fails");
  EXPECT_FALSE(exists(P + "/one"));
  EXPECT_TRUE(exists(P + "/three"));
  EXPECT_EQ(remote->callCount(Op::RemoveItem), 2u);

  // Unlike failCall(), this holds for each listing until clearFaults() is called.
  remote->failEveryCall(Op::ListObjects, Error("LocalRemoteFSErrorDomain", -9, "listing down"));
  auto listed = connection->objectsBySHA1ForTargetEndpoint(target->endpoint(), false, kC1, nullptr);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code(), -9);
  remote->clearFaults();
  VOG_EXPECT_OK(connection->objectsBySHA1ForTargetEndpoint(target->endpoint(), false, kC1, nullptr));
}

TEST_P(LocalDoubleTest, PathsStayUnderTheRoot) {
  // The first path, joined to the root unchecked, would go up two levels and end beside the
  // scratch folder, which is the place looked at below. The others are a relative path, a dot
  // segment and a bare parent.
  for (std::string_view bad : {"/b/../../outside", "relative/path", "/b/./x", "/.."}) {
    auto written = connection->writeData(bytes("x"), bad, nullptr, nullptr);
    ASSERT_FALSE(written.has_value()) << bad;
    EXPECT_EQ(written.error().code(), -1) << bad;
  }
  EXPECT_FALSE(fs::exists(root.path().parent_path() / "outside"));
  // Doubled and trailing slashes are harmless and are collapsed, in contrast to the dot segments,
  // which are refused.
  EXPECT_EQ(remote->localPathForPath("/b//c/").value_or(fs::path()), root.path() / "b" / "c");
  // The root itself cannot be removed.
  EXPECT_FALSE(connection->removeItemAtPath("/", nullptr).has_value());
}

TEST_P(LocalDoubleTest, ColdObjectsWaitForARestore) {
  std::string path = P + "/glacier/obj";
  put(path, "frozen");
  remote->setCold(path, true);
  EXPECT_FALSE(connection->contentsOfFileAtPath(path, nullptr).has_value());
  // The fallback true makes a failed query fail the check as well.
  EXPECT_FALSE(connection->isObjectRestoredAtPath(path, nullptr).value_or(true));
  auto objects = remote->objectsAtPath(path, nullptr);
  VOG_ASSERT_OK(objects);
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ((*objects)[0].storageClass(), "GLACIER");
  bool already = true;
  VOG_ASSERT_OK(connection->restoreObjectAtPath(path, 1, &already, nullptr));
  EXPECT_FALSE(already);
  // The second request for the same object reports through the flag that the restore was already
  // made. The first one had to turn the flag from true to false.
  VOG_ASSERT_OK(connection->restoreObjectAtPath(path, 1, &already, nullptr));
  EXPECT_TRUE(already);
  EXPECT_EQ(text(connection->contentsOfFileAtPath(path, nullptr).value_or(Bytes())), "frozen");
  // A missing object is an error and not the answer "not restored".
  auto missing = connection->isObjectRestoredAtPath(P + "/none", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), -2);
}

class StoppingTransfer : public DataTransferDelegate {
 public:
  // Returning false asks the writer to stop, and the error set here is the one the writer hands
  // back to its caller.
  bool dataTransferDidUploadBytes(std::uint64_t count, std::optional<HTTPThrottle>&, std::optional<Error>& error) override {
    uploaded += count;
    error = Error("AgentErrorDomain", -7, "stop requested");
    return false;
  }
  bool dataTransferDidDownloadBytes(std::uint64_t, std::optional<HTTPThrottle>&, std::optional<Error>&) override {
    return true;
  }
  void dataTransferDidFail() override { ++failures; }
  std::uint64_t uploaded = 0;
  int failures = 0;
};

TEST_P(LocalDoubleTest, ProgressDelegateCanStopAWrite) {
  StoppingTransfer transfer;
  auto written = connection->writeData(bytes("12345"), P + "/f", &transfer, nullptr);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code(), -7);
  // The 5 bytes were reported before the stop took effect, yet the write must leave no file and
  // must announce its failure exactly once.
  EXPECT_EQ(transfer.uploaded, 5u);
  EXPECT_EQ(transfer.failures, 1);
  EXPECT_FALSE(exists(P + "/f"));
}

INSTANTIATE_TEST_SUITE_P(Local, LocalDoubleTest, ::testing::Values(Backend::Local), backendName);

}  // namespace
}  // namespace vog
