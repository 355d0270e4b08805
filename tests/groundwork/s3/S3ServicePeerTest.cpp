// S3Service against two real S3 peers on loopback: moto_server and s3rver.
// One peer of each kind serves the whole suite; each test works in buckets of
// its own. s3rver tests skip when its npm package is not installed.
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "groundwork/remote/PathReceiver.h"
#include "groundwork/s3/S3DeleteReceiver.h"
#include "groundwork/s3/S3Lister.h"
#include "groundwork/s3/S3Request.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"
#include "groundwork/s3/S3WriteLog.h"
#include "groundwork/shared/Log.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// The values double as indexes into the array in runningPeer, so Moto must stay 0 and S3rver 1,
// and a further peer needs a larger array there and a name in peerName.
enum class Peer { Moto, S3rver };

// The result goes into bucket names and googletest parameter names, so it has to stay lowercase
// letters and digits: googletest rejects a dash in a parameter name, S3 rejects capitals in a
// bucket name.
std::string peerName(Peer p) { return p == Peer::Moto ? "moto" : "s3rver"; }

// The shared write log writes into the user library folder: point that at a
// scratch folder before anything uses it.
class UserLibraryEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. The final 1 makes setenv replace a value inherited from the
  // shell, so the log cannot land in the developer's real folder.
  void SetUp() override {
    dir_ = std::make_unique<test::ScratchDir>();
    setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
    std::filesystem::create_directories(dir_->path() / "Vog");
  }
  void TearDown() override { dir_.reset(); }

 private:
  // Held until TearDown, because XDG_DATA_HOME names this folder for as long as tests run.
  std::unique_ptr<test::ScratchDir> dir_;
};
// Registration happens during static initialization, ahead of RUN_ALL_TESTS. googletest owns and
// deletes the environment; the variable exists only so that the call is made.
[[maybe_unused]] auto* const gUserLibrary = ::testing::AddGlobalTestEnvironment(new UserLibraryEnvironment);

// After runningPeer returns, either process is set or skipReason is not empty. Members are
// destroyed in reverse order, so process goes before the directory it works in; keep dir first.
struct RunningPeer {
  std::unique_ptr<test::ScratchDir> dir;
  std::unique_ptr<test::PeerProcess> process;
  std::string skipReason;
};

// Starts the peer on first use and hands out the same one from then on. A failure is remembered
// too, so later tests skip at once instead of waiting through the start timeout again. The
// returned reference is to a static and stays valid until the program exits.
RunningPeer& runningPeer(Peer kind) {
  static RunningPeer peers[2];
  RunningPeer& peer = peers[static_cast<int>(kind)];
  if (peer.process || !peer.skipReason.empty()) return peer;
  peer.dir = std::make_unique<test::ScratchDir>();
  test::PeerOptions options;
  options.workingDirectory = peer.dir->path();
  options.stderrFile = peer.dir->path() / "stderr.txt";
  if (kind == Peer::Moto) {
    // The port is not known yet when the arguments are put together, hence the {port} placeholder;
    // SetUp asks the running process for the actual number.
    options.argv = {"python3", (test::supportDir() / "moto_s3_server.py").string(), "-H", "127.0.0.1", "-p", "{port}"};
  } else {
    auto bin = test::supportDir() / "node" / "node_modules" / ".bin" / "s3rver";
    if (!std::filesystem::exists(bin)) {
      peer.skipReason = "s3rver is not installed (npm install in tests/support/node)";
      return peer;
    }
    std::filesystem::create_directories(peer.dir->path() / "data");
    // The OpenSSL switch is an option of node itself and must come before the script path, since
    // node passes everything after the script on to s3rver.
    options.argv = {"node", "--openssl-legacy-provider", bin.string(), "-d", (peer.dir->path() / "data").string(),
                    "-a", "127.0.0.1", "-p", "{port}", "--allow-mismatched-signatures"};
  }
  options.timeout = std::chrono::seconds(90);  // moto takes long to start on a busy machine
  auto started = test::PeerProcess::startOnFreePort(options);
  if (!started) {
    // A peer that cannot start is recorded as a reason to skip, which SetUp reports for each test
    // that wants this peer.
    peer.skipReason = peerName(kind) + " did not start: " + started.error().localizedDescription();
    return peer;
  }
  peer.process = std::move(*started);
  return peer;
}

// Filled without a lock, so the listing test installs collect only after its uploader threads have
// been joined.
std::vector<std::string> gLines;
void collect(const std::string& line) { gLines.push_back(line); }

