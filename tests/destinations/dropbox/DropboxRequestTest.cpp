// Dropbox's request rules and client behaviour against the service fake:
// how answers (route errors with their summaries) become errors, which
// failures are retried and after which pause, paging by cursor and a
// repeated cursor, upload sessions that restart from the first byte, moves
// that replace, the argument header in ASCII, and the object listing by
// SHA-1 over flat and split layouts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/dropbox/Dropbox.h"
#include "destinations/dropbox/DropboxErrorResult.h"
#include "destinations/dropbox/DropboxRequest.h"
#include "destinations/dropbox/DropboxTargetConnection.h"
#include "destinations/oauth/DropboxFactory.h"
#include "destinations/oauth/OAuthClientCredentials.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "repository/StorageTestSupport.h"
#include "support/ProviderAdapterChecks.h"
#include "support/ProviderFake.h"
#include "support/ProviderServiceTest.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

using test::bytesOf;

// Runs the Dropbox client against a local fake service and compares what reached the service with
// what the caller got back. The first test needs no service: it feeds literal answers to the error
// mapping. The others share a fixture that supplies a client, a root folder and a list of recorded
// pauses; they plant faults in the fake, make a call, then read the fake's request log. Resetting
// the fake clears its log and faults but keeps stored files, so a test can prepare files, reset,
// and count just the requests it is about.
TEST(DropboxErrorResultTest, AnswersBecomeErrorsOfTheDropboxDomain) {
  struct Case {
    std::int32_t status;
    const char* contentType;
    const char* body;
    std::int64_t code;
    const char* description;
  };
  // The first three rows differ in the part before the slash, yet each not_found becomes -2, while
  // a conflict keeps the HTTP status as its code. Where the body gives no usable message (plain
  // text, or JSON that breaks off as "[1,2" does), the description is built from the request and
  // the status. A summary of the wrong type, the number 7, must not throw; it yields the bare
  // "HTTP error 409".
  const Case cases[] = {
      {409, "application/json", R"({"error_summary":"path/not_found/..","error":{".tag":"path"}})", -2,
       "path/not_found/.."},
      {409, "application/json", R"({"error_summary":"path_lookup/not_found/.."})", -2, "path_lookup/not_found/.."},
      {409, "application/json", R"({"error_summary":"from_lookup/not_found/.."})", -2, "from_lookup/not_found/.."},
      {409, "application/json", R"({"error_summary":"to/conflict/file/.."})", 409, "to/conflict/file/.."},
      {401, "application/json", R"({"error_summary":"invalid_access_token/.."})", -26, "invalid_access_token/.."},
      {403, "application/json", R"({"error":"no access"})", -12, "no access"},
      {429, "application/json", R"({"error_summary":"too_many_requests/.."})", 429, "too_many_requests/.."},
      {404, "text/plain", "Unknown endpoint", 404, "POST https://api.dropboxapi.com/2/x: HTTP error 404"},
      {400, "text/plain; charset=utf-8", "Error in call", 400, "POST https://api.dropboxapi.com/2/x: HTTP error 400"},
      {500, "application/json", "[1,2", 500, "POST https://api.dropboxapi.com/2/x: HTTP error 500"},
      {409, "application/json", R"({"error_summary":7})", 409, "HTTP error 409"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Error e =
        DropboxErrorResult("POST https://api.dropboxapi.com/2/x", bytesOf(c.body), std::string(c.contentType), c.status)
            .error();
    EXPECT_EQ(e.domain(), kDropboxErrorDomain);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.description(), c.description);
  }
}

using test::Asker;

// Gives the tests their client and seeds one file. The tests count on root_ + "/x" being there:
// existence checks expect true for it, and the paging test finds "x" among its names.
class DropboxServiceTest : public test::ProviderServiceTest<Dropbox> {
 protected:
  void SetUp() override {
    start(
        test::ProviderFake::Kind::Dropbox,
        [] {
          // Registers the fake OAuth client before the factory makes a client, because without a
          // registration the secret would be taken for an access token instead of being exchanged
          // for one.
          test::useFakeOAuthClient();
          return DropboxFactory::sharedDropboxFactory().dropboxWithTargetUUID("0B0B0B0B-0000-0000-0000-000000000001",
                                                                              "dropbox-refresh");
        },
        [](Dropbox& c, const std::string& path) {
          return c.writeData(test::bytesOf("x"), "binary/octet-stream", path, nullptr, nullptr).has_value();
        });
  }
};

