// OneDrive's request rules and client behaviour against the service fake:
// how answers become errors, which failures are retried (asking the job or
// not, after which pause), the token refresh, that the token only ever
// travels in the Authorization header of API calls, paging and a repeated
// page link, and upload sessions that restart from the first byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/Target.h"
#include "destinations/oauth/OAuthClientCredentials.h"
#include "destinations/oauth/OneDriveFactory.h"
#include "destinations/onedrive/OneDrive.h"
#include "destinations/onedrive/OneDriveErrorResult.h"
#include "destinations/onedrive/OneDriveRequest.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "repository/StorageTestSupport.h"
#include "support/ProviderFake.h"
#include "support/ProviderServiceTest.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

using test::bytesOf;

// Drives the OneDrive client through failures and checks both its answer and the way it got there.
// The first two tests call the error mapping and the request builders directly; the others share a
// fixture that starts the service fake and makes a client. Such a test plants faults that match a
// path, makes one client call, then reads the fake's request log, the recorded pauses in sleeps_
// and the number of questions put to the Asker. Access tokens live in the process-wide
// OneDriveFactory, so refreshes are compared with a count taken just before. Without a fake, the
// fixture's tests skip themselves.
TEST(OneDriveErrorResultTest, AnswersBecomeErrorsOfTheOneDriveDomain) {
  struct Case {
    std::int32_t status;
    const char* contentType;
    const char* body;
    std::int64_t code;
    const char* description;
    // Null means that the error must carry no "code" entry at all, which differs from an empty
    // one.
    const char* serviceCode;
  };
  // 404 and 403 turn into the codes -2 and -12; the other statuses stay the code as they are. The
  // description is the service's message if there is one. A JSON body without a usable message
  // gives just "HTTP error 409", while a body that is not JSON, by its type or its content, gives
  // the request line in front of the status.
  const Case cases[] = {
      {404, "application/json", R"({"error":{"code":"itemNotFound","message":"gone"}})", -2, "gone", "itemNotFound"},
      {403, "application/json; charset=utf-8", R"({"error":{"code":"accessDenied","message":"no"}})", -12, "no",
       "accessDenied"},
      {409, "application/json", R"({"error":{"code":"nameAlreadyExists"}})", 409, "HTTP error 409",
       "nameAlreadyExists"},
      {429, "application/json", R"({"error":{"code":"activityLimitReached","message":"slow down"}})", 429,
       "slow down", "activityLimitReached"},
      {503, "text/html", "<html>busy</html>", 503, "GET https://graph.microsoft.com/v1.0/x: HTTP error 503", nullptr},
      {500, "application/json", "{not json", 500, "GET https://graph.microsoft.com/v1.0/x: HTTP error 500", nullptr},
      {400, "application/json", R"({"error":"a text, not an object"})", 400, "HTTP error 400", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Error e = OneDriveErrorResult("GET https://graph.microsoft.com/v1.0/x", bytesOf(c.body),
                                        std::string(c.contentType), c.status)
                        .error();
    EXPECT_EQ(e.domain(), kOneDriveErrorDomain);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.description(), c.description);
    EXPECT_EQ(e.userInfoString("code"), c.serviceCode ? std::optional<std::string>(c.serviceCode) : std::nullopt);
  }
}

TEST(OneDriveRequestTest, BadPathsAndQueriesAreRefusedBeforeAnythingIsSent) {
  auto& store = OneDriveFactory::sharedOneDriveFactory();
  auto query = OneDriveRequest::create("GET", "/me/drive", std::string_view("?a=b"), "r", store, nullptr);
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().description(), "query string may not begin with a ?");
  auto path = OneDriveRequest::create("GET", "me/drive", std::nullopt, "r", store, nullptr);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().description(), "path must begin with /");
  // Links handed out by the service are checked as well: one to a foreign host must not get a
  // request with the token, and an upload link over plain http is refused.
  EXPECT_FALSE(OneDriveRequest::createWithServiceLink("GET", "https://elsewhere.test/v1.0/me", "r", store, nullptr));
  EXPECT_FALSE(OneDriveRequest::createPreauthenticated("PUT", "http://files.onedrive.test/up", nullptr));
  for (const char* bad : {"relative", "/a//b", "/a/../b", "/./a"}) EXPECT_FALSE(OneDrive::itemAPIPath(bad)) << bad;
  EXPECT_EQ(*OneDrive::itemAPIPath("/"), "/me/drive/root");
  // A path below the root is wrapped in colons, with the child segment after the second one. The
  // slash at the end is dropped, and '#' and '?' are escaped, as they would otherwise begin a
  // fragment or a query.
  EXPECT_EQ(*OneDrive::itemAPIPath("/a b/#c?/", "children"), "/me/drive/root:/a%20b/%23c%3F:/children");
}