class S3ServicePeerTest : public ::testing::TestWithParam<Peer> {
 protected:
  // A skip or a failed assertion in here keeps googletest from running the test body, so the tests
  // can rely on s3 and bucket being ready.
  void SetUp() override {
    RunningPeer& peer = runningPeer(GetParam());
    if (!peer.process) VOG_SKIP_FOR_MISSING_PEER(peer.skipReason);
    endpoint = "http://127.0.0.1:" + std::to_string(peer.process->port());
    // s3rver checks the older signature against its fixed key.
    auto sap = std::make_shared<S3SignatureV1AuthorizationProvider>("S3RVER", "S3RVER");
    s3 = std::make_unique<S3Service>(sap, endpoint, false);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name includes the peer suffix, and its hash is cut to at most six digits: a hash of
    // 7000042 gives 42 and thus "b42-moto". The leading b and the lowercase suffix keep the bucket
    // name legal.
    bucket = fmt::format("b{}-{}", std::hash<std::string>{}(info->name()) % 1000000, peerName(GetParam()));
    VOG_ASSERT_OK(s3->createS3Bucket(bucket, std::nullopt, nullptr));
  }

  Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
  // Builds "/bucket/key", the form S3Service takes. An empty key gives "/bucket/", the prefix that
  // matches the whole bucket.
  std::string path(std::string_view key) { return fmt::format("/{}/{}", bucket, key); }

  // These steps are plain methods that one test calls in turn on one bucket. This one expects the
  // bucket to hold nothing but its own objects, so it runs first, and it deletes them again for
  // DelimiterListings, which also checks the whole bucket.
  void ObjectRoundTripsWithAwkwardNames();
  void ErrorMapping();
  void DelimiterListings();
  void CopyAndDeleteMany();
  void WritesAndDeletesGoToTheWriteLog();
  void BucketOperations();  // deletes the bucket: last

  std::string endpoint;
  std::unique_ptr<S3Service> s3;
  std::string bucket;
};

void S3ServicePeerTest::ObjectRoundTripsWithAwkwardNames() {
  // Each name breaks if escaping goes wrong somewhere: a plus read as a space, an ampersand ending
  // a query value, or "%20" decoded once too often and coming back as a space. The unicode name
  // holds a two-byte and a three-byte UTF-8 sequence.
  const std::string names[] = {"plain", "with space/and $dollar", "plus+equals=amp&semi;", "unicode \xC3\xBC\xE2\x82\xAC",
                               "percent%20literal", "tilde~paren(1)"};
  for (const auto& name : names) {
    Bytes data = bytes("contents of " + name);
    VOG_ASSERT_OK(s3->putData(data, path(name), nullptr)) << name;
    std::uint64_t size = 0;
    auto exists = s3->containsObjectAtPath(path(name), &size, nullptr);
    ASSERT_TRUE(exists.has_value()) << name << ": " << exists.error().localizedDescription();
    EXPECT_TRUE(*exists) << name;
    EXPECT_EQ(size, data.size()) << name;
    auto read = s3->dataAtPath(path(name), nullptr);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().localizedDescription();
    EXPECT_EQ(*read, data) << name;
  }
  auto listed = s3->pathsWithPrefix(path(""), nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().localizedDescription();
  std::vector<std::string> expected;
  for (const auto& name : names) expected.push_back(path(name));
  // S3 lists keys in byte order, and std::string compares its characters as unsigned bytes, so
  // sorting gives the order expected from the listing, non-ASCII name included.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*listed, expected);

  for (const auto& name : names) VOG_ASSERT_OK(s3->deletePath(path(name), nullptr)) << name;
  // An absent object is a successful answer of false, not an error, so the result is checked
  // before its value. The size pointer may be null.
  auto gone = s3->containsObjectAtPath(path(names[1]), nullptr, nullptr);
  VOG_ASSERT_OK(gone);
  EXPECT_FALSE(*gone);
}

void S3ServicePeerTest::ErrorMapping() {
  auto missing = s3->dataAtPath(path("nothing-here"), nullptr);
  ASSERT_FALSE(missing.has_value());
  // A missing key has code -2 in the service's domain, while the missing bucket below gives
  // -51002, so callers can tell the two apart.
  EXPECT_TRUE(missing.error().isErrorWithDomain("S3ServiceErrorDomain", -2));
  EXPECT_EQ(missing.error().userInfoString("AmazonCode"), "NoSuchKey");

  // A missing bucket is no missing object: it says what is missing.
  auto noBucket = s3->dataAtPath("/no-such-bucket-here/k", nullptr);
  ASSERT_FALSE(noBucket.has_value());
  EXPECT_EQ(noBucket.error().code(), -51002);
  EXPECT_EQ(noBucket.error().localizedDescription(),
            "S3 bucket no-such-bucket-here does not exist (or is not reachable with these credentials)");

  // Deleting a bucket that still holds an object is a conflict S3 reports
  // with an error document.
  VOG_ASSERT_OK(s3->putData(bytes("x"), path("keep"), nullptr));
  auto notEmpty = s3->deleteS3Bucket(bucket, nullptr);
  ASSERT_FALSE(notEmpty.has_value());
  EXPECT_EQ(notEmpty.error().code(), -51002);
  EXPECT_EQ(notEmpty.error().userInfoInt("HTTPStatusCode"), 409);
  EXPECT_EQ(notEmpty.error().userInfoString("AmazonCode"), "BucketNotEmpty");

  // The first path lacks the leading slash, the second has no slash after the bucket name. Both
  // give -51003 with a description of their own.
  struct BadPath {
    std::string path;
    std::string description;
  } bad[] = {{"bucket/k", "path must begin with /"}, {"/bucketonly", "path must be of the format /<bucket name>/path"}};
  for (const auto& c : bad) {
    auto deleted = s3->deletePath(c.path, nullptr);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().code(), -51003);
    EXPECT_EQ(deleted.error().localizedDescription(), c.description);
  }
  auto put = s3->putData(bytes("x"), "no-slash", nullptr);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().code(), -51003);
}

