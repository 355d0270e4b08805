// The Cloud Storage client and its RemoteFS adapter against the fake: path
// splitting, escaping of names that hold "/", paged listings, folder views
// over name prefixes, and the shared RemoteFS contract.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "groundwork/crypto/MD5Hash.h"
#include "destinations/Target.h"
#include "destinations/gcs/GCSRemoteFS.h"
#include "destinations/gcs/GCSTargetConnection.h"
#include "destinations/gcs/GoogleCloudStorage.h"
#include "destinations/oauth/GoogleCloudStorageFactory.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/remote/ObjectCollector.h"
#include "support/GoogleFakeServer.h"
#include "support/PeerProcess.h"
#include "support/RemoteFSContract.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// Exercises the Cloud Storage client directly, then through the RemoteFS adapter. The fixture
// gives each test its own bucket name on one shared fake server, so one test's objects stay out of
// another's listings. Tests store or seed objects, plant canned answers where the service must
// misbehave, then check results and, in places, the fake's log of calls. The log is shared too, so
// counting requests means taking its size beforehand. At the end a factory function hands a ready
// adapter to the common contract suite.
TEST(GoogleCloudStoragePathTest, SplitsProjectBucketAndObjectPath) {
  auto p = GoogleCloudStorage::splitPath("/123/bkt/a/b");
  VOG_ASSERT_OK(p);
  EXPECT_EQ(p->projectNumber, "123");
  EXPECT_EQ(p->bucketName, "bkt");
  EXPECT_EQ(p->objectPath, "/a/b");
  struct Bad {
    const char* path;
    const char* message;
  };
  // A bucket with no object path is refused just like a missing bucket: "/123/bkt" and "/123" give
  // the same message.
  for (const Bad& b : {Bad{"123/bkt/a", "path must start with /"},
                       Bad{"/123/bkt", "path must contain project number plus bucket name plus object path"},
                       Bad{"/123", "path must contain project number plus bucket name plus object path"}}) {
    auto r = GoogleCloudStorage::splitPath(b.path);
    ASSERT_FALSE(r) << b.path;
    EXPECT_TRUE(r.error().isErrorWithDomain("GoogleCloudStorageErrorDomain", -1));
    EXPECT_EQ(r.error().description(), b.message);
  }
}

class GoogleCloudStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    fake_ = test::GoogleFakeServer::shared(&reason);
    if (!fake_) VOG_SKIP_FOR_MISSING_PEER(reason);
    // The process id keeps parallel runs apart and the counter keeps tests apart: the third test
    // of process 4711 gets "bkt4711-3".
    bucket_ = fmt::format("bkt{}-{}", getpid(), ++counter_);
    gcs_ = GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory().googleCloudStorageWithEmailAddress(
        "someone@example.com", "rt-client");
  }
  // Builds the full path that splitPath takes apart, with project number 1: "C/salt" becomes
  // "/1/bkt4711-3/C/salt".
  std::string at(const std::string& name) const { return "/1/" + bucket_ + "/" + name; }

  test::GoogleFakeServer* fake_ = nullptr;
  std::string bucket_;
  std::unique_ptr<GoogleCloudStorage> gcs_;
  // Static because gtest makes a new fixture object for each test; a plain member would restart at
  // 0 and give every test the same bucket.
  static inline int counter_ = 0;
};

TEST_F(GoogleCloudStorageTest, NamesHoldingSlashesTravelEscapedAndComeBackWhole) {
  const Bytes data{'a', '\n', '\r'};  // a body ending in CR keeps its last byte
  VOG_ASSERT_OK(gcs_->putData(data, at("dir/sub/file name+&="), nullptr, nullptr));
  std::uint64_t size = 0;
  auto exists = gcs_->containsObjectAtPath(at("dir/sub/file name+&="), &size, nullptr);
  ASSERT_TRUE(exists && *exists);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(*gcs_->dataAtPath(at("dir/sub/file name+&="), nullptr, nullptr), data);
  bool sawEscaped = false;
  const nlohmann::json stats = fake_->stats();
  for (const auto& call : stats["calls"]) {
    const std::string path = call[1].get<std::string>();
    // The searched text stops before the space in the name, so the check concerns the escaped
    // slashes only, not how the space is written.
    if (path.find("/o/dir%2Fsub%2Ffile") != std::string::npos) sawEscaped = true;
  }
  EXPECT_TRUE(sawEscaped);
  auto objects = gcs_->objectsWithPrefix(at("dir/"), nullptr);
  VOG_ASSERT_OK(objects);
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ((*objects)[0].path(), at("dir/sub/file name+&="));

  // Absence is an ordinary answer to the existence check, but an error (-2) to a read.
  auto missing = gcs_->containsObjectAtPath(at("nothing"), nullptr, nullptr);
  VOG_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
  auto read = gcs_->dataAtPath(at("nothing"), nullptr, nullptr);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().isErrorWithDomain("GoogleCloudStorageErrorDomain", -2));
  EXPECT_EQ(read.error().description(), at("nothing") + " not found");
  VOG_ASSERT_OK(gcs_->deletePath(at("dir/sub/file name+&="), nullptr));
  // The second delete must fail, which also shows that the first one removed the object.
  EXPECT_FALSE(gcs_->deletePath(at("dir/sub/file name+&="), nullptr));
}

