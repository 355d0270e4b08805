// What only moto_server emulates: signature checking (version 4, with the
// region's host routed to loopback), lifecycle configurations and the Glacier
// storage class with restores.
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/s3/LifecycleConfiguration.h"
#include "groundwork/s3/S3AuthorizationProviderFactory.h"
#include "groundwork/s3/S3Request.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Runs the S3 client against a real moto_server process. The fixture's suite shares one server
// without authentication, and each step works in a bucket of its own, changes it through S3Service
// and reads the stored state back. The signature test starts a second server that checks
// signatures, creates a key there, and sends the region's host name to loopback through the
// connection factory. That route belongs to the shared factory, so the test removes it at its end.
// When a server does not start, the tests are skipped. The id below is the base of the lifecycle
// rule ids; stored rules add a number to it.
constexpr const char* kPolicyId = "Vog S3Glacier Lifecycle Policy DO NOT MODIFY";

// Returns null when the server does not start, which callers turn into a skip. The directory
// belongs to the caller and must outlive the process, which runs in it and writes its error output
// there.
std::unique_ptr<test::PeerProcess> startMoto(test::ScratchDir& dir, bool withAuthentication) {
  test::PeerOptions options;
  options.argv = {"python3", (test::supportDir() / "moto_s3_server.py").string(), "-H", "127.0.0.1", "-p", "{port}"};
  options.workingDirectory = dir.path();
  options.stderrFile = dir.path() / "stderr.txt";
  // moto lets this many first calls through before it begins to check signatures, which leaves
  // room to create the key that later requests are signed with.
  if (withAuthentication) options.env = {{"INITIAL_NO_AUTH_ACTION_COUNT", "3"}};
  options.timeout = std::chrono::seconds(90);  // moto takes long to start on a busy machine
  auto started = test::PeerProcess::startOnFreePort(options);
  if (!started) return nullptr;
  return std::move(*started);
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class S3MotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    // Releasing an empty pointer gives null, so a failed start reaches SetUp as a null moto_.
    moto_ = startMoto(*dir_, false).release();
  }
  static void TearDownTestSuite() {
    // The process goes first because its working directory and error file are in the scratch
    // directory.
    delete moto_;
    delete dir_;
  }
  void SetUp() override {
    // The lines below use moto_, so a missing server has to end SetUp here.
    if (moto_ == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
    endpoint = "http://127.0.0.1:" + std::to_string(moto_->port());
    // The key is arbitrary: this server was started without authentication.
    s3 = std::make_unique<S3Service>(std::make_shared<S3SignatureV1AuthorizationProvider>("a", "s"), endpoint, false);
  }

  // Reads the stored document with a plain request instead of a service call, so the checks see
  // what the server holds. The path "/bucket/" names the bucket itself, and the lifecycle query
  // selects its configuration.
  Result<LifecycleConfiguration> configuration() {
    auto request = S3Request::create("GET", endpoint, "/" + bucket + "/", std::string("lifecycle"),
                                     s3->s3AuthorizationProvider());
    auto data = request->dataWithTargetConnectionDelegate(nullptr);
    if (!data) return fail(data.error());
    return LifecycleConfiguration::createWithData(*data);
  }

  void LifecycleRuleIsAddedBesideTheUsersOwnRules();
  void RuleWithTheBarePolicyIdIsReplaced();
  void GlacierStorageClassAndRestore();
  // Has to run before the step methods, which all work on the bucket named here. A new bucket for
  // each step keeps one step's rules and objects out of the next one's counts.
  void useBucket(const std::string& name) {
    bucket = name;
    VOG_ASSERT_OK(s3->createS3Bucket(bucket, std::nullopt, nullptr));
  }

  // Static because the suite's set-up and tear-down are static; the members below are made anew
  // for each test.
  static inline test::ScratchDir* dir_ = nullptr;
  static inline test::PeerProcess* moto_ = nullptr;
  std::string endpoint;
  std::unique_ptr<S3Service> s3;
  std::string bucket;
};

