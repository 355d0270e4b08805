// The AWS query protocol: the version 2 signature against python3's hmac, the
// retry rules (with a recording sleeper) and the error documents against a
// scripted server, and the redaction of signed URLs in every log line.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groundwork/aws/AWSQueryRequest.h"
#include "groundwork/aws/AWSQueryURL.h"
#include "groundwork/aws/AWSRetry.h"
#include "groundwork/aws/SignatureV2Provider.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/Log.h"
#include "support/AWSTestPeers.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

using nlohmann::json;

// The reference signature: base64 of the HMAC-SHA256 of the text. A "|" in the text stands for a
// line feed, which the script puts in before signing. Both arguments sit in single quotes on the
// command line, so neither may contain a single quote.
std::string pythonHmacBase64(const std::string& key, const std::string& text) {
  std::string command = fmt::format(
      "{} -c 'import base64,hashlib,hmac,sys; print(base64.b64encode(hmac.new(sys.argv[1].encode(), "
      "sys.argv[2].replace(\"|\", chr(10)).encode(), hashlib.sha256).digest()).decode())' '{}' '{}'",
      test::stdlibPython3(), key, text);
  // print ends its output with a line feed, which has to go before the result can equal a
  // signature.
  std::string out = test::runCommand(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Kept outside the fixture, so the log sink can reach it without capturing anything. The lines
// outlive a test, so whoever installs the sink clears them first.
std::vector<std::string>& capturedLines() {
  static std::vector<std::string> lines;
  return lines;
}

// Replaces the sleeper of RetryEngine with one that notes each requested pause and returns at
// once, so the tests can check the exact back-off without waiting for it.
class AWSQueryRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RetryEngine::setSleeperForTesting([this](double seconds) { pauses.push_back(seconds); });
  }
  // The sleeper is set for the whole process and holds this fixture's pointer, so it has to go
  // before the fixture is destroyed.
  void TearDown() override { RetryEngine::setSleeperForTesting(nullptr); }

  // A failed start is recorded here but still returns null, because a fatal ASSERT needs a
  // function that returns void.
  std::unique_ptr<test::AWSFaultServer> serve(const json& answers) {
    auto server = test::AWSFaultServer::start(answers);
    EXPECT_NE(server, nullptr);
    return server;
  }

  // Seconds asked for, in order. It starts empty for each test, but a test that makes several
  // requests clears it between them.
  std::vector<double> pauses;
};

