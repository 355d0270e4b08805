// The Amazon Drive request against the loopback stand-in: error mapping of
// unsuccessful answers, the access token fetched once and shared, token
// renewal, which failures are retried with or without asking the
// TargetConnectionDelegate (and with a pause or not), the bound on unasked
// retries, and the refresh-token grant's failures.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/amazondrive/AmazonDriveErrorResult.h"
#include "destinations/amazondrive/AmazonDriveRequest.h"
#include "destinations/amazondrive/AmazonDriveTestSupport.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

using test::AskedDelegate;
using test::CountingTokens;

TEST(AmazonDriveErrorResultTest, UnsuccessfulAnswersBecomeTheClientsErrors) {
  struct Row {
    std::string name;
    int status;
    std::optional<std::string> contentType;
    std::string body;
    std::int64_t code;
    std::string description;
  };
  const std::string action = "GET https://h/drive/v1/nodes/n1";
  const std::vector<Row> rows = {
      {"404 json", 404, "application/json", R"({"message":"Node n1 not found"})", -2, "/drive/v1/nodes/n1 not found"},
      {"404 html", 404, "text/html", "<p>gone</p>", 404, action + ": HTTP error 404"},
      {"403 json", 403, "application/json; charset=UTF-8", R"({"message":"forbidden"})", -12, "forbidden"},
      {"400 inner 404", 400, "application/json", R"({"message":"{\"statusCode\":\"404\"}"})", -2,
       "/drive/v1/nodes/n1 not found"},
      {"400 inner other", 400, "application/json", R"({"message":"{\"statusCode\":\"500\"}"})", 400,
       R"({"statusCode":"500"})"},
      {"400 unreadable request", 400, "application/json", R"({"message":"Cannot read from request."})", 500,
       "Cannot read from request."},
      {"400 other", 400, "application/json", R"({"message":"Token has expired"})", 400, "Token has expired"},
      {"409 vnd.error", 409, "application/vnd.error+json", R"({"message":"exists","code":"NAME_ALREADY_EXISTS"})",
       409, "exists"},
      {"500 unparsable", 500, "application/json", "{", 500, action + ": HTTP error 500"},
      {"503 no message", 503, "application/json", "{}", 503, "HTTP error 503"},
      {"no content type", 502, std::nullopt, R"({"message":"x"})", 502, action + ": HTTP error 502"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes body(row.body.begin(), row.body.end());
    AmazonDriveErrorResult result(action, "/drive/v1/nodes/n1", body, row.contentType, row.status);
    EXPECT_EQ(result.error().domain(), "AmazonDriveErrorDomain");
    EXPECT_EQ(result.error().code(), row.code);
    EXPECT_EQ(result.error().localizedDescription(), row.description);
  }

  // The body's "code" and "info"."nodeId" travel in the user information.
  const std::string conflict =
      R"({"message":"Node with the name x already exists","code":"NAME_ALREADY_EXISTS","info":{"nodeId":"abc"}})";
  Bytes body(conflict.begin(), conflict.end());
  AmazonDriveErrorResult result(action, "/x", body, std::string("application/json"), 409);
  EXPECT_EQ(result.error().userInfoString("code"), "NAME_ALREADY_EXISTS");
  EXPECT_EQ(result.error().userInfoString("nodeId"), "abc");
}

class AmazonDriveRequestTest : public test::AmazonDriveTestBase {
 protected:
  std::string quotaURL() const { return fake->base() + "/drive/v1/account/quota"; }
  Result<Bytes> getQuota(TargetConnectionDelegate* delegate, const std::string& refresh = "refresh-token") {
    AmazonDriveRequest request("GET", quotaURL(), refresh, tokens, nullptr);
    return request.dataWithTargetConnectionDelegate(delegate);
  }
  CountingTokens tokens;
};

TEST_F(AmazonDriveRequestTest, TheFirstRequestFetchesATokenThatLaterRequestsShare) {
  VOG_ASSERT_OK(getQuota(nullptr));
  VOG_ASSERT_OK(getQuota(nullptr));
  EXPECT_EQ(fake->count("POST", "^/auth/o2/token$"), 1);
  EXPECT_EQ(tokens.stores, 1);
  // The token goes out only as a bearer token.
  for (const auto& r : fake->requests()) {
    if (r["path"] == "/drive/v1/account/quota") {
      EXPECT_EQ(r["authorization"], "Bearer " + tokens.tokens["refresh-token"]);
      EXPECT_EQ(r["query"], "");
    }
  }
  // Another refresh token has its own access token.
  VOG_ASSERT_OK(getQuota(nullptr, "refresh-b"));
  EXPECT_EQ(fake->count("POST", "^/auth/o2/token$"), 2);
}