// A download whose bytes differ from the MD5 its "x-goog-hash" gives (a
// cache serving a damaged copy with the object's headers) fails the
// checked read; a hash without an MD5 (a composite object) checks nothing.
TEST_F(GoogleCloudStorageTest, ACheckedReadMatchesTheMD5OfTheGoogHash) {
  const Bytes salt = bytesFromString("12345678");
  VOG_ASSERT_OK(gcs_->putData(salt, at("C/salt"), nullptr, nullptr));
  EXPECT_EQ(gcs_->dataAtPath(at("C/salt"), nullptr, nullptr, true).value_or(Bytes{}), salt);
  const std::string md5 = MD5Hash::hashDataBase64Encode(salt).value_or("");
  // "checked" is passed on to the read; "damageSeen" says whether that read must fail.
  struct Case {
    const char* name;
    std::string header;
    bool checked;
    bool damageSeen;
  };
  const std::vector<Case> cases = {
      {"the object's hash", "crc32c=AAAAAA==,md5=" + md5, true, true},
      {"the MD5 alone, first", "md5=" + md5 + ",crc32c=AAAAAA==", true, true},
      {"a composite object's crc32c alone", "crc32c=AAAAAA==", true, false},
      {"an unchecked read", "crc32c=AAAAAA==,md5=" + md5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned body differs from the stored salt in its last digit, while the MD5 in the header
    // was computed from the stored bytes. Each round plants its own answer, matched on the escaped
    // object name.
    fake_->fault({{"match", "/o/C%2Fsalt"},
                  {"method", "GET"},
                  {"status", 200},
                  {"body", "12345679"},
                  {"content_type", "application/octet-stream"},
                  {"headers", {{"x-goog-hash", c.header}}}});
    auto read = gcs_->dataAtPath(at("C/salt"), nullptr, nullptr, c.checked);
    if (!c.damageSeen) {
      // Getting the altered bytes back proves that the canned answer was served, not the stored
      // object.
      EXPECT_EQ(stringFromBytes(read.value_or(Bytes{})), "12345679");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), ErrorCode::DigestMismatch) << read.error().description();
  }
}

TEST_F(GoogleCloudStorageTest, ListingPagesThroughThousandsInTheServicesOrder) {
  // Seeds many/00000 to many/04499.
  fake_->control("seed", {{"bucket", bucket_}, {"name", "many/%05d"}, {"count", 4500}});
  // "zz" sorts after the digits, so this object with an unreadable date must come last in the
  // listing.
  fake_->control("seed", {{"bucket", bucket_}, {"name", "many/zz-odd-date"}, {"updated_text", "yesterday"}});
  // Taken after seeding and just before the listing, so the difference counts the listing's
  // requests alone.
  const auto before = fake_->stats()["calls"].size();
  ObjectCollector receiver;
  VOG_ASSERT_OK(gcs_->listObjectsWithPrefix(at("many/"), receiver, nullptr));
  // Pages of what the service gives at most, asked for as such.
  const nlohmann::json calls = fake_->stats()["calls"];
  // 4501 objects at 1000 a page make four full pages and a fifth with 501.
  ASSERT_EQ(calls.size() - before, 5u);
  for (std::size_t i = before; i < calls.size(); ++i) {
    EXPECT_NE(calls[i][1].get<std::string>().find("maxResults=1000"), std::string::npos) << calls[i][1];
  }
  const auto& objects = receiver.objects();
  ASSERT_EQ(objects.size(), 4501u);
  // ASSERT stops at the first name out of place; EXPECT could report thousands.
  for (std::size_t i = 0; i < 4500; ++i) ASSERT_EQ(objects[i].path(), at(fmt::format("many/{:05d}", i)));
  EXPECT_EQ(objects[0].size(), 1);
  EXPECT_GT(objects[0].lastModified().timeIntervalSince1970(), 1e9);
  EXPECT_EQ(objects.back().lastModified().timeIntervalSince1970(), 0);  // listed, without a date
}