using test::Asker;

class OneDriveServiceTest : public test::ProviderServiceTest<OneDrive> {
 protected:
  void SetUp() override {
    start(
        test::ProviderFake::Kind::OneDrive,
        [] {
          // Set inside the maker, so the credentials are in place before the client exists.
          OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kOneDrive,
                                                        OAuthClientCredentials{"00A1E0CD92678A13", ""});
          return std::make_unique<OneDrive>("0D0D0D0D-0000-0000-0000-000000000001", "refresh-token",
                                            OneDriveFactory::sharedOneDriveFactory());
        },
        [](OneDrive& c, const std::string& path) {
          // This one byte is why the tests below find "/x" under root_ with a size of 1.
          return c.writeData(test::bytesOf("x"), path, nullptr, nullptr).has_value();
        });
  }
  int refreshes() { return fake_->log().value("refreshes", 0); }
};

TEST_F(OneDriveServiceTest, FailuresAreRetriedAsTheirKindAsks) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  struct Case {
    const char* name;
    nlohmann::json fault;
    bool succeeds;
    std::int64_t code;
    int attempts;
    int questions;
    // Lower bounds in seconds. A pause may be longer by less than one second, which leaves room
    // for a random share.
    std::vector<double> minimumSleeps;
  };
  const nlohmann::json notFound = {{"error", {{"code", "itemNotFound"}, {"message", "gone"}}}};
  // The back-off doubles from one second. After six pauses 1 + 2 + 4 + 8 + 16 + 32 = 63 seconds
  // are spent, and the next 64 would make 127, past the bound of 120, so the seventh attempt is
  // the last. The 503 row with Retry-After 0 counts seven questions for six pauses: the job is
  // asked after the last failure too. Three waits of 60 seconds make 180 and still succeed,
  // because the bound does not hold for a wait the service asked for.
  const Case cases[] = {
      {"503 asks and backs off", {{"status", 503}, {"count", 2}}, true, 0, 3, 2, {1.0, 2.0}},
      {"429 waits its Retry-After without asking",
       {{"status", 429}, {"retry_after", "7"}, {"count", 1}},
       true,
       0,
       2,
       0,
       {7.0}},
      {"429 without Retry-After backs off without asking", {{"status", 429}, {"count", 2}}, true, 0, 3, 0, {1.0, 2.0}},
      {"500 is retried without asking until the next pause would pass two minutes",
       {{"status", 500}, {"count", 30}, {"body", {{"error", {{"code", "generalException"}}}}}},
       false,
       500,
       7,
       0,
       {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}},
      {"503 waits the Retry-After it asks for, past two minutes",
       {{"status", 503}, {"retry_after", "60"}, {"count", 3}},
       true,
       0,
       4,
       3,
       {60.0, 60.0, 60.0}},
      // An ask for no wait at all leaves the back-off to the two-minute bound
      // (it once went on for the 21 failures OneDrive allows: 82 minutes).
      {"503 with Retry-After 0 stops where the back-off would pass two minutes",
       {{"status", 503}, {"retry_after", "0"}, {"count", 30}},
       false,
       503,
       7,
       7,
       {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}},
      {"500 with a Retry-After date gone by stops there too",
       {{"status", 500},
        {"retry_after", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"count", 30},
        {"body", {{"error", {{"code", "generalException"}}}}}},
       false,
       500,
       7,
       0,
       {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}},
      {"404 ends at once", {{"status", 404}, {"body", notFound}}, false, -2, 1, 0, {}},
      {"403 ends at once", {{"status", 403}, {"body", {{"error", {{"message", "denied"}}}}}}, false, -12, 1, 0, {}},
      {"an answer cut short asks", {{"truncate", true}, {"count", 1}}, true, 0, 2, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault with count 30 is not used up by seven attempts; what is left of it would hit the
    // next row. The reset also empties the request log, from which the attempts are counted.
    fake_->reset();
    sleeps_.clear();
    nlohmann::json fault = c.fault;
    // The pattern leaves out the leading slash of root_. Matching on path and GET keeps the fault
    // away from the token request, which would otherwise use up part of the count.
    fault["match"] = root_.substr(1) + "/x";
    fault["method"] = "GET";
    fake_->addFault(fault);
    Asker asker;
    std::uint64_t size = 0;
    auto exists = client_->fileExistsAtPath(root_ + "/x", nullptr, &size, nullptr, &asker);
    if (c.succeeds) {
      ASSERT_TRUE(exists.has_value()) << exists.error().description();
      EXPECT_TRUE(*exists);
      EXPECT_EQ(size, 1u);
    } else if (c.code == -2) {
      // Absence is an answer of the existence test.
      VOG_ASSERT_OK(exists);
      EXPECT_FALSE(*exists);
    } else {
      ASSERT_FALSE(exists.has_value());
      EXPECT_EQ(exists.error().code(), c.code);
      EXPECT_EQ(exists.error().domain(), kOneDriveErrorDomain);
    }
    EXPECT_EQ(static_cast<int>(requests(root_.substr(1) + "/x").size()), c.attempts);
    EXPECT_EQ(asker.questions, c.questions);
    // Guards the indexing below. Rows that list no pauses leave them unchecked, and the exact
    // number of attempts above limits how many there can be.
    ASSERT_GE(sleeps_.size(), c.minimumSleeps.size());
    for (std::size_t i = 0; i < c.minimumSleeps.size(); ++i) {
      EXPECT_GE(sleeps_[i], c.minimumSleeps[i]);
      EXPECT_LT(sleeps_[i], c.minimumSleeps[i] + 1.0);
    }
  }
  fake_->reset();
}