TEST_P(S3ServicePeerTest, ListingOf1200KeysTakesThreePagesWithMarkers) {
  std::vector<std::string> keys;
  // Padding to four digits makes key order equal numeric order; unpadded, "objects/1000" would
  // sort before "objects/2" and the index comparisons below would fail.
  for (int i = 0; i < 1200; ++i) keys.push_back(fmt::format("objects/{:04d}", i));
  // Uploaded on several threads: one service serves them all.
  std::atomic<std::size_t> next{0}, failures{0};
  std::vector<std::thread> uploaders;
  for (int t = 0; t < 8; ++t)
    uploaders.emplace_back([&] {
      // next++ hands each index to exactly one thread, and a thread stops at its first index past
      // the end. Failures are only counted here, because a fatal assertion would leave just the
      // lambda, not the test.
      for (std::size_t i = next++; i < keys.size(); i = next++)
        if (!s3->putData(Bytes(), path(keys[i]), nullptr)) ++failures;
    });
  for (auto& thread : uploaders) thread.join();
  ASSERT_EQ(failures.load(), 0u);

  gLines.clear();
  setLogSinkForTesting(collect);
  // Debug level and sink are in force for this one listing and are put back before the first
  // assertion, so a failed listing cannot leave them on. A negative previous level cannot go
  // through the unsigned parameter and becomes LOG_LEVEL_INFO.
  auto previous = currentLogLevel();
  setLogLevel(LOG_LEVEL_DEBUG);
  auto objects = s3->objectsWithPrefix(path("objects/"), nullptr);
  setLogLevel(static_cast<std::uint32_t>(previous < 0 ? LOG_LEVEL_INFO : previous));
  setLogSinkForTesting(nullptr);
  ASSERT_TRUE(objects.has_value()) << objects.error().localizedDescription();
  ASSERT_EQ(objects->size(), 1200u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*objects)[i].path(), path(keys[i]));
    EXPECT_EQ((*objects)[i].size(), 0);
    EXPECT_EQ((*objects)[i].storageClass(), "STANDARD");
  }
  // Counts requests by their log lines: a line must come from S3Request.cpp, be a GET and carry
  // the page size of 500.
  std::vector<std::string> pageRequests;
  for (const auto& line : gLines)
    if (line.find("S3Request.cpp") != std::string::npos && line.find("GET ") != std::string::npos &&
        line.find("max-keys=500") != std::string::npos)
      pageRequests.push_back(line);
  // 1200 keys at 500 a page make pages of 500, 500 and 200. The first request has no marker; each
  // later one names the last key of the page before, index 499 and then 999, with its slash
  // escaped as %2F.
  ASSERT_EQ(pageRequests.size(), 3u);
  EXPECT_EQ(pageRequests[0].find("marker="), std::string::npos);
  EXPECT_NE(pageRequests[1].find("marker=objects%2F0499"), std::string::npos) << pageRequests[1];
  EXPECT_NE(pageRequests[2].find("marker=objects%2F0999"), std::string::npos) << pageRequests[2];

  // Deleting what a listing finds, as the listing goes.
  S3DeleteReceiver deleter(*s3);
  // The prefix "objects/01" matches 0100 to 0199, so 100 objects go and 1100 of the 1200 remain.
  S3Lister lister(s3->s3AuthorizationProvider(), endpoint, path("objects/01"), std::nullopt, deleter);
  VOG_ASSERT_OK(lister.listObjectsWithTargetConnectionDelegate(nullptr));
  auto rest = s3->pathsWithPrefix(path("objects/"), nullptr);
  VOG_ASSERT_OK(rest);
  EXPECT_EQ(rest->size(), 1100u);
}

