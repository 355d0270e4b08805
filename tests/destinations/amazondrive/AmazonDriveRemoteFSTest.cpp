// The Amazon Drive RemoteFS and TargetConnection: the shared RemoteFS
// contract against the loopback stand-in, the adapter's own answers (no
// secret, restore refusals, moves with trailing slashes), the connection's
// listing of stored objects by SHA-1 over all three object layouts, and
// Target::newConnection for the type.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/amazondrive/AmazonDriveRemoteFS.h"
#include "destinations/amazondrive/AmazonDriveTargetConnection.h"
#include "destinations/amazondrive/AmazonDriveTestSupport.h"
#include "support/RemoteFSContract.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

using test::bytesOf;
using test::RemoteFSContract;
using test::textOf;

Target amazonTarget(const std::string& uuid, const std::string& path = "/Vog") {
  return test::makeTarget("amazondrive://me@drive.amazonaws.com" + path, uuid);
}

// One destination per contract test: its own UUID (and so its own cache files) and secret.
test::RemoteFSContractSubject amazonSubject() {
  // Held by a static pointer that is never deleted, so one scratch library serves every contract
  // test and no destructor runs at exit.
  static auto* library = new test::ScratchLibrary();  // for the program
  (void)library;
  static std::atomic<int> counter{0};
  test::RemoteFSContractSubject subject;
  auto* fake = test::AmazonDriveFake::shared();
  // On this return fs and root are unset, so skipReason has to be looked at before the subject is
  // used.
  if (fake == nullptr) {
    subject.skipReason = "the Amazon Drive stand-in did not start";
    return subject;
  }
  fake->install();
  test::useInMemoryKeychain();
  // One number feeds both the UUID and the root, which keeps them in step: n = 7 gives
  // ADC00007-0000-4000-8000-000000000000 and /contract7. The padding to four digits keeps the
  // UUID's first group at eight characters up to n = 9999.
  const int n = counter++;
  Target target = amazonTarget(fmt::format("ADC0{:04}-0000-4000-8000-000000000000", n));
  // The in-memory keychain has to be in place before this stores the secret. A fatal assertion
  // would not compile here, because it returns void from a function that returns a subject.
  VOG_EXPECT_OK(target.setSecret("refresh-token", {}));
  subject.fs = std::make_shared<AmazonDriveRemoteFS>(target);
  subject.root = fmt::format("/contract{}", n);
  return subject;
}

INSTANTIATE_TEST_SUITE_P(AmazonDrive, RemoteFSContract,
                         ::testing::Values(test::RemoteFSContractBackend{"amazondrive", amazonSubject, true, false,
                                                                         true}),
                         test::remoteFSContractName);

class AmazonDriveRemoteFSTest : public test::AmazonDriveTestBase {};

TEST_F(AmazonDriveRemoteFSTest, WithoutASecretForwardedOperationsFailAndFixedAnswersStay) {
  // Construction succeeds without a secret; the error appears only when an operation needs one.
  AmazonDriveRemoteFS fs(amazonTarget("BDC00000-0000-4000-8000-000000000001"));
  auto read = fs.contentsOfFileAtPath("/Vog/x", nullptr, nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), ErrorCode::SecretMissing);
  EXPECT_TRUE(read.error().localizedDescription().starts_with("Secret key not found in keychain for target"))
      << read.error().localizedDescription();
  EXPECT_FALSE(fs.writeData(bytesOf("x"), "/Vog/x", nullptr, nullptr).has_value());
  EXPECT_FALSE(fs.freeBytesAtPath("/", nullptr).has_value());
  // Three operations have failed by now, and none of them reached the service.
  EXPECT_EQ(fake->requests().size(), 0u);

  EXPECT_EQ(fs.errorDomain(), "RemoteFSErrorDomain");
  VOG_EXPECT_OK(fs.updateFingerprintWithTargetConnectionDelegate(nullptr));
  auto restored = fs.isObjectRestoredAtPath("/Vog/x", nullptr);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().code(), -1);
  EXPECT_EQ(restored.error().localizedDescription(), "isObjectRestoredAtPath is not supported by AmazonDriveRemoteFS");
  auto restore = fs.restoreObjectAtPath("/Vog/x", 1, nullptr, nullptr);
  ASSERT_FALSE(restore.has_value());
  EXPECT_EQ(restore.error().localizedDescription(), "restoreObjectAtPath is not supported by AmazonDriveRemoteFS");
}