// The pauses before a renewal were spent on the old token: once a renewal
// succeeded, the next failure pauses from the first step again.
// A checked read matches the digest the item's metadata lists (the fake
// lists SHA-1 and the XOR hash, as OneDrive Personal does): a download
// damaged on the way fails it; a plain read does not look, nor does a
// read of a missing file (still "missing").
TEST_F(OneDriveServiceTest, ACheckedReadMatchesTheListedDigest) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  fake_->reset();
  const std::string path = root_ + "/C/salt";
  VOG_ASSERT_OK(client_->writeData(test::bytesOf("12345678"), path, nullptr, nullptr));
  // The last argument asks for the check against the listed digest. A failed read becomes empty
  // bytes here and so fails the comparison.
  EXPECT_EQ(client_->contentsOfFileAtPath(path, nullptr, nullptr, true).value_or(Bytes{}), test::bytesOf("12345678"));
  for (bool checked : {true, false}) {
    // Planted anew in each pass, since one download uses it up. It matches the download link only,
    // so the metadata with the digest arrives undamaged.
    fake_->addFault({{"match", "/_download/"}, {"flip_byte", true}});
    auto read = client_->contentsOfFileAtPath(path, nullptr, nullptr, checked);
    if (!checked) {
      // The flipped bit turns the fifth byte from '5' (0x35) into '4' (0x34). The plain read
      // returns the damaged bytes as a success, which also proves that the fault took effect in
      // this test.
      EXPECT_EQ(read.value_or(Bytes{}), test::bytesOf("12344678"));
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), ErrorCode::DigestMismatch) << read.error().description();
  }
  auto missing = client_->contentsOfFileAtPath(root_ + "/C/none", nullptr, nullptr, true);
  auto plainMissing = client_->contentsOfFileAtPath(root_ + "/C/none", nullptr, nullptr, false);
  ASSERT_FALSE(missing.has_value());
  ASSERT_FALSE(plainMissing.has_value());
  // Compared with each other, not with a fixed code: asking for the check must not change how
  // absence is reported.
  EXPECT_EQ(missing.error().code(), plainMissing.error().code());
  fake_->reset();
}