TEST_F(GoogleCloudStorageTest, CommonPrefixesGiveTheFolderView) {
  for (const char* name : {"top/file", "top/sub/inner", "top/sub/deeper/x", "topless"}) {
    VOG_ASSERT_OK(gcs_->putData(Bytes{'x'}, at(name), nullptr, nullptr));
  }
  // An object directly below the prefix appears by name, and the two objects under "top/sub/" fold
  // into one "sub". "topless" stays out because the prefix ends in a slash.
  auto names = gcs_->commonPrefixesForPathPrefix(at("top/"), std::string("/"), nullptr);
  VOG_ASSERT_OK(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"file", "sub"}));
}

TEST_F(GoogleCloudStorageTest, RepeatedPageTokenEndsTheListing) {
  // A server that keeps sending the same token must not hold the listing for ever.
  fake_->control("seed", {{"bucket", bucket_}, {"name", "loop/%04d"}, {"count", 2100}});
  // Up to five listing requests get an empty page with the same token, so the client must notice
  // the repeat and fail with -1, not return a partial listing as complete.
  fake_->fault({{"match", "/b/" + bucket_ + "/o"},
                {"method", "GET"},
                {"status", 200},
                {"count", 5},
                {"body", {{"items", nlohmann::json::array()}, {"nextPageToken", "same"}}}});
  ObjectCollector receiver;
  auto r = gcs_->listObjectsWithPrefix(at("loop/"), receiver, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isErrorWithDomain("GoogleCloudStorageErrorDomain", -1));
  // The fake is shared, so canned answers left from the five must not reach a later test.
  fake_->reset();
}

TEST_F(GoogleCloudStorageTest, AdapterAnswersWithoutASecretWhereItNeedsNone) {
  // Static because the maker installed below stays in place after this test returns and still
  // refers to this keychain.
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  Target target("0D6E7F80-1A2B-4C3D-8E9F-0A1B2C3D4E5F",
                *EndpointURL::createWithString("googlecloudstorage://nobody@gcs/1/" + bucket_), TargetSchedule(),
                false);
  // No secret was set for this target, so the existence check fails with -25, while the calls
  // after it answer without one.
  GCSRemoteFS fs(target);
  auto exists = fs.fileExistsAtPath(at("x"), nullptr, nullptr);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().code(), -25);
  // The largest signed 64-bit value, 2^63 - 1.
  EXPECT_EQ(*fs.freeBytesAtPath("/", nullptr), 9'223'372'036'854'775'807ull);
  VOG_EXPECT_OK(fs.createDirectoryAtPath(at("d"), true, nullptr));
  EXPECT_EQ(fs.isObjectRestoredAtPath(at("x"), nullptr).error().description(),
            "isObjectRestoredAtPath is not supported by GCSRemoteFS");
  EXPECT_EQ(fs.restoreObjectAtPath(at("x"), 1, nullptr, nullptr).error().description(),
            "restoreObjectAtPath is not supported by GCSRemoteFS");
  auto connection = target.newConnection();
  VOG_ASSERT_OK(connection);
  // The cast gives null for any other connection class, so this checks which one the URL's scheme
  // selected.
  EXPECT_NE(dynamic_cast<GCSTargetConnection*>(connection->get()), nullptr);
}

using test::RemoteFSContract;

// Builds a new adapter on its own bucket at each call. Without the fake it returns early with only
// skipReason set and no file system.
test::RemoteFSContractSubject gcsSubject() {
  static std::atomic<int> counter{0};
  test::RemoteFSContractSubject subject;
  std::string reason;
  if (test::GoogleFakeServer::shared(&reason) == nullptr) {
    subject.skipReason = reason;
    return subject;
  }
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  // The counter starts at 0 and rises with each call, so no two subjects in this process share a
  // bucket.
  const std::string bucket = fmt::format("contract{}-{}", getpid(), counter++);
  Target target("1D6E7F80-1A2B-4C3D-8E9F-0A1B2C3D4E5F",
                *EndpointURL::createWithString("googlecloudstorage://someone@gcs/1/" + bucket), TargetSchedule(),
                false);
  (void)target.setSecret("rt-contract", {});
  subject.fs = std::make_shared<GCSRemoteFS>(target);
  subject.root = "/1/" + bucket + "/root";
  return subject;
}

// The function itself is passed, not its result, so registering the suite neither looks for the
// fake nor creates an adapter.
INSTANTIATE_TEST_SUITE_P(GoogleCloudStorage, RemoteFSContract,
                         ::testing::Values(test::RemoteFSContractBackend{"gcs", gcsSubject, false, false, true}),
                         test::remoteFSContractName);

}  // namespace
}  // namespace vog