void S3ServicePeerTest::DelimiterListings() {
  for (std::string key : {"top.txt", "bucketdata/abc/1", "bucketdata/abc/2", "bucketdata/def/x", "bucketdata/z",
                          "bucketdata/sp ace/q", "other/o"})
    VOG_ASSERT_OK(s3->putData(bytes(key), path(key), nullptr)) << key;

  // With a delimiter, everything below a folder collapses into one entry without its trailing
  // slash, merged in order with the plain objects: five keys under bucketdata/ become one path.
  auto all = s3->pathsWithPrefix(path(""), std::string_view("/"), nullptr);
  ASSERT_TRUE(all.has_value()) << all.error().localizedDescription();
  EXPECT_EQ(*all, (std::vector<std::string>{path("bucketdata"), path("other"), path("top.txt")}));

  // Returns names relative to the prefix rather than full paths, and the plain object z appears
  // among the folders.
  auto below = s3->commonPrefixesForPathPrefix(path("bucketdata/"), std::string_view("/"), nullptr);
  ASSERT_TRUE(below.has_value()) << below.error().localizedDescription();
  EXPECT_EQ(*below, (std::vector<std::string>{"abc", "def", "sp ace", "z"}));

  PathReceiver receiver;
  // Used directly, the lister keeps the two kinds apart: objects go to the receiver, folders are
  // collected in foundPrefixes. So z shows up only in the receiver.
  S3Lister lister(s3->s3AuthorizationProvider(), endpoint, path("bucketdata/"), std::string("/"), receiver);
  VOG_ASSERT_OK(lister.listObjectsWithTargetConnectionDelegate(nullptr));
  EXPECT_EQ(receiver.paths(), (std::vector<std::string>{path("bucketdata/z")}));
  EXPECT_EQ(lister.foundPrefixes(), (std::vector<std::string>{path("bucketdata/abc"), path("bucketdata/def"),
                                                              path("bucketdata/sp ace")}));

  struct BadPrefix {
    std::string prefix;
    std::string description;
  } bad[] = {{"/" + bucket, "path must contain S3 bucket name plus path"}, {bucket + "/", "path must start with /"}};
  for (const auto& c : bad) {
    auto listed = s3->pathsWithPrefix(c.prefix, nullptr);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().code(), -51003);
    EXPECT_EQ(listed.error().localizedDescription(), c.description);
  }
}

void S3ServicePeerTest::CopyAndDeleteMany() {
  VOG_ASSERT_OK(s3->putData(bytes("original"), path("src/a b"), nullptr));
  // If the space in "src/a b" cut the copy source short, this object would be copied instead and
  // the content check below would see "decoy".
  VOG_ASSERT_OK(s3->putData(bytes("decoy"), path("src/a"), nullptr));
  // The copy source goes URL-escaped, as S3 requires (s3rver reads it with
  // JavaScript's decodeURI, which leaves %2B escaped, so only moto is asked).
  if (GetParam() == Peer::Moto) {
    // The plus must not arrive as a space, nor the lone percent sign be taken for the start of an
    // escape.
    VOG_ASSERT_OK(s3->putData(bytes("plus"), path("src/1+1%"), nullptr));
    VOG_ASSERT_OK(s3->copy(path("src/1+1%"), path("dst/plus"), nullptr));
    auto plus = s3->dataAtPath(path("dst/plus"), nullptr);
    ASSERT_TRUE(plus.has_value()) << plus.error().localizedDescription();
    EXPECT_EQ(stringFromBytes(*plus), "plus");
  }
  VOG_ASSERT_OK(s3->copy(path("src/a b"), path("dst/copy"), nullptr));
  auto copied = s3->dataAtPath(path("dst/copy"), nullptr);
  ASSERT_TRUE(copied.has_value()) << copied.error().localizedDescription();
  EXPECT_EQ(stringFromBytes(*copied), "original");

  // The broken path sits in the middle to show that deletion goes in order and stops at the first
  // error: the path before it is gone, the one after it is still there.
  std::vector<std::string> paths = {path("src/a b"), "broken", path("dst/copy")};
  auto deleted = s3->deletePaths(paths, nullptr);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().code(), -51003);
  auto first = s3->containsObjectAtPath(path("src/a b"), nullptr, nullptr);
  auto third = s3->containsObjectAtPath(path("dst/copy"), nullptr, nullptr);
  EXPECT_FALSE(*first);
  EXPECT_TRUE(*third);
  VOG_EXPECT_OK(s3->deletePaths(std::vector<std::string>{}, nullptr));
}