TEST_F(AmazonDriveRequestTest, FailuresAreRetriedAskedOrEndedAsTheirKindSays) {
  struct Row {
    std::string name;
    int status;
    std::string body;
    std::string contentType;
    int times;
    bool drop;
    std::int64_t expectedCode;  // 0: success
    int asked;
    int pauses;
    int attempts;
  };
  const std::string json = "application/json";
  const std::vector<Row> rows = {
      {"401 renews and repeats at once", 401, R"({"message":"Unauthorized"})", json, 1, false, 0, 0, 0, 2},
      {"400 expired token is a 401", 400, R"({"message":"Token has expired"})", json, 1, false, 0, 0, 0, 2},
      {"503 asks before each retry", 503, "<html>busy</html>", "text/html", 2, false, 0, 2, 2, 3},
      {"500 is retried without asking", 500, "{}", json, 2, false, 0, 0, 2, 3},
      {"429 is retried without asking", 429, "{}", json, 2, false, 0, 0, 2, 3},
      {"unreadable request is a 500", 400, R"({"message":"Cannot read from request."})", json, 1, false, 0, 0, 1, 2},
      // Dropped twice: the transport itself may repeat a request once on a
      // reused connection that closes, so at least one drop reaches the
      // request, which asks (-1: once or twice) and pauses as often.
      {"dropped connection asks", 0, "", "", 2, true, 0, -1, -1, 3},
      {"404 json ends at once", 404, R"({"message":"no"})", json, 1, false, -2, 0, 0, 1},
      {"404 html ends at once", 404, "gone", "text/html", 1, false, 404, 0, 0, 1},
      {"403 ends at once", 403, R"({"message":"no"})", json, 1, false, -12, 0, 0, 1},
      {"400 ends at once", 400, R"({"message":"bad"})", json, 1, false, 400, 0, 0, 1},
      {"500 for ever stops at the bound", 500, "{}", json, 100, false, 500, 0,
       AmazonDriveRequest::kMaximumCountedFailures - 1, AmazonDriveRequest::kMaximumCountedFailures},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake->install();
    tokens.tokens.clear();
    VOG_ASSERT_OK(getQuota(nullptr));  // a token in hand
    fake->clearLog();
    sleeps.clear();
    fake->fault("GET", "^/drive/v1/account/quota$", row.status, row.body, row.contentType, row.times, row.drop);
    AskedDelegate delegate;
    auto answer = getQuota(&delegate);
    if (row.expectedCode == 0) {
      EXPECT_TRUE(answer.has_value()) << answer.error().localizedDescription();
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code(), row.expectedCode) << answer.error().localizedDescription();
    }
    if (row.asked >= 0) {
      EXPECT_EQ(delegate.asked, row.asked);
      EXPECT_EQ(static_cast<int>(recordedSleeps().size()), row.pauses);
    } else {
      EXPECT_TRUE(delegate.asked == 1 || delegate.asked == 2) << delegate.asked;
      EXPECT_EQ(static_cast<int>(recordedSleeps().size()), delegate.asked);
    }
    EXPECT_EQ(fake->count("GET", "^/drive/v1/account/quota$"), row.attempts);
  }
}

TEST_F(AmazonDriveRequestTest, PausesGrowAndARefusalEndsTheCallWithTheDelegatesError) {
  VOG_ASSERT_OK(getQuota(nullptr));
  fake->fault("GET", "^/drive/v1/account/quota$", 503, "busy", "text/html", 100);
  AskedDelegate delegate;
  delegate.allow = 5;
  delegate.stopWith = Error("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
  auto answer = getQuota(&delegate);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), ErrorCode::AbortRequested);
  EXPECT_EQ(delegate.asked, 6);
  auto pauses = recordedSleeps();
  ASSERT_EQ(pauses.size(), 5u);
  EXPECT_GE(pauses.front(), 2.0);
  EXPECT_LT(pauses.front(), 3.0);
  for (std::size_t i = 1; i < pauses.size(); ++i) EXPECT_GT(pauses[i], pauses[i - 1]);
}