void S3MotoTest::LifecycleRuleIsAddedBesideTheUsersOwnRules() {
  // A new bucket has no lifecycle configuration at all. That has to come back as false, not as an
  // error.
  auto absent = s3->containsLifecyclePolicyWithId(kPolicyId, bucket, nullptr);
  ASSERT_TRUE(absent.has_value()) << absent.error().localizedDescription();
  EXPECT_FALSE(*absent);

  // The user's own rule, in the newer form with a filter.
  std::string userRule =
      "<LifecycleConfiguration><Rule><ID>users expiry</ID><Filter><Prefix>logs/</Prefix></Filter>"
      "<Status>Enabled</Status><Expiration><Days>30</Days></Expiration></Rule></LifecycleConfiguration>";
  {
    // Sent as a raw request so that the bucket holds a rule which the service did not write.
    auto request = S3Request::create("PUT", endpoint, "/" + bucket + "/", std::string("lifecycle"),
                                     s3->s3AuthorizationProvider());
    Bytes body = bytes(userRule);
    request->setRequestBody(body);
    request->setRequestHeader("application/xml", "Content-Type");
    VOG_ASSERT_OK(request->dataWithTargetConnectionDelegate(nullptr));
  }

  // Two prefixes give two rules, numbered 0 and 1. The "&" in the second must survive being
  // written as XML and read back.
  std::vector<std::string> prefixes = {"folder/glacier/", "a&b/glacier/"};
  auto put = s3->putGlacierLifecyclePolicyWithId(kPolicyId, prefixes, bucket, 0, nullptr);
  ASSERT_TRUE(put.has_value()) << put.error().localizedDescription();
  auto config = configuration();
  ASSERT_TRUE(config.has_value()) << config.error().localizedDescription();
  // The user's rule stays first and unchanged, and the new ones are added after it.
  EXPECT_EQ(config->ruleIds(), (std::vector<std::string>{"users expiry", std::string(kPolicyId) + "-0",
                                                         std::string(kPolicyId) + "-1"}));
  EXPECT_EQ(config->rules()[1].prefix, "folder/glacier/");
  EXPECT_EQ(config->rules()[2].prefix, "a&b/glacier/");
  // This prefix was given inside a Filter element and is read from there.
  EXPECT_EQ(config->rules()[0].prefix, "logs/");

  EXPECT_TRUE(*s3->containsLifecyclePolicyWithId(kPolicyId, bucket, nullptr));
  // With a prefix, the policy counts as present only if one of its rules has that prefix; without
  // one, any numbered rule of the policy is enough. This lets a caller find out whether its own
  // folder is covered.
  EXPECT_TRUE(*s3->containsLifecyclePolicyWithId(kPolicyId, bucket, nullptr, std::string_view("a&b/glacier/")));
  EXPECT_FALSE(*s3->containsLifecyclePolicyWithId(kPolicyId, bucket, nullptr, std::string_view("other/glacier/")));

  // Another folder of the same bucket adds its prefix; nobody's rule is lost.
  std::vector<std::string> other = {"other/glacier/"};
  VOG_ASSERT_OK(s3->putGlacierLifecyclePolicyWithId(kPolicyId, other, bucket, 0, nullptr));
  config = configuration();
  VOG_ASSERT_OK(config);
  // One user rule, two from the first call and one from the second make four. A put that replaced
  // the document or reused the first call's ids would leave fewer.
  EXPECT_EQ(config->ruleIds().size(), 4u);
  EXPECT_TRUE(config->containsRuleWithId("users expiry"));
  EXPECT_TRUE(*s3->containsLifecyclePolicyWithId(kPolicyId, bucket, nullptr, std::string_view("other/glacier/")));
  EXPECT_TRUE(*s3->containsLifecyclePolicyWithId(kPolicyId, bucket, nullptr, std::string_view("folder/glacier/")));
}