void S3ServicePeerTest::BucketOperations() {
  // Hides the member of the same name on purpose of this step: the test's own bucket still holds
  // objects from earlier steps, while this one stays empty and can be deleted.
  const std::string bucket = this->bucket + "-ops";
  VOG_ASSERT_OK(s3->createS3Bucket(bucket, std::nullopt, nullptr));
  auto names = s3->s3BucketNamesWithTargetConnectionDelegate(nullptr);
  ASSERT_TRUE(names.has_value()) << names.error().localizedDescription();
  EXPECT_NE(std::find(names->begin(), names->end(), bucket), names->end());
  EXPECT_TRUE(*s3->s3BucketExists(bucket, nullptr));
  std::string upper = bucket;
  // Bucket names from SetUp start with a lowercase b, so this changes only the case; the lookup
  // has to be case-sensitive.
  upper[0] = 'B';
  EXPECT_FALSE(*s3->s3BucketExists(upper, nullptr));
  auto owner = s3->s3OwnerWithTargetConnectionDelegate(nullptr);
  VOG_ASSERT_OK(owner);
  // The result has two layers: the outer one tells whether the request worked, the inner one
  // whether the answer named an owner.
  ASSERT_TRUE(owner->has_value());
  EXPECT_FALSE((*owner)->idString().empty());

  auto location = s3->locationOfS3Bucket(bucket, nullptr);
  ASSERT_TRUE(location.has_value()) << location.error().localizedDescription();
  EXPECT_EQ(*location, "");
  auto missing = s3->locationOfS3Bucket("no-such-bucket-anywhere", nullptr);
  ASSERT_FALSE(missing.has_value());
  // Asking for the location of a missing bucket gives -2, unlike reading an object from one, which
  // gives -51002.
  EXPECT_EQ(missing.error().code(), -2);
  EXPECT_EQ(missing.error().localizedDescription(), "bucket no-such-bucket-anywhere not found");

  VOG_ASSERT_OK(s3->deleteS3Bucket(bucket, nullptr));
  EXPECT_FALSE(*s3->s3BucketExists(bucket, nullptr));
}

void S3ServicePeerTest::WritesAndDeletesGoToTheWriteLog() {
  S3WriteLog& log = S3WriteLog::sharedS3WriteLog();
  // The log is shared by the whole process and already holds lines from earlier steps; without
  // this the count of two below would not hold.
  log.deleteLog();
  VOG_ASSERT_OK(s3->putData(bytes("x"), path("logged"), nullptr));
  VOG_ASSERT_OK(s3->deletePath(path("logged"), nullptr));
  // This write fails and must leave no line, which is why two lines are expected after three
  // operations.
  ASSERT_FALSE(s3->putData(bytes("x"), "/no-such-bucket-here/k", nullptr).has_value());
  std::ifstream in(log.logPath());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << log.logPath();
  // Only the end of a line is compared, as other text precedes the verb. The space before PUT
  // makes sure that the verb is a whole word.
  EXPECT_TRUE(lines[0].ends_with(" PUT " + path("logged"))) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" DELETE " + path("logged"))) << lines[1];
}

// One test per peer for the quick cases: each test runs in a process of its
// own under ctest, and a peer takes seconds to start.
TEST_P(S3ServicePeerTest, ObjectAndBucketOperations) {
  {
    // The trace names the step in failure messages and ends with its block. A fatal assertion
    // inside a step returns from that step only, so the later ones still run.
    SCOPED_TRACE("round trips");
    ObjectRoundTripsWithAwkwardNames();
  }
  {
    SCOPED_TRACE("delimiter listings");
    DelimiterListings();
  }
  {
    SCOPED_TRACE("error mapping");
    ErrorMapping();
  }
  {
    SCOPED_TRACE("copy and delete many");
    CopyAndDeleteMany();
  }
  {
    SCOPED_TRACE("write log");
    WritesAndDeletesGoToTheWriteLog();
  }
  {
    SCOPED_TRACE("bucket operations");
    BucketOperations();
  }
}

// The generator turns each parameter into the suffix of the test name, as in
// "ObjectAndBucketOperations/moto", which SetUp in turn hashes for the bucket name.
INSTANTIATE_TEST_SUITE_P(Peers, S3ServicePeerTest, ::testing::Values(Peer::Moto, Peer::S3rver),
                         [](const auto& info) { return peerName(info.param); });

}  // namespace
}  // namespace vog