TEST(SignatureV2ProviderTest, SignsMethodHostPathAndQueryAsWrittenLikePythonHmac) {
  SignatureV2Provider sap("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  struct Case {
    std::string url, stringToSign;
  } cases[] = {
      // An empty path signs as "/"; the host is lower-cased; escapes stay as written.
      {"https://SNS.us-east-1.Example.com?Action=ListTopics&Name=a%20b", "GET|sns.us-east-1.example.com|/|Action=ListTopics&Name=a%20b"},
      {"https://sqs.example.com/123/q?B=2&A=1", "GET|sqs.example.com|/123/q|B=2&A=1"},
      // A port the URL names is part of the host line, as in the Host header.
      {"http://127.0.0.1:4566/aws/sns/?X=%3A", "GET|127.0.0.1:4566|/aws/sns/|X=%3A"},
  };
  // The signed text has four lines: method, host, path and query. The second case shows that
  // parameters are not sorted: B=2&A=1 is signed in just that order.
  for (const auto& c : cases) {
    auto ours = sap.signatureForHTTPMethod("GET", c.url);
    VOG_ASSERT_OK(ours) << c.url;
    EXPECT_EQ(*ours, pythonHmacBase64("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.stringToSign)) << c.url;
  }
  EXPECT_FALSE(sap.signatureForHTTPMethod("GET", "not a url").has_value());
}

TEST(AWSQueryURLTest, TimestampsAreUTCWhateverTheLocalZoneAndEndpointsDefaultToHTTPS) {
  const char* oldTZ = std::getenv("TZ");
  // Copied because setenv may invalidate what getenv returned. Afterwards the old pointer only
  // tells whether the variable was set, so that an unset TZ is unset again and not left empty.
  std::string saved = oldTZ ? oldTZ : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // Tokyo is nine hours ahead, so local time would give 00:33:20 on the 31st. EXPECT lets the test
  // go on to restore the zone after a failure.
  EXPECT_EQ(AWSQueryURL::timestampForDate(Date::fromSeconds(1433000000)), "2015-05-30T15:33:20Z");
  if (oldTZ) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  // The colon before the port must not be taken for the end of a scheme. An address that already
  // names http keeps it.
  EXPECT_EQ(AWSQueryURL::endpointWithScheme("127.0.0.1:9/aws/sns"), "https://127.0.0.1:9/aws/sns");
  EXPECT_EQ(AWSQueryURL::endpointWithScheme("http://127.0.0.1:9/aws/sns"), "http://127.0.0.1:9/aws/sns");
}

TEST_F(AWSQueryRequestTest, ServiceUnavailableIsRetriedWithGrowingPausesOnlyWhenAsked) {
  json unavailable = {{"status", 503}, {"body", "<ErrorResponse><Error><Code>ServiceUnavailable</Code></Error></ErrorResponse>"}};
  auto server = serve(json::array({unavailable, unavailable, {{"status", 200}, {"body", "<Ok/>"}}}));
  ASSERT_NE(server, nullptr);
  auto response = AWSQueryRequest("GET", server->baseURL() + "/?Action=X", true).execute();
  ASSERT_TRUE(response.has_value()) << response.error().localizedDescription();
  EXPECT_EQ(response->code(), 200);
  EXPECT_EQ(std::string(response->body().begin(), response->body().end()), "<Ok/>");
  // Two refusals give two pauses, the second 1.5 times the first; the third answer succeeds and
  // adds none.
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 0.75}));

  // The same refusal with the flag off: one request, no pause, and the HTTP status becomes the
  // error code.
  auto once = serve(json::array({unavailable}));
  pauses.clear();
  auto failed = AWSQueryRequest("GET", once->baseURL() + "/?Action=X", false).execute();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().isErrorWithDomain("AWSQueryRequestErrorDomain", 503));
  EXPECT_EQ(once->requests().size(), 1u);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(AWSQueryRequestTest, NotFoundFailsAtOnceWhateverTheFlag) {
  auto server = serve(json::array({{{"status", 404}}}));
  ASSERT_NE(server, nullptr);
  auto failed = AWSQueryRequest("GET", server->baseURL() + "/q?Action=X", true).execute();
  ASSERT_FALSE(failed.has_value());
  // A 404 has a code of its own, -2, where other failures here carry the HTTP status.
  EXPECT_TRUE(failed.error().isErrorWithDomain("AWSQueryRequestErrorDomain", -2));
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(AWSQueryRequestTest, InternalErrorsAndResetsPauseAndAreBounded) {
  json internal = {{"status", 500}, {"body", "<ErrorResponse><Error><Code>InternalError</Code><Message>boom</Message></Error></ErrorResponse>"}};
  auto server = serve(json::array({internal}));
  ASSERT_NE(server, nullptr);
  // The flag is off, yet the request is repeated: it governs the 503 answers, not internal errors.
  auto failed = AWSQueryRequest("GET", server->baseURL() + "/?Action=X", false).execute();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), 500);
  // The same answer every time: the error says how often.
  EXPECT_EQ(failed.error().localizedDescription(), fmt::format("boom, {} times in a row", AWSRetry::kMaximumAttempts));
  EXPECT_EQ(static_cast<int>(server->requests().size()), AWSRetry::kMaximumAttempts);
  // Each pause is 1.5 times the last up to a limit of 5 seconds: 3.796875 would grow to 5.6953125
  // and is cut to 5.0. The values are sums of powers of two, so comparing doubles exactly works.
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 0.75, 1.125, 1.6875, 2.53125, 3.796875, 5.0}));

  // A 500 without a readable document is the same internal error.
  auto bodiless = serve(json::array({{{"status", 500}}, {{"status", 500}, {"body", "<html>oops"}}, {{"status", 200}, {"body", "<Ok/>"}}}));
  pauses.clear();
  auto retried = AWSQueryRequest("GET", bodiless->baseURL() + "/?Action=X", false).execute();
  ASSERT_TRUE(retried.has_value()) << retried.error().localizedDescription();
  EXPECT_EQ(bodiless->requests().size(), 3u);

  // A connection dropped without an answer is also retried with the flag off.
  auto resetting = serve(json::array({{{"reset", true}}, {{"status", 200}, {"body", "<Ok/>"}}}));
  pauses.clear();
  auto recovered = AWSQueryRequest("GET", resetting->baseURL() + "/?Action=X", false).execute();
  ASSERT_TRUE(recovered.has_value()) << recovered.error().localizedDescription();
  // The back-off begins again at 0.5 for each execute and does not carry on from earlier requests.
  EXPECT_EQ(pauses, (std::vector<double>{0.5}));
}