TEST_F(AmazonDriveRequestTest, A409IsRetriedOnlyForAContentUpload) {
  VOG_ASSERT_OK(getQuota(nullptr));
  const std::string conflict = R"({"message":"conflict","code":"NAME_ALREADY_EXISTS"})";
  struct Row {
    std::string method;
    std::string path;
    int asked;
    std::int64_t finalCode;
  };
  // The content PUT is asked about and repeated (the node is unknown, so the
  // repeat ends with -2); a POST and a move to the trash end at once.
  const std::vector<Row> rows = {{"PUT", "/cdproxy/nodes/unknown/content", 1, -2},
                                 {"POST", "/drive/v1/nodes", 0, 409},
                                 {"PUT", "/drive/v1/trash/unknown", 0, 409}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    fake->fault(row.method, "^" + row.path + "$", 409, conflict, "application/json");
    AskedDelegate delegate;
    AmazonDriveRequest request(row.method, fake->base() + row.path, "refresh-token", tokens, nullptr);
    request.setRequestBody(test::bytesOf("{}"));
    auto answer = request.dataWithTargetConnectionDelegate(&delegate);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code(), row.finalCode) << answer.error().localizedDescription();
    EXPECT_EQ(delegate.asked, row.asked);
  }
}

// Tokens are renewed every hour of a long job, and the token endpoint has its
// busy moments too: they are waited out as the API's own would be.
TEST_F(AmazonDriveRequestTest, ARenewalWaitsOutABusyTokenEndpoint) {
  struct Row {
    std::string name;
    nlohmann::json fault;
    double minimumPause;
    int asked;
  };
  const double pause = AmazonDriveRequest::kInitialPause;
  const std::vector<Row> rows = {
      {"503 asks, then backs off", {{"status", 503}, {"body", "<html>busy</html>"}}, pause, 1},
      {"429 backs off unasked", {{"status", 429}, {"body", "{}"}}, pause, 0},
      {"429 waits its Retry-After", {{"status", 429}, {"body", "{}"}, {"retryAfter", "9"}}, 9.0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake->install();
    tokens.tokens.clear();
    VOG_ASSERT_OK(getQuota(nullptr));  // a token in hand
    fake->control("expire");
    fake->clearLog();
    sleeps.clear();
    nlohmann::json fault = row.fault;
    fault["method"] = "POST";
    fault["path"] = "^/auth/o2/token$";
    fake->control("faults", {{"faults", {fault}}});
    AskedDelegate delegate;
    auto answer = getQuota(&delegate);
    ASSERT_TRUE(answer.has_value()) << answer.error().localizedDescription();
    EXPECT_EQ(fake->count("POST", "^/auth/o2/token$"), 2);
    EXPECT_EQ(fake->count("GET", "^/drive/v1/account/quota$"), 2);
    const auto pauses = recordedSleeps();
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_GE(pauses[0], row.minimumPause);
    EXPECT_LT(pauses[0], row.minimumPause + 1.0);
    EXPECT_EQ(delegate.asked, row.asked);
  }
}

TEST_F(AmazonDriveRequestTest, RefusedGrantsEndTheCall) {
  fake->control("revoke", {{"refreshToken", "refresh-a"}});
  AskedDelegate delegate;
  auto revoked = getQuota(&delegate, "refresh-a");
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().code(), ErrorCode::AccessRevoked);
  EXPECT_EQ(revoked.error().localizedDescription(), "Vog Access to this Amazon Drive account was revoked");
  EXPECT_EQ(fake->count("GET", "^/drive/v1/account/quota$"), 0);

  EXPECT_EQ(delegate.asked, 0);

  // A token endpoint that is down is a transient failure of the attempt: the
  // delegate is asked, and its refusal ends the call with the grant's error.
  fake->fault("POST", "^/auth/o2/token$", 503, "<html>down</html>", "text/html");
  AskedDelegate refusing;
  refusing.allow = 0;
  auto down = getQuota(&refusing, "refresh-b");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code(), 503);
  EXPECT_EQ(down.error().localizedDescription(), "Amazon Cloud Drive refresh_token HTTP error 503");
  EXPECT_EQ(refusing.asked, 1);

  // A token the service no longer accepts is renewed once per refusal.
  VOG_ASSERT_OK(getQuota(nullptr));
  fake->control("expire");
  fake->clearLog();
  VOG_ASSERT_OK(getQuota(&delegate));
  EXPECT_EQ(fake->count("POST", "^/auth/o2/token$"), 1);
  EXPECT_EQ(fake->count("GET", "^/drive/v1/account/quota$"), 2);
}

}  // namespace
}  // namespace vog