// Starts from a rule whose ID is the policy id without a number. The service does not count it as
// the policy, and the next put must take it away, not leave two rules for the same prefix.
void S3MotoTest::RuleWithTheBarePolicyIdIsReplaced() {
  std::string old = "<LifecycleConfiguration><Rule><ID>" + std::string(kPolicyId) +
                    "</ID><Prefix>glacier/</Prefix><Status>Enabled</Status><Transition><Days>0</Days>"
                    "<StorageClass>GLACIER</StorageClass></Transition></Rule></LifecycleConfiguration>";
  auto request = S3Request::create("PUT", endpoint, "/" + bucket + "/", std::string("lifecycle"),
                                   s3->s3AuthorizationProvider());
  Bytes body = bytes(old);
  request->setRequestBody(body);
  request->setRequestHeader("application/xml", "Content-Type");
  VOG_ASSERT_OK(request->dataWithTargetConnectionDelegate(nullptr));

  EXPECT_FALSE(*s3->containsLifecyclePolicyWithId(kPolicyId, bucket, nullptr));
  std::vector<std::string> prefixes = {"glacier/"};
  VOG_ASSERT_OK(s3->putGlacierLifecyclePolicyWithId(kPolicyId, prefixes, bucket, 0, nullptr));
  auto config = configuration();
  VOG_ASSERT_OK(config);
  // Only the numbered rule remains, so the bare one was replaced and not merged like a user's
  // rule.
  EXPECT_EQ(config->ruleIds(), (std::vector<std::string>{std::string(kPolicyId) + "-0"}));
  EXPECT_TRUE(*s3->containsLifecyclePolicyWithId(kPolicyId, bucket, nullptr));
}

void S3MotoTest::GlacierStorageClassAndRestore() {
  const std::string path = "/" + bucket + "/glacier/C0FFEE/objects/abc";
  VOG_ASSERT_OK(s3->putData(bytes("frozen"), path, nullptr));
  auto restored = s3->isObjectRestoredAtPath(path, nullptr);
  VOG_ASSERT_OK(restored);
  // An object that was never archived counts as restored, because it can be read as it is.
  EXPECT_TRUE(*restored);

  VOG_ASSERT_OK(s3->setStorageClass("GLACIER", path, nullptr));
  auto objects = s3->objectsWithPrefix("/" + bucket + "/glacier/", nullptr);
  VOG_ASSERT_OK(objects);
  ASSERT_EQ(objects->size(), 1u);
  // The listing shows the new class while the size is still the six bytes of "frozen": only the
  // class has changed.
  EXPECT_EQ((*objects)[0].storageClass(), "GLACIER");
  EXPECT_EQ((*objects)[0].size(), 6);

  restored = s3->isObjectRestoredAtPath(path, nullptr);
  VOG_ASSERT_OK(restored);
  EXPECT_FALSE(*restored) << "a GLACIER object without x-amz-restore has no readable copy";
  auto read = s3->dataAtPath(path, nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), -51002);
  // The server's own code is kept in the error, so a caller can tell an archived object from a
  // missing one or a denied one.
  EXPECT_EQ(read.error().userInfoString("AmazonCode"), "InvalidObjectState");

  auto restore = s3->restoreObjectAtPath(path, 3, nullptr);
  ASSERT_TRUE(restore.has_value()) << restore.error().localizedDescription();
  EXPECT_FALSE(*restore);  // 202: a restore began
  // moto completes a restore at once, so the state can be asked right after the request.
  restored = s3->isObjectRestoredAtPath(path, nullptr);
  VOG_ASSERT_OK(restored);
  EXPECT_TRUE(*restored);
  auto again = s3->restoreObjectAtPath(path, 3, nullptr);
  VOG_ASSERT_OK(again);
  // The same call answers true when there is nothing left to start, which lets a caller repeat it
  // without harm.
  EXPECT_TRUE(*again);  // already restored
  read = s3->dataAtPath(path, nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().localizedDescription();
  EXPECT_EQ(stringFromBytes(*read), "frozen");
}

// One test for the three cases: each test runs in a process of its own under
// ctest, and moto takes seconds to start.
TEST_F(S3MotoTest, LifecycleAndGlacier) {
  {
    SCOPED_TRACE("lifecycle merge");
    useBucket("lifecycle-merge");
    LifecycleRuleIsAddedBesideTheUsersOwnRules();
  }
  {
    SCOPED_TRACE("bare policy id");
    useBucket("lifecycle-bare-id");
    RuleWithTheBarePolicyIdIsReplaced();
  }
  {
    SCOPED_TRACE("glacier");
    useBucket("glacier-restore");
    GlacierStorageClassAndRestore();
  }
}