// The faults are used up in the order they were added: three 503 answers, one 401, one more 503.
// That makes six requests in all, with the last one succeeding.
TEST_F(OneDriveServiceTest, TheBackOffStartsAfreshAfterASuccessfulRenewal) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  const std::string x = root_.substr(1) + "/x";
  fake_->addFault({{"match", x}, {"method", "GET"}, {"status", 503}, {"count", 3}});
  fake_->addFault({{"match", x},
                   {"method", "GET"},
                   {"status", 401},
                   {"body", {{"error", {{"code", "InvalidAuthenticationToken"}, {"message", "expired"}}}}}});
  fake_->addFault({{"match", x}, {"method", "GET"}, {"status", 503}, {"count", 1}});
  const int before = refreshes();
  Asker asker;
  ASSERT_TRUE(client_->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, &asker).value_or(false));
  EXPECT_EQ(refreshes(), before + 1);
  // Exactly four: the renewal adds no pause of its own. Had the back-off gone on across it, the
  // last pause would be 8 seconds instead of 1.
  ASSERT_EQ(sleeps_.size(), 4u);
  for (std::size_t i = 0; i < sleeps_.size(); ++i) {
    const double first = std::vector<double>{1.0, 2.0, 4.0, 1.0}[i];
    EXPECT_GE(sleeps_[i], first) << i;
    EXPECT_LT(sleeps_[i], first + 1.0) << i;
  }
}

TEST_F(OneDriveServiceTest, AnExpiredTokenIsRenewedOnceAndSharedByTheNextClient) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // The fake stops accepting the access token, while the client and the factory still hold it. The
  // next call therefore meets a refusal first and has to renew.
  fake_->control("POST", "/_test/expire");
  const int before = refreshes();
  Asker asker;
  ASSERT_TRUE(client_->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, &asker).value_or(false));
  EXPECT_EQ(refreshes(), before + 1);
  EXPECT_EQ(asker.questions, 0);
  EXPECT_TRUE(sleeps_.empty());
  // Another destination with the same refresh token: it must take the renewed access token from
  // the factory, so the refresh count stays where it was.
  OneDrive second("0D0D0D0D-0000-0000-0000-000000000002", "refresh-token", OneDriveFactory::sharedOneDriveFactory());
  ASSERT_TRUE(second.fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, nullptr).value_or(false));
  EXPECT_EQ(refreshes(), before + 1);

  // A refresh token the service no longer accepts ends with -26.
  OneDrive revoked("0D0D0D0D-0000-0000-0000-000000000003", "revoked-token", OneDriveFactory::sharedOneDriveFactory());
  auto refused = revoked.fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, &asker);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::AccessRevoked);
  EXPECT_EQ(refused.error().description(), "Vog Access to this OneDrive account was revoked");
}

TEST_F(OneDriveServiceTest, ARenewalWaitsOutABusyTokenEndpoint) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // The steps are in the shared fixture; OneDrive only adds the path of its token endpoint.
  checkARenewalWaitsOutABusyTokenEndpoint("/oauth2/v2.0/token");
}