// Each row plants one fault on the metadata call and then checks four things: the outcome, how
// many requests were sent, how often the delegate was asked, and how long the pauses were. For
// "503 asks and backs off" the fault hits twice, so three requests go out, with two questions and
// pauses of at least 1 and 2 seconds between them.
TEST_F(DropboxServiceTest, FailuresAreRetriedAsTheirKindAsks) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  struct Case {
    const char* name;
    nlohmann::json fault;
    int outcome;  // 1 exists, 0 absent, -1 fails
    std::int64_t code;
    int attempts;
    int questions;
    // Lower bounds for the first pauses, in order. An empty list leaves the pauses unchecked, as
    // in the row for 500, which is bounded by its attempts instead.
    std::vector<double> minimumSleeps;
  };
  const Case cases[] = {
      {"429 waits its Retry-After without asking",
       {{"status", 429}, {"retry_after", "3"}, {"body", {{"error_summary", "too_many_requests/.."}}}}, 1, 0, 2, 0,
       {3.0}},
      {"503 asks and backs off", {{"status", 503}, {"count", 2}}, 1, 0, 3, 2, {1.0, 2.0}},
      {"500 is retried without asking, boundedly", {{"status", 500}, {"count", 30}}, -1, 500,
       DropboxRequest::kMaximumFailures, 0, {}},
      {"401 expired token is renewed and sent again at once",
       {{"status", 401}, {"body", {{"error_summary", "expired_access_token/.."}}}}, 1, 0, 2, 0, {}},
      {"401 a new token cannot cure ends at once",
       {{"status", 401}, {"body", {{"error_summary", "missing_scope/.."}}}}, -1, -26, 1, 0, {}},
      {"409 not found is absence",
       {{"status", 409}, {"body", {{"error_summary", "path/not_found/.."}}}}, 0, 0, 1, 0, {}},
      {"an answer cut short asks", {{"truncate", true}}, 1, 0, 2, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the pauses must start empty for each row, since the counts below are totals and
    // not differences.
    fake_->reset();
    sleeps_.clear();
    nlohmann::json fault = c.fault;
    // Limits the fault to the metadata call, so that the token endpoint and other routes answer
    // normally. A fault without a count hits one request: the 429 row succeeds on its second
    // attempt.
    fault["match"] = "get_metadata";
    fake_->addFault(fault);
    Asker asker;
    auto exists = client_->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, &asker);
    if (c.outcome >= 0) {
      ASSERT_TRUE(exists.has_value()) << exists.error().description();
      EXPECT_EQ(*exists, c.outcome == 1);
    } else {
      ASSERT_FALSE(exists.has_value());
      EXPECT_EQ(exists.error().code(), c.code);
    }
    EXPECT_EQ(static_cast<int>(requests("get_metadata").size()), c.attempts);
    EXPECT_EQ(asker.questions, c.questions);
    // Asserted before the loop, which would otherwise read past the end of sleeps_ when too few
    // pauses were recorded.
    ASSERT_GE(sleeps_.size(), c.minimumSleeps.size());
    for (std::size_t i = 0; i < c.minimumSleeps.size(); ++i) {
      EXPECT_GE(sleeps_[i], c.minimumSleeps[i]);
      // Leaves room for up to a second of jitter on top of the minimum: the second pause of the
      // 503 row has to fall between 2.0 and just under 3.0.
      EXPECT_LT(sleeps_[i], c.minimumSleeps[i] + 1.0);
    }
  }
  fake_->reset();
}