// Version 4 signatures checked by moto: the region's own host is routed to the
// loopback peer, so the request is signed exactly as for Amazon.
TEST(S3MotoSignatureTest, Version4RequestsAreAcceptedAndAWrongSecretIsRefused) {
  // Declared before the server so that it is destroyed after it, when the process no longer uses
  // the directory.
  test::ScratchDir dir;
  auto moto = startMoto(dir, true);
  if (!moto) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  int status = 0;
  // Runs first because it relies on the initial calls that moto does not check. Its output is the
  // access key on one line and the secret key on the next.
  std::string keys =
      test::runCommand("python3 " + test::shellQuoted((test::supportDir() / "moto_iam_key.py").string()) +
                           " http://127.0.0.1:" + std::to_string(moto->port()),
                       &status);
  ASSERT_EQ(status, 0) << keys;
  std::istringstream lines(keys);
  std::string accessKey, secretKey;
  std::getline(lines, accessKey);
  std::getline(lines, secretKey);

  const std::string host = "s3-eu-west-1." + std::string(kAWSDomain);
  // Connections to the region's host on port 80 go to moto's port instead. Only the connection is
  // redirected: the URL, the Host header and thus the signed text keep the region's name.
  HTTPConnectionFactory::theFactory().setConnectToForTesting(
      {fmt::format("{}:80:127.0.0.1:{}", host, moto->port())});
  const std::string endpoint = "http://" + host;
  auto sap = S3AuthorizationProviderFactory::shared().providerForEndpoint(endpoint, accessKey, secretKey);
  // Without this check the test could pass with another signature version and prove nothing about
  // version 4.
  ASSERT_EQ(sap->signatureVersion(), 4);
  S3Service s3(sap, endpoint, false);

  // The location has to agree with the region in the host name, since the request is signed for
  // that region.
  VOG_ASSERT_OK(s3.createS3Bucket("signed", std::string_view("eu-west-1"), nullptr));
  // moto rebuilds the request path with its web framework's escaping, which
  // leaves sub-delimiters such as "$" unescaped where AWS escapes them; names
  // with those, and non-ASCII names (which it signs decoded), are covered by
  // the published example and botocore instead.
  const std::string names[] = {"/signed/my folder/file name.txt", "/signed/t~d_d.x-0"};
  // The first name has spaces, which must be escaped the same way in the signed text and in the
  // URL. The second has "~", "_", "." and "-", which must stay unescaped.
  for (const auto& path : names) {
    auto put = s3.putData(bytes("Welcome to Amazon S3."), path, nullptr);
    ASSERT_TRUE(put.has_value()) << path << ": " << put.error().localizedDescription();
    auto read = s3.dataAtPath(path, nullptr);
    ASSERT_TRUE(read.has_value()) << path << ": " << read.error().localizedDescription();
    EXPECT_EQ(stringFromBytes(*read), "Welcome to Amazon S3.");
  }
  // (moto also unescapes "/" in query values before it signs, where AWS keeps %2F.)
  auto listed = s3.pathsWithPrefix("/signed/my fo", nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().localizedDescription();
  // The listing sends "my fo" as a query value, so this also covers the signing of a query with a
  // space in it.
  EXPECT_EQ(*listed, (std::vector<std::string>{"/signed/my folder/file name.txt"}));
  auto lifecycle = s3.containsLifecyclePolicyWithId(kPolicyId, "signed", nullptr);
  ASSERT_TRUE(lifecycle.has_value()) << lifecycle.error().localizedDescription();
  std::vector<std::string> prefixes = {"glacier/"};
  // This request signs a body and a query without a value, unlike the object requests above.
  auto putRule = s3.putGlacierLifecyclePolicyWithId(kPolicyId, prefixes, "signed", 0, nullptr);
  ASSERT_TRUE(putRule.has_value()) << putRule.error().localizedDescription();
  EXPECT_TRUE(*s3.containsLifecyclePolicyWithId(kPolicyId, "signed", nullptr));

  // The access key is still valid and only the secret differs, so the refusal shows that moto
  // really checked the signatures accepted above.
  S3Service wrong(S3AuthorizationProviderFactory::shared().providerForEndpoint(endpoint, accessKey, "not the secret"),
                  endpoint, false);
  auto refused = wrong.dataAtPath(names[0], nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), -51002);
  EXPECT_EQ(refused.error().userInfoInt("HTTPStatusCode"), 403);
  EXPECT_EQ(refused.error().userInfoString("AmazonCode"), "SignatureDoesNotMatch");
  // The factory is shared, so a route left in place would send later requests for this host to a
  // server that is gone.
  HTTPConnectionFactory::theFactory().setConnectToForTesting({});
}

}  // namespace
}  // namespace vog