TEST_F(OneDriveServiceTest, ARotatedRefreshTokenIsPresentedFromThenOnAndReplacesTheKeychainSecret) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // Static because the maker installed below stays in place after this test and still refers to
  // it.
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  const std::string uuid = "0D0D0D0D-0000-0000-0000-0000000000A1";
  auto secret = [&] {
    auto entry = keychain.entryForTesting(std::string(Target::kSecretLabel), uuid);
    return entry ? std::string(entry->passwordData.begin(), entry->passwordData.end()) : std::string();
  };
  // Stored before the client is made, as the client gets its refresh token from this item through
  // secret().
  VOG_ASSERT_OK(keychain.createOrUpdateItemWithLabel(std::string(Target::kSecretLabel), uuid, "refresh-token"));
  auto client = OneDriveFactory::sharedOneDriveFactory().oneDriveWithTargetUUID(uuid, secret());

  // The refresh answers a new refresh token: the destination's secret becomes it.
  fake_->control("POST", "/_test/expire");
  ASSERT_TRUE(client->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, nullptr).value_or(false));
  const std::string rotated = secret();
  EXPECT_NE(rotated, "refresh-token");
  EXPECT_TRUE(rotated.starts_with("M.R3_")) << rotated;

  // Months later only the newest refresh token is good: the client presents
  // it, and the secret follows every rotation.
  EXPECT_EQ(fake_->control("POST", "/_test/age").value("refresh_token", ""), rotated);
  auto later = client->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(later.has_value()) << later.error().description();
  EXPECT_TRUE(*later);
  // The call could only succeed by presenting the rotated token, as the one the client was made
  // with is no longer good. That refresh rotated again, so the secret has moved on once more.
  EXPECT_NE(secret(), rotated);

  // The next process makes its client from the secret as it now stands.
  EXPECT_EQ(fake_->control("POST", "/_test/age").value("refresh_token", ""), secret());
  // A new client from the stored secret stands in for the next process.
  auto next = OneDriveFactory::sharedOneDriveFactory().oneDriveWithTargetUUID(uuid, secret());
  ASSERT_TRUE(next->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, nullptr).value_or(false));

  // A keychain that refuses the update keeps the old secret; the call itself succeeds.
  const std::string kept = secret();
  keychain.failEveryOperationWith(Error(kKeychainErrorDomain, KeychainStatus::InteractionNotAllowed, "locked"));
  // Forces a refresh, and with it a rotation, while the keychain refuses to write.
  fake_->control("POST", "/_test/expire");
  auto refused = next->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, nullptr);
  // Lifted before the assertions: one that fails leaves the test at once, and the static keychain
  // would go on refusing in later tests.
  keychain.failEveryOperationWith(std::nullopt);
  ASSERT_TRUE(refused.has_value()) << refused.error().description();
  EXPECT_EQ(secret(), kept);
  // The keychain stays in memory: later rotations in this program write this
  // destination's item again.
}

TEST_F(OneDriveServiceTest, TheTokenTravelsOnlyInTheAuthorizationHeaderOfAPICalls) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // 300 bytes are over the limit of 100, so the file goes through an upload session. In fragments
  // of 64 bytes that makes four full ones and a last one of 44, the five counted below.
  client_->setUploadLimitsForTesting(100, 64);
  std::string big(300, 'b');
  VOG_ASSERT_OK(client_->writeData(bytesOf(big), root_ + "/big", nullptr, nullptr));
  auto read = client_->contentsOfFileAtPath(root_ + "/big", nullptr, nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().description();
  EXPECT_EQ(*read, bytesOf(big));
  const nlohmann::json log = fake_->log();
  int api = 0, preauthenticated = 0;
  for (const auto& r : log["requests"]) {
    const std::string path = r.value("path", "");
    // Holds for every logged request, whichever host it went to.
    EXPECT_EQ(path.find("access_token"), std::string::npos) << path;
    if (r.value("host", "").starts_with("files.onedrive.test")) {
      ++preauthenticated;
      EXPECT_EQ(r.value("auth", ""), "") << path;
    } else if (path.starts_with("/v1.0/")) {
      ++api;
      EXPECT_TRUE(r.value("auth", "").starts_with("Bearer ")) << path;
    }
  }
  // Without these counts the loop would also pass on a log that holds no such requests.
  EXPECT_GE(api, 2);
  EXPECT_EQ(preauthenticated, 5 + 1);  // five fragments and the download
}