// A checked read matches the download's content_hash (the documented
// SHA-256 of 4 MiB blocks' SHA-256s, computed by the fake on its own): a
// file of more than one block reads whole, and a copy damaged on the way
// with the file's own metadata fails; a plain read does not look.
TEST_F(DropboxServiceTest, ACheckedReadMatchesTheContentHash) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  fake_->reset();
  const Bytes salt = test::bytesOf("12345678");
  // Three bytes more than one 4 MiB block, so the hash is taken over two block hashes, the second
  // of a block of 3 bytes.
  Bytes large(4 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  for (const auto& [name, data] : {std::pair{"salt", salt}, std::pair{"large", large}}) {
    SCOPED_TRACE(name);
    const std::string path = root_ + "/C/" + name;
    VOG_ASSERT_OK(client_->writeData(data, "binary/octet-stream", path, nullptr, nullptr));
    auto read = client_->contentsOfFileAtPath(path, nullptr, nullptr, true);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(*read, data);
  }
  // The stored file stays intact and only the download is altered, so the metadata still carries
  // the hash of the original bytes. Both passes read the same file with the same damage and differ
  // just in the last argument, which turns the check on.
  for (bool checked : {true, false}) {
    fake_->addFault({{"match", "files/download"}, {"flip_byte", true}});
    auto read = client_->contentsOfFileAtPath(root_ + "/C/salt", nullptr, nullptr, checked);
    if (!checked) {
      // The fifth byte came through as '4' instead of '5', one bit off, and a plain read hands it
      // on unnoticed. A read that failed would show up here as an empty value.
      EXPECT_EQ(read.value_or(Bytes{}), test::bytesOf("12344678"));
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), ErrorCode::DigestMismatch) << read.error().description();
  }
  fake_->reset();
}

// Follows one secret after another through the factory: a refresh token whose access token has
// expired, a long-lived access token, a revoked secret, and an access token with no client
// registered. The number of calls to the token endpoint tells the paths apart.
TEST_F(DropboxServiceTest, ShortLivedTokensAreRenewedAndOldLongLivedSecretsKeepWorking) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  auto refreshes = [&] { return fake_->log().value("refreshes", 0); };
  auto& factory = DropboxFactory::sharedDropboxFactory();

  // Hours later the access token has expired: one grant, the call sent
  // again at once, nobody asked; a second client shares the new token.
  fake_->control("POST", "/_test/expire");
  // Read again after each change to the fake and compared as a difference, so the test doesn't
  // depend on how many grants the set-up needed.
  const int before = refreshes();
  Asker asker;
  // A failed call counts as false here, so this line asserts both that the call succeeded and that
  // the file was found.
  ASSERT_TRUE(client_->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, &asker).value_or(false));
  EXPECT_EQ(refreshes(), before + 1);
  EXPECT_EQ(asker.questions, 0);
  EXPECT_TRUE(sleeps_.empty());
  // Another target but the same refresh token. Access tokens are shared by refresh token and not
  // by target, which is why the count stays at one new grant.
  auto second = factory.dropboxWithTargetUUID("0B0B0B0B-0000-0000-0000-000000000002", "dropbox-refresh");
  ASSERT_TRUE(second->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, nullptr).value_or(false));
  EXPECT_EQ(refreshes(), before + 1);

  // A destination set up with a long-lived access token: the token endpoint
  // does not know it, and it is used as it is, from then on without asking.
  fake_->reset();
  const int beforeLegacy = refreshes();
  auto legacy = factory.dropboxWithTargetUUID("0B0B0B0B-0000-0000-0000-000000000003", "dropbox-token");
  ASSERT_TRUE(legacy->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, nullptr).value_or(false));
  ASSERT_TRUE(legacy->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, nullptr).value_or(false));
  // Two calls, one question to the token endpoint: its refusal on the first call is remembered,
  // and the second call uses the secret directly.
  EXPECT_EQ(refreshes(), beforeLegacy + 1);
  for (const auto& r : requests("get_metadata")) EXPECT_EQ(r.value("auth", ""), "Bearer dropbox-token");

  // One the service no longer accepts, as a refresh or an access token: -26.
  auto revoked = factory.dropboxWithTargetUUID("0B0B0B0B-0000-0000-0000-000000000004", "revoked-secret");
  auto refused = revoked->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, &asker);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::AccessRevoked);
  EXPECT_EQ(refused.error().description(), "Vog Access to this Dropbox account was revoked");
  EXPECT_EQ(asker.questions, 0);

  // Without a client registration the secret can only be an access token.
  OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kDropbox, std::nullopt);
  fake_->reset();
  const int beforeUnregistered = refreshes();
  // A secret not used earlier in the test, so nothing the factory has remembered about the others
  // can decide the result.
  auto unregistered = factory.dropboxWithTargetUUID("0B0B0B0B-0000-0000-0000-000000000005", "dropbox-token-2");
  auto unknown = unregistered->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, nullptr);
  // Put back before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would then run without a client registration.
  test::useFakeOAuthClient();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), ErrorCode::AccessRevoked);
  // With no registration there is nothing to exchange the secret with, so the token endpoint isn't
  // called and the refusal comes from the API itself.
  EXPECT_EQ(refreshes(), beforeUnregistered);
  fake_->reset();
}