TEST_F(AWSQueryRequestTest, ErrorDocumentsGiveStatusCodeAmazonValuesAndDescription) {
  // An empty amazonCode marks a body without a readable error code; the loop then leaves
  // AmazonCode unchecked.
  struct Case {
    int status;
    std::string body, description, amazonCode;
  } cases[] = {
      {400, "<ErrorResponse><Error><Type>Sender</Type><Code>SubscriptionRequiredException</Code><Message>x</Message></Error></ErrorResponse>",
       "Your AWS account is not signed up all services. Please visit https://aws.amazon.com and sign up for S3, Glacier, SNS and SQS.",
       "SubscriptionRequiredException"},
      {400, "<ErrorResponse><Error><Code>InvalidParameter</Code><Message>Invalid parameter: Name</Message></Error></ErrorResponse>",
       "Invalid parameter: Name", "InvalidParameter"},
      {403, "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>", "unknown AWS error", "AccessDenied"},
      {400, "", "SNS error", ""},
      {400, "<ErrorResponse><Error>", "SNS error", ""},
      {502, "<html>bad gateway</html", "SNS error", ""},
  };
  // SubscriptionRequiredException gets a fixed text in place of its message "x". A code without a
  // message gives "unknown AWS error", and a body that is empty, cut off or not an error document
  // gives "SNS error".
  for (const auto& c : cases) {
    auto server = serve(json::array({{{"status", c.status}, {"body", c.body}}}));
    ASSERT_NE(server, nullptr);
    auto failed = AWSQueryRequest("GET", server->baseURL() + "/?Action=X", true).execute();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().domain(), "AWSQueryRequestErrorDomain");
    EXPECT_EQ(failed.error().code(), c.status);
    EXPECT_EQ(failed.error().localizedDescription(), c.description) << c.body;
    if (!c.amazonCode.empty()) {
      EXPECT_EQ(failed.error().userInfoString("AmazonCode"), c.amazonCode);
    }
    EXPECT_EQ(failed.error().userInfoInt("HTTPStatusCode"), c.status) << c.body;
    // One request each, although the flag is on: 400, 403 and this 502 are not retried.
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

TEST_F(AWSQueryRequestTest, SignedURLsNeverReachALogLine) {
  auto server = serve(json::array({{{"status", 404}}}));
  ASSERT_NE(server, nullptr);
  SignatureV2Provider sap("secret");
  auto url = AWSQueryURL::signedURL(server->baseURL() + "/?AWSAccessKeyId=AKIDSECRETKEYID&Action=X", sap);
  VOG_ASSERT_OK(url);
  // 11 is the length of "&Signature=". The value is taken as it stands in the URL, since that is
  // the form a log line would repeat.
  std::string signature = url->substr(url->find("&Signature=") + 11);

  capturedLines().clear();
  setLogSinkForTesting([](const std::string& line) { capturedLines().push_back(line); });
  std::int32_t oldLevel = currentLogLevel();
  // At the most detailed level, so that trace lines are checked too.
  setLogLevel(LOG_LEVEL_TRACE);
  auto failed = AWSQueryRequest("GET", *url, true).execute();
  // Level and sink are put back before the first ASSERT, which would leave the test early. A
  // negative old level becomes 0, as the setter takes an unsigned value.
  setLogLevel(static_cast<std::uint32_t>(oldLevel < 0 ? 0 : oldLevel));
  setLogSinkForTesting(nullptr);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().localizedDescription().find("AKIDSECRETKEYID"), std::string::npos);
  // Without this, the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(capturedLines().empty());
  for (const auto& line : capturedLines()) {
    EXPECT_EQ(line.find("AKIDSECRETKEYID"), std::string::npos) << line;
    EXPECT_EQ(line.find(signature), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vog