TEST_F(OneDriveServiceTest, ListingsFollowTheNextLinksAndStopWhenOneRepeats) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  client_->setPageSizeForTesting(2);
  for (const char* name : {"b", "c", "d", "e"})
    VOG_ASSERT_OK(client_->writeData(bytesOf(name), root_ + "/" + name, nullptr, nullptr));
  // Clears the writes from the log, so that only the listing's requests are counted.
  fake_->reset();
  auto names = client_->contentsOfDirectoryAtPath(root_, nullptr);
  ASSERT_TRUE(names.has_value()) << names.error().description();
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "c", "d", "e", "x"}));
  // Five names, the four above and the fixture's "x", at two to a page: 2 + 2 + 1.
  EXPECT_EQ(requests("/children").size(), 3u);

  // Each faked answer is an empty page naming this same next link. The first answer sends the
  // client there, and the second names a link it has already followed. Without the check for
  // repeats the listing would go round until the faults ran out, then pass for complete.
  const std::string link = fmt::format("https://graph.microsoft.com/v1.0/me/drive/root:{}:/children?$top=2&$skiptoken=2", root_);
  fake_->addFault({{"match", "/children"}, {"status", 200}, {"count", 3},
                   {"body", {{"value", nlohmann::json::array()}, {"@odata.nextLink", link}}}});
  auto looping = client_->contentsOfDirectoryAtPath(root_, nullptr);
  ASSERT_FALSE(looping.has_value());
  EXPECT_NE(looping.error().description().find("repeated"), std::string::npos) << looping.error().description();
  fake_->reset();
}

TEST_F(OneDriveServiceTest, AnUploadSessionThatFailsPartWayStartsAgainFromTheFirstByte) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  client_->setUploadLimitsForTesting(1000, 700);
  std::string data;
  // Running numbers, not a repeated letter, so a fragment stored twice or at the wrong offset
  // changes the content. The loop stops at 3002 bytes, since numbers from 100 on add four at a
  // time.
  for (int i = 0; data.size() < 3000; ++i) data += fmt::format("{} ", i);
  // The service forgets the session after two fragments.
  fake_->addFault({{"match", "/_upload/"}, {"method", "PUT"}, {"skip", 2}, {"status", 404},
                   {"body", {{"error", {{"code", "itemNotFound"}, {"message", "session gone"}}}}}});
  VOG_ASSERT_OK(client_->writeData(bytesOf(data), root_ + "/session", nullptr, nullptr));
  std::ifstream in(fake_->root() / root_.substr(1) / "session", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  // One session that failed and one that carried the whole file. No Asker was passed, so the
  // restart needs no consent from a job.
  EXPECT_EQ(requests("createUploadSession").size(), 2u);
  int cancels = 0;
  for (const auto& r : requests("/_upload/")) cancels += r.value("method", "") == "DELETE";
  // Only the abandoned session is cancelled; the completed one gets no DELETE.
  EXPECT_EQ(cancels, 1);
  const auto puts = requests("/_upload/");
  ASSERT_GE(puts.size(), 3u);
  // The fifth fragment of the second session: 4 * 700 = 2800, up to byte 3001 of 3002.
  EXPECT_EQ(puts.back().value("range", ""), fmt::format("bytes 2800-{}/{}", data.size() - 1, data.size()));

  // A fragment whose kept-alive connection the server closed goes out again
  // on a new one by itself, body and all.
  fake_->reset();
  fake_->addFault({{"match", "/_upload/"}, {"method", "PUT"}, {"skip", 1}, {"drop", true}});
  Asker asker;
  VOG_ASSERT_OK(client_->writeData(bytesOf(data), root_ + "/resent", nullptr, &asker));
  // Still a single session: only the fragment was sent again, in contrast to the restart above.
  EXPECT_EQ(requests("createUploadSession").size(), 1u);
  std::ifstream resent(fake_->root() / root_.substr(1) / "resent", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(resent), {}), data);

  // A job that gives up on a lost connection ends the upload, and nothing
  // half-written appears at the path.
  fake_->addFault({{"match", "/_upload/"}, {"method", "PUT"}, {"skip", 1}, {"truncate", true}});
  Asker stop;
  stop.answer = false;
  auto stopped = client_->writeData(bytesOf(data), root_ + "/stopped", nullptr, &stop);
  ASSERT_FALSE(stopped.has_value());
  // One refusal is final: the upload is neither tried again nor asked about a second time.
  EXPECT_EQ(stop.questions, 1);
  EXPECT_FALSE(fs::exists(fake_->root() / root_.substr(1) / "stopped"));
  fake_->reset();
}

}  // namespace
}  // namespace vog