TEST_F(DropboxServiceTest, ARenewalWaitsOutABusyTokenEndpoint) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // The steps are inherited from the fixture's base; just the path of the token endpoint is given
  // here.
  checkARenewalWaitsOutABusyTokenEndpoint("/oauth2/token");
}

TEST_F(DropboxServiceTest, ListingsFollowTheCursorAndStopWhenOneRepeats) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // Five names at two to a page make pages of 2, 2 and 1: one first request and two that continue
  // it, the count expected below.
  client_->setPageSizeForTesting(2);
  for (const char* name : {"b", "c", "d", "e"})
    VOG_ASSERT_OK(client_->writeData(bytesOf(name), "binary/octet-stream", root_ + "/" + name, nullptr, nullptr));
  fake_->reset();
  auto names = client_->contentsOfDirectoryAtPath(root_ + "/", nullptr);
  ASSERT_TRUE(names.has_value()) << names.error().description();
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "c", "d", "e", "x"}));
  EXPECT_EQ(requests("list_folder/continue").size(), 2u);
  // The Authorization header carries the token; no address does.
  for (const auto& r : requests("/2/")) {
    EXPECT_TRUE(r.value("auth", "").starts_with("Bearer sl.")) << r.value("auth", "");
    EXPECT_EQ(r.value("path", "").find("sl."), std::string::npos);
  }

  // The first page is still real, as the fault matches just the continuing route. The first
  // continuation moves on to the cursor "same" and the second gets "same" back with has_more still
  // set. Without a check for repeats the client would go on asking for as long as the service
  // answered this way.
  fake_->addFault({{"match", "list_folder/continue"}, {"status", 200}, {"count", 3},
                   {"body", {{"entries", nlohmann::json::array()}, {"cursor", "same"}, {"has_more", true}}}});
  auto looping = client_->contentsOfDirectoryAtPath(root_, nullptr);
  ASSERT_FALSE(looping.has_value());
  EXPECT_NE(looping.error().description().find("repeated"), std::string::npos) << looping.error().description();
  fake_->reset();
  // A folder that is not there lists as empty.
  auto missing = client_->contentsOfDirectoryAtPath(root_ + "/nothing", nullptr);
  VOG_ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(DropboxServiceTest, AnUploadSessionThatFailsPartWayStartsAgainFromTheFirstByte) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // Small limits make about 3000 bytes go up as a session with several appends, so a fault can
  // land in the middle. They stay set on the client for the second half of the test too.
  client_->setUploadLimitsForTesting(1000, 700);
  std::string data;
  // Counting text, "0 1 2 ...", differs from place to place, so a part that was lost, doubled or
  // put in the wrong order changes the stored content.
  for (int i = 0; data.size() < 3000; ++i) data += fmt::format("{} ", i);
  // The first append passes and the second is refused, which leaves a session that already holds
  // some bytes. Starting a new one avoids having to know how many; hence two starts but a single
  // finish.
  fake_->addFault({{"match", "upload_session/append_v2"}, {"skip", 1}, {"status", 409},
                   {"body", {{"error_summary", "incorrect_offset/.."}, {"error", {{".tag", "incorrect_offset"}}}}}});
  VOG_ASSERT_OK(client_->writeData(bytesOf(data), "binary/octet-stream", root_ + "/session", nullptr, nullptr));
  EXPECT_EQ(stored(root_ + "/session"), data);
  EXPECT_EQ(requests("upload_session/start").size(), 2u);
  EXPECT_EQ(requests("upload_session/finish").size(), 1u);

  // A job that gives up ends the upload; the session is never finished.
  fake_->reset();
  // An append whose answer is cut short is a transient failure, so the delegate is asked, unlike
  // the refused offset above. Its first "no" ends the upload.
  fake_->addFault({{"match", "upload_session/append_v2"}, {"skip", 1}, {"truncate", true}});
  Asker stop;
  stop.answer = false;
  ASSERT_FALSE(client_->writeData(bytesOf(data), "binary/octet-stream", root_ + "/stopped", nullptr, &stop));
  EXPECT_EQ(stop.questions, 1);
  EXPECT_TRUE(requests("upload_session/finish").empty());
  // The leading slash has to go: joining a filesystem path with an absolute one discards the left
  // side, and the check would look outside the fake's folder.
  EXPECT_FALSE(fs::exists(fake_->root() / root_.substr(1) / "stopped"));
  fake_->reset();
}