TEST_F(AmazonDriveRemoteFSTest, FoldersWithATrailingSlashAndMoves) {
  Target target = amazonTarget("BDC00000-0000-4000-8000-000000000002");
  VOG_ASSERT_OK(target.setSecret("refresh-token", {}));
  AmazonDriveRemoteFS fs(target);
  VOG_ASSERT_OK(fs.writeData(bytesOf("m"), "/Vog/from/file", nullptr, nullptr));
  for (const char* path : {"/Vog/from", "/Vog/from/"}) {
    // Reset on each pass, so the answer for the first spelling cannot satisfy the check for the
    // second.
    bool isDirectory = false;
    EXPECT_TRUE(fs.fileExistsAtPathIsDirectory(path, &isDirectory, nullptr).value_or(false)) << path;
    EXPECT_TRUE(isDirectory) << path;
  }
  // Nothing has been written under /Vog/to yet, so the move has to make that folder as well as
  // drop the slash from both paths.
  VOG_ASSERT_OK(fs.moveObjectAtPath("/Vog/from/file/", "/Vog/to/file/", nullptr));
  EXPECT_EQ(textOf(fs.contentsOfFileAtPath("/Vog/to/file", nullptr, nullptr).value_or(Bytes())), "m");
  // The fallback is the wrong answer, so a failed look-up fails the test instead of passing as
  // "absent".
  EXPECT_FALSE(fs.fileExistsAtPath("/Vog/from/file", nullptr, nullptr).value_or(true));
}

TEST_F(AmazonDriveRemoteFSTest, TheConnectionKeysStoredObjectsByTheSHA1OfEveryLayout) {
  Target target = amazonTarget("BDC00000-0000-4000-8000-000000000003", "/backup");
  VOG_ASSERT_OK(target.setSecret("refresh-token", {}));
  auto made = target.newConnection();
  ASSERT_TRUE(made.has_value()) << made.error().localizedDescription();
  // The cast checks the type that newConnection chose; the pointer is borrowed from made and must
  // not outlive it.
  auto* connection = dynamic_cast<AmazonDriveTargetConnection*>(made->get());
  ASSERT_NE(connection, nullptr);

  const std::string computer = "C0C0C0C0-1111-4222-8333-444444444444";
  const std::string objects = "/backup/" + computer + "/objects/";
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  // The layouts split the 40 digits as 40, 2 + 38 and 2 + 2 + 36. The fourth path joins to 2 + 39
  // = 41 characters, which is no SHA-1, so four files are written but three are expected in the
  // map.
  for (const std::string& path : {objects + a, objects + "bb/" + b.substr(2), objects + "cc/cc/" + c.substr(4),
                                  objects + "dd/" + std::string(39, 'd')}) {
    VOG_ASSERT_OK(connection->writeData(bytesOf(path), path, nullptr, nullptr)) << path;
  }
  // Both values of the flag must give the same map for these objects.
  for (bool glacier : {false, true}) {
    auto map = connection->objectsBySHA1ForTargetEndpoint(target.endpoint(), glacier, computer, nullptr);
    ASSERT_TRUE(map.has_value()) << map.error().localizedDescription();
    EXPECT_EQ(map->size(), 3u);
    // Fatal, because at() below would throw on a missing key.
    ASSERT_TRUE(map->contains(a) && map->contains(b) && map->contains(c));
    // The key is the rejoined SHA-1, while the record keeps the path with its folders as stored.
    EXPECT_EQ(map->at(b).path(), objects + "bb/" + b.substr(2));
    EXPECT_EQ(map->at(c).path(), objects + "cc/cc/" + c.substr(4));
  }
}

}  // namespace
}  // namespace vog