TEST_F(DropboxServiceTest, MovesReplaceWhatIsInTheWayAndNamesTravelInASCII) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // UTF-8 bytes for U+00E4 and U+2713, neither of which can stand as it is in an ASCII header.
  const std::string name = root_ + "/n\xC3\xA4me \xE2\x9C\x93";
  VOG_ASSERT_OK(client_->writeData(bytesOf("new"), "binary/octet-stream", name, nullptr, nullptr));
  for (const auto& r : requests("files/upload")) {
    const std::string arg = r.value("arg", "");
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there, compare
    // as less than 0x80 and pass.
    EXPECT_TRUE(std::ranges::all_of(arg, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << arg;
    EXPECT_NE(arg.find("\\u00e4"), std::string::npos) << arg;
  }
  VOG_ASSERT_OK(client_->writeData(bytesOf("old"), "binary/octet-stream", root_ + "/ab/target", nullptr, nullptr));
  // The target already holds "old". A conflict answer maps to a plain 409 error, so the move has
  // to clear the way itself for the caller to see success.
  auto moved = client_->moveItemAtPath(name, root_ + "/ab/target", nullptr);
  ASSERT_TRUE(moved.has_value()) << moved.error().description();
  EXPECT_EQ(stored(root_ + "/ab/target"), "new");
  // A failed check counts as "still there", so an error cannot pass for a completed move.
  EXPECT_FALSE(client_->fileExistsAtPath(name, nullptr, nullptr, nullptr, nullptr).value_or(true));
  auto missing = client_->moveItemAtPath(root_ + "/gone", root_ + "/else", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  // The root is neither removed nor written.
  EXPECT_EQ(client_->removeItemAtPath("/", nullptr).error().description(), "cannot delete root folder");
}

TEST_F(DropboxServiceTest, TheObjectListingKeysFlatAndSplitObjectsByTheirSHA1) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // Must come before setSecret, so that the secret goes to the in-memory store and not to the
  // user's keychain.
  test::useInMemoryKeychain();
  const std::string prefix = root_.substr(1);
  Target target = test::makeTarget("dropbox://dropbox/" + prefix, "0B0B0B0B-AAAA-BBBB-CCCC-DDDDDDDDDDDD");
  VOG_ASSERT_OK(target.setSecret("dropbox-refresh", {}));
  const std::string computer = "0B0B0B0B-1111-2222-3333-444444444444";
  // Three 40-character hashes, one for each layout: whole name, two characters as a folder, and
  // two folders of two characters.
  const std::string a(40, 'a'), b = "bb" + std::string(38, 'c'), c = "cdef" + std::string(36, '1');
  const std::string objects = root_ + "/" + computer + "/objects/";
  // Each file holds its own path as content. The last two are decoys whose joined names have 39
  // characters (39, and 2 + 37), so they must not be listed; three of the five remain.
  for (const std::string& path : {objects + a, objects + "bb/" + b.substr(2), objects + "cd/ef/" + c.substr(4),
                                  objects + std::string(39, 'd'), objects + "zz/" + std::string(37, 'e')})
    VOG_ASSERT_OK(client_->writeData(bytesOf(path), "binary/octet-stream", path, nullptr, nullptr));
  DropboxTargetConnection connection(target);
  auto listed = connection.objectsBySHA1ForTargetEndpoint(target.endpoint(), false, computer, nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().description();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->at(a).path(), objects + a);
  EXPECT_EQ(listed->at(b).path(), objects + "bb/" + b.substr(2));
  // The size must match the length of the path written as content, which shows that it belongs to
  // this object and that the key was put together from "cd", "ef" and the rest.
  EXPECT_EQ(listed->at(c).size(), static_cast<std::int64_t>((objects + "cd/ef/" + c.substr(4)).size()));
}

}  // namespace
}  // namespace vog
