// Retries, redirects and error mapping of S3Request and the answers S3Service
// makes of them, against a scripted server for the faults a real S3 server
// rarely shows. Pauses go to an injected sleeper: nothing really sleeps.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groundwork/http/CurlErrorMapping.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/s3/S3ErrorResult.h"
#include "groundwork/s3/S3Request.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"
#include "groundwork/s3/S3SignatureV4AuthorizationProvider.h"
#include "groundwork/shared/Log.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using nlohmann::json;

// Each test gives the server a list of answers with serve(), sends a request through run() or an
// S3Service, and reads what really arrived with requests(). The last answer repeats once the list
// is used up, so a single one can stand for a lasting condition. CountingDelegate answers the
// question whether to retry and counts how often it was asked, while pauses collects the delays.
// serve() has to come before the request because it starts the server and sets the endpoint, and
// each further call starts the log anew. Tests that loop over cases clear pauses themselves where
// they compare them.
json answer(int status, std::string body = "", json headers = json::object()) {
  return {{"status", status}, {"headers", headers}, {"body", body}};
}

// Code and message go in unescaped, so they must not hold XML's special characters.
std::string amazonError(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

// Answers with a fixed verdict and counts the questions; may replace the error.
class CountingDelegate : public TargetConnectionDelegate {
 public:
  explicit CountingDelegate(bool verdict, std::optional<Error> replacement = std::nullopt)
      : verdict_(verdict), replacement_(std::move(replacement)) {}
  // The error is passed by reference, so a replacement written here is what the request returns if
  // the verdict is no. It is written whatever the verdict is.
  bool targetConnectionShouldRetryOnTransientError(Error& error) override {
    ++questions;
    if (replacement_) error = *replacement_;
    return verdict_;
  }
  int questions = 0;

 private:
  bool verdict_;
  std::optional<Error> replacement_;
};

class S3RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sleeper writes into this fixture, so it must be removed before the fixture is destroyed;
    // TearDown does that.
    RetryEngine::setSleeperForTesting([this](double seconds) { pauses.push_back(seconds); });
  }
  void TearDown() override { RetryEngine::setSleeperForTesting(nullptr); }

  // One server per test; each call gives it a new script and an empty log.
  void serve(const json& script) {
    // Removed before the new script is in place, so that requests() shows only what was sent under
    // the new script.
    std::filesystem::remove(scratch / "log.jsonl");
    {
      std::ofstream out(scratch / "script.json.new");
      // The number grows with each call, which makes a script with the same answers as the last
      // one still a different document.
      out << json{{"generation", ++generation}, {"answers", script}}.dump();
    }
    // The script is written to a second file, closed at the end of the block, and then moved over
    // the old name. The server therefore finds either the old script or the whole new one, never
    // half of it.
    std::filesystem::rename(scratch / "script.json.new", scratch / "script.json");
    // A running server keeps its port and only gets the new script, so the endpoint stays valid. A
    // change of address needs server.reset() first.
    if (server) return;
    test::PeerOptions options;
    options.argv = {test::stdlibPython3(), (test::supportDir() / "s3_script_server.py").string(),
                    (scratch / "script.json").string(), (scratch / "log.jsonl").string(), address};
    auto started = test::PeerProcess::startWithReadyLine(options);
    ASSERT_TRUE(started.has_value()) << started.error().localizedDescription();
    server = std::move(*started);
    // An IPv6 address has colons of its own and must stand in brackets before the port: "::1"
    // becomes "[::1]".
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    endpoint = "http://" + host + ":" + std::to_string(server->port());
  }

  // The log has one JSON object on each line. A missing file reads as no lines, so the result is
  // empty when nothing was sent.
  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream in(scratch / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // The query is given without its "?". A null delegate means that nobody can agree to a retry, so
  // a failure that needs a question ends the request.
  Result<Bytes> run(const std::string& method, const std::string& path, TargetConnectionDelegate* delegate,
                    std::optional<std::string> query = std::nullopt) {
    auto request = S3Request::create(method, endpoint, path, query, sap);
    VOG_EXPECT_OK(request);
    lastStatus = 0;
    auto result = request->dataWithTargetConnectionDelegate(delegate);
    lastStatus = request->httpResponseCode();
    return result;
  }

  test::ScratchDir scratch;
  std::string address = "127.0.0.1";  // where serve() listens
  // Declared after the scratch directory, so the process is stopped before its script and log are
  // removed.
  std::unique_ptr<test::PeerProcess> server;
  std::string endpoint;
  std::shared_ptr<S3AuthorizationProvider> sap = std::make_shared<S3SignatureV1AuthorizationProvider>("AK", "SK");
  std::vector<double> pauses;
  int generation = 0;
  std::int32_t lastStatus = 0;
};

TEST_F(S3RequestTest, CreationRefusesAQueryWithQuestionMark) {
  // Refused at creation, so a doubled "?" cannot get into the URL or into the signed text.
  auto request = S3Request::create("GET", "http://127.0.0.1:1", "/b/", std::string("?x"), sap);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().code(), -1);
  EXPECT_EQ(request.error().localizedDescription(), "query string may not begin with a ?");
}

TEST_F(S3RequestTest, PathsWithDotOrEmptySegmentsAreRefusedBeforeAnythingIsSent) {
  // The server would answer any of these paths, so a request that slipped through would show in
  // the log read at the end.
  serve(json::array({answer(200, "ok")}));
  for (const char* path : {"/bucket/a/../other/salt", "/bucket/..", "/bucket/./k", "/bucket/k/.", "/bucket//k", "//k",
                           "/../bucket/k", "bucket/k", ""}) {
    // A path must begin with "/" and have no empty, "." or ".." segment. Such segments can be
    // resolved on the way, so "/bucket/a/../other/salt" could reach another object than the one
    // named.
    auto request = S3Request::create("GET", endpoint, path, std::nullopt, sap);
    ASSERT_FALSE(request.has_value()) << path;
    EXPECT_EQ(request.error().code(), S3Service::kMalformedPath) << path;
  }
  // What the service asks for itself: the root, a bucket, and keys with dots inside names.
  for (const char* path : {"/", "/bucket/", "/bucket/k", "/bucket/a.b/..c/c..", "/bucket/.hidden/"}) {
    // Dots are refused only when they are the whole segment: "..c", "c.." and ".hidden" are
    // ordinary names. A slash at the end does not count as an empty segment.
    VOG_EXPECT_OK(S3Request::create("GET", endpoint, path, std::nullopt, sap)) << path;
  }
  // The copy source names a path too.
  S3Service service(sap, endpoint, false);
  auto copied = service.copy("/bucket/../victim/salt", "/bucket/k", nullptr);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().code(), S3Service::kMalformedPath);
  // A bucket name becomes a path segment, so ".." has to fail here as it does in a path.
  auto located = service.locationOfS3Bucket("..", nullptr);
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error().code(), S3Service::kMalformedPath);
  EXPECT_TRUE(requests().empty());
}

TEST_F(S3RequestTest, NotFoundFailsAtOnceWithoutAsking) {
  serve(json::array({answer(404)}));
  // This delegate would agree to retry, so zero questions show that a 404 is final by rule and not
  // by the delegate's choice.
  CountingDelegate delegate(true);
  auto data = run("HEAD", "/bucket/missing", &delegate);
  ASSERT_FALSE(data.has_value());
  // The code -2 is what callers test for to learn that an object does not exist.
  EXPECT_TRUE(data.error().isErrorWithDomain("S3ServiceErrorDomain", -2));
  EXPECT_EQ(data.error().localizedDescription(), endpoint + "/bucket/missing not found");
  EXPECT_EQ(delegate.questions, 0);
  EXPECT_EQ(requests().size(), 1u);
}

// A URL may carry credentials in its query (a presigned redirect target);
// the not-found and not-allowed texts go into logs and must not show them.
TEST_F(S3RequestTest, NotFoundAndNotAllowedTextsRedactCredentialsInTheURL) {
  for (int status : {404, 405}) {
    serve(json::array({answer(status)}));
    auto data = run("GET", "/bucket/k", nullptr, std::string("X-Amz-Credential=AKIDSECRET&X-Amz-Signature=SIGSECRET"));
    ASSERT_FALSE(data.has_value());
    const std::string text = data.error().localizedDescription();
    EXPECT_EQ(text.find("AKIDSECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("SIGSECRET"), std::string::npos) << text;
    // The path and the "?" stay in the text, so a reader can still tell which object was asked for
    // and that there was a query.
    EXPECT_NE(text.find("/bucket/k?"), std::string::npos) << text;
  }
}

TEST_F(S3RequestTest, StatusMapping) {
  // A 405 has a code of its own, -17. The other refusals share -51002 and are told apart by the
  // Amazon code, when the body has one. The text uses the Message if there is one, then the code,
  // then the bare status, as with 418.
  struct Case {
    json script;
    std::int64_t code;
    std::optional<std::string> amazonCode;
    std::string description;
    // One attempt in each case, although the delegate would agree: none of these answers is worth
    // sending again.
    std::size_t attempts;
  } cases[] = {
      {json::array({answer(405)}), -17, std::nullopt, "/bucket/k 405 error", 1},
      {json::array({answer(403, amazonError("AccessDenied", "Access Denied"))}), -51002, "AccessDenied",
       "/bucket/k: Access Denied", 1},
      {json::array({answer(409, amazonError("BucketNotEmpty", "not empty"))}), -51002, "BucketNotEmpty",
       "/bucket/k: not empty", 1},
      {json::array({answer(400, "<Error><Code>InvalidArgument</Code></Error>")}), -51002, "InvalidArgument",
       "S3 error 400: InvalidArgument", 1},
      {json::array({answer(418, "not xml")}), -51002, std::nullopt, "/bucket/k: the destination answered HTTP 418", 1},
  };
  for (auto& c : cases) {
    serve(c.script);
    CountingDelegate delegate(true);
    auto data = run("GET", "/bucket/k", &delegate);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().code(), c.code) << c.script.dump();
    EXPECT_EQ(data.error().userInfoString("AmazonCode"), c.amazonCode) << c.script.dump();
    // The descriptions are searched for as parts, because the whole text can hold the server's
    // port, which changes from run to run.
    EXPECT_NE(data.error().localizedDescription().find(c.description), std::string::npos)
        << data.error().localizedDescription();
    if (c.code == -51002 && c.amazonCode) {
      EXPECT_EQ(data.error().userInfoInt("HTTPStatusCode"), c.script[0]["status"].get<int>());
    }
    EXPECT_EQ(requests().size(), c.attempts);
    EXPECT_EQ(delegate.questions, 0);
  }
}

// Each level costs seven bytes, three for the opening tag and four for the closing one, so 200,000
// levels make about 1.4 MB.
std::string nested(std::size_t depth, const std::string& inner) {
  std::string text;
  text.reserve(depth * 7 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += "<a>";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += "</a>";
  return text;
}

TEST(S3ErrorResultTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Error documents are a few levels deep; an answer nested far deeper is
  // refused as unreadable, keeping its status.
  Bytes deep = bytesFromString("<Error>" + nested(200'000, "<Code>AccessDenied</Code>") + "</Error>");
  Error error = S3ErrorResult("GET /b/k", deep, 403).error();
  // The status comes from the argument and not from the document, so the error keeps it although
  // the document is refused. No Amazon code is taken from a document that was not read to its end.
  EXPECT_EQ(error.code(), -51002);
  EXPECT_EQ(error.userInfoInt("HTTPStatusCode"), 403);
  EXPECT_FALSE(error.userInfoString("AmazonCode").has_value());

  // Moderate nesting is still read, the innermost text under its element's name.
  Bytes fine = bytesFromString("<Error>" + nested(20, "<Code>SlowDown</Code>") + "<Message>m</Message></Error>");
  error = S3ErrorResult("GET /b/k", fine, 503).error();
  // The code sits 20 levels below Error and is still found, so the limit on depth leaves room for
  // ordinary documents.
  EXPECT_EQ(error.userInfoString("AmazonCode"), "SlowDown");
  EXPECT_EQ(error.userInfoString("AmazonMessage"), "m");
}

TEST_F(S3RequestTest, DeeplyNestedErrorAnswerFailsCleanly) {
  // About 315 KB of nesting in a 403, as a hostile server sends it.
  serve(json::array({answer(403, nested(45'000, "x"))}));
  // Agreeing to retries shows that the unreadable 403 is final: it is sent once and the delegate
  // is not asked.
  CountingDelegate delegate(true);
  auto data = run("GET", "/bucket/k", &delegate);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().code(), -51002);
  EXPECT_EQ(data.error().userInfoInt("HTTPStatusCode"), 403);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(delegate.questions, 0);
}

TEST_F(S3RequestTest, RetriesAfterAskingWithGrowingPauses) {
  serve(json::array({answer(503, amazonError("SlowDown", "slow")), answer(503, amazonError("SlowDown", "slow")),
                     answer(503, amazonError("SlowDown", "slow")), answer(200, "done")}));
  CountingDelegate delegate(true);
  auto data = run("GET", "/bucket/k", &delegate);
  ASSERT_TRUE(data.has_value()) << data.error().localizedDescription();
  EXPECT_EQ(stringFromBytes(*data), "done");
  // Each pause is one and a half times the last: 0.5, then 0.5 x 1.5 = 0.75, then 0.75 x 1.5 =
  // 1.125. There is one pause for each failed attempt, after the delegate has agreed.
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 0.75, 1.125}));
  EXPECT_EQ(delegate.questions, 3);
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(S3RequestTest, RetryVerdictsByAnswer) {
  // The Amazon code decides, not the status alone: of the two 409 answers OperationAborted is
  // tried again and BucketAlreadyExists is not. RequestTimeout is asked about but repeated without
  // a pause, because the server has already waited. A 500 is paused for but not asked about while
  // it is under its own bound.
  struct Case {
    json first;
    bool retried;
    bool paused;
    bool asked;
  } cases[] = {
      {answer(409, amazonError("OperationAborted", "try again")), true, true, true},
      {answer(400, amazonError("RequestTimeout", "idle")), true, false, true},
      {answer(500, "<html>oops</html>"), true, true, false},
      {answer(409, amazonError("BucketAlreadyExists", "taken")), false, false, false},
  };
  for (auto& c : cases) {
    pauses.clear();
    // The second answer would succeed, so one logged request means that the first answer was final
    // and two mean a retry.
    serve(json::array({c.first, answer(200, "ok")}));
    CountingDelegate delegate(true);
    auto data = run("GET", "/bucket/k", &delegate);
    EXPECT_EQ(data.has_value(), c.retried) << c.first.dump();
    EXPECT_EQ(requests().size(), c.retried ? 2u : 1u) << c.first.dump();
    EXPECT_EQ(!pauses.empty(), c.paused) << c.first.dump();
    EXPECT_EQ(delegate.questions > 0, c.asked) << c.first.dump();
  }
}

TEST_F(S3RequestTest, BodilessAnswersKeepTheirStatus) {
  // HEAD answers never carry a body: a 503 SlowDown on HEAD is retried like any 503.
  serve(json::array({answer(503), answer(503), answer(200, "", {{"Content-Length", "7"}})}));
  CountingDelegate delegate(true);
  auto data = run("HEAD", "/bucket/k", &delegate);
  // The last answer announces seven bytes that a HEAD answer does not send. That must not be taken
  // for a body cut short.
  ASSERT_TRUE(data.has_value()) << data.error().localizedDescription();
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 0.75}));
  EXPECT_EQ(delegate.questions, 2);
  EXPECT_EQ(requests().size(), 3u);

  // A bodiless or unreadable refusal fails at once and says what it was.
  for (const json& first : {answer(403), answer(403, "<html>denied"), answer(400, "")}) {
    pauses.clear();
    // The second answer must stay unused; a success here would mean that the refusal had been
    // retried.
    serve(json::array({first, answer(200, "never")}));
    CountingDelegate asked(true);
    auto refused = run("GET", "/bucket/k", &asked);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), -51002);
    EXPECT_EQ(refused.error().userInfoInt("HTTPStatusCode"), first["status"].get<int>()) << first.dump();
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(asked.questions, 0);
  }

  // The bucket list re-codes the error with the status: a bodiless 403 is
  // access denied, not the transient -51002.
  serve(json::array({answer(403)}));
  // With a null delegate and a 403 the list fails on its first answer.
  auto buckets = S3Service(sap, endpoint, false).s3BucketNamesWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(buckets.has_value());
  EXPECT_EQ(buckets.error().code(), 403);
  EXPECT_FALSE(buckets.error().isTransientError());
}

TEST_F(S3RequestTest, InternalErrorsAreRetriedABoundedNumberOfTimesWithoutAsking) {
  serve(json::array({answer(500, "not xml at all")}));
  // Even without a delegate a 500 is repeated, up to a fixed number of times. The other retried
  // answers need someone to agree.
  auto data = run("PUT", "/bucket/k", nullptr);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().code(), -51002);
  EXPECT_EQ(data.error().userInfoInt("HTTPStatusCode"), 500);
  // The body cannot be parsed, so the code is supplied from the status.
  EXPECT_EQ(data.error().userInfoString("AmazonCode"), "InternalError");
  EXPECT_EQ(requests().size(), 1u + S3Request::kMaximumUnaskedInternalErrorRetries);
  // Five pauses stand for five unasked retries, six requests in all. Each is again 1.5 times the
  // one before: 1.125 x 1.5 = 1.6875 and 1.6875 x 1.5 = 2.53125.
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 0.75, 1.125, 1.6875, 2.53125}));

  // Past the bound the delegate decides, so a stop request gets in.
  pauses.clear();
  serve(json::array({answer(500, "x")}));
  CountingDelegate stop(false, Error("JobErrorDomain", -7, "stop requested"));
  data = run("PUT", "/bucket/k", &stop);
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().isErrorWithDomain("JobErrorDomain", -7));
  // The first five failures are retried without a question. The sixth is the first to be asked
  // about, and the delegate's no ends the request with its own error.
  EXPECT_EQ(stop.questions, 1);
}

// Answers without a body still say what the destination answered, and a
// request that gives up says how often the same status came in a row (only
// the last run of it counts).
TEST_F(S3RequestTest, BodilessFailuresSayWhatTheDestinationAnsweredAndHowOften) {
  struct Case {
    const char* name;
    json answers;  // the last one repeats
    // False ends the request at the first question, true carries it on to the attempt bound.
    bool delegateAgrees;
    // The count covers only the last unbroken run. Six 500s are the first attempt and five unasked
    // retries; eight 503s are the attempt bound. With 503, 500 and then 503s, the eight attempts
    // end in a run of six. A single answer gets no count.
    std::string description;
  } cases[] = {
      {"500s, unasked and then refused", json::array({answer(500)}), false,
       "/bucket/k: the destination answered HTTP 500 (Internal Server Error), 6 times in a row"},
      {"503s up to the attempt bound", json::array({answer(503)}), true,
       "/bucket/k: the destination answered HTTP 503 (Service Unavailable), 8 times in a row"},
      {"a 500 between 503s", json::array({answer(503), answer(500), answer(503)}), true,
       "/bucket/k: the destination answered HTTP 503 (Service Unavailable), 6 times in a row"},
      {"one answer only", json::array({answer(503)}), false,
       "/bucket/k: the destination answered HTTP 503 (Service Unavailable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    CountingDelegate delegate(c.delegateAgrees);
    auto data = run("PUT", "/bucket/k", &delegate);
    ASSERT_FALSE(data.has_value());
    const std::string& text = data.error().localizedDescription();
    // The text has to begin with the method and URL. Start and end are compared separately because
    // the port between them varies.
    EXPECT_EQ(text.rfind("PUT http://", 0), 0u) << text;
    // Guards the subtraction below: with a shorter text the unsigned result would wrap and substr
    // would throw.
    ASSERT_GE(text.size(), c.description.size()) << text;
    EXPECT_EQ(text.substr(text.size() - c.description.size()), c.description) << text;
    EXPECT_EQ(data.error().userInfoInt("HTTPStatusCode"), c.answers.back()["status"].get<int>());
  }
}

TEST_F(S3RequestTest, ADelegateThatAlwaysAgreesEndsAtTheAttemptLimitWithTheLastError) {
  struct Case {
    const char* name;
    json answers;  // the last one repeats
    // The error returned is that of the last attempt. In the first case seven SlowDown answers
    // come before OperationAborted, and the latter is reported.
    std::string lastCode;
    // The growth stops at five seconds: 3.796875 x 1.5 would be about 5.7 and is held at 5.0.
    // Eight attempts have seven gaps, so there are seven pauses. A RequestTimeout adds none.
    std::vector<double> pauses;
  } cases[] = {
      {"503 then OperationAborted, with growing pauses",
       json::array({answer(503, amazonError("SlowDown", "slow")), answer(503, amazonError("SlowDown", "slow")),
                    answer(503, amazonError("SlowDown", "slow")), answer(503, amazonError("SlowDown", "slow")),
                    answer(503, amazonError("SlowDown", "slow")), answer(503, amazonError("SlowDown", "slow")),
                    answer(503, amazonError("SlowDown", "slow")),
                    answer(409, amazonError("OperationAborted", "again"))}),
       "OperationAborted", {0.5, 0.75, 1.125, 1.6875, 2.53125, 3.796875, 5.0}},
      {"request timeouts, retried at once", json::array({answer(400, amazonError("RequestTimeout", "idle"))}),
       "RequestTimeout", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauses.clear();
    serve(c.answers);
    CountingDelegate delegate(true);
    auto data = run("GET", "/bucket/k", &delegate);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().code(), -51002);
    EXPECT_EQ(data.error().userInfoString("AmazonCode"), c.lastCode);
    // The bound holds even for a delegate that agrees each time, so no answer can keep a request
    // going forever.
    EXPECT_EQ(static_cast<int>(requests().size()), S3Request::kMaximumAttempts);
    // The last failure ends the request without a question.
    EXPECT_EQ(delegate.questions, S3Request::kMaximumAttempts - 1);
    EXPECT_EQ(pauses, c.pauses);
  }
}

// Answers that arrive cut short look like answers to the transport: a close
// inside the headers, a body shorter than its length, or (since S3 always
// frames its bodies) a body that simply ran to the connection's close. Each
// is a lost connection: asked about, paused for and read again, and a server
// that keeps cutting ends the request at the attempt bound.
TEST_F(S3RequestTest, AnswersCutShortAreReadAgain) {
  // The first two end inside the headers. The third has five of its ten announced bytes, the
  // fourth lacks the zero-length chunk that ends a chunked body, and the last has neither a length
  // nor chunks to show where the body ends.
  const std::string cuts[] = {
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nx-amz-request-id: 4F",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nhello",
  };
  for (const std::string& cut : cuts) {
    SCOPED_TRACE(cut);
    pauses.clear();
    // A raw answer gives the bytes to send as they stand, which is how an incomplete reply can be
    // scripted at all.
    serve(json::array({{{"raw", cut}}, answer(200, "whole salt")}));
    CountingDelegate delegate(true);
    auto data = run("GET", "/bucket/computer/salt", &delegate);
    ASSERT_TRUE(data.has_value()) << data.error().localizedDescription();
    // Only the second answer's body is returned; nothing of the "hello" from the first may be left
    // in front of it.
    EXPECT_EQ(stringFromBytes(*data), "whole salt");
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(delegate.questions, 1);
    // The one pause is the first step of the series, so a lost connection waits like a 503.
    EXPECT_EQ(pauses, std::vector<double>{0.5});
  }

  pauses.clear();
  serve(json::array({{{"raw", cuts[0]}}}));
  CountingDelegate agreeing(true);
  auto endless = run("GET", "/bucket/computer/salt", &agreeing);
  ASSERT_FALSE(endless.has_value());
  // The error is the transport's own code for a lost connection, not one from the S3 domain,
  // because no usable answer came.
  EXPECT_TRUE(endless.error().isErrorWithDomain(kURLErrorDomain, -1005)) << endless.error().description();
  EXPECT_EQ(static_cast<int>(requests().size()), S3Request::kMaximumAttempts);

  // A bodiless success keeps its meaning: HEAD and 204 answers need no framing.
  serve(json::array({{{"raw", "HTTP/1.1 204 No Content\r\nx-amz-id-2: z\r\n\r\n"}}}));
  VOG_EXPECT_OK(run("DELETE", "/bucket/k", nullptr));
}

// A body that fails the request's check is taken for a damaged answer and
// read again like a lost connection; when every answer fails it, the
// check's own error ends the request.
TEST_F(S3RequestTest, AnswersFailingTheResponseCheckAreReadAgain) {
  // Builds a new request for each use, since the check is set on the request and run() has no way
  // to set one.
  auto runChecked = [&](CountingDelegate* delegate) {
    auto request = S3Request::create("GET", endpoint, "/bucket/computer/salt", std::nullopt, sap);
    VOG_EXPECT_OK(request);
    request->setResponseCheck([](std::span<const std::uint8_t> body) -> Result<void> {
      // Eight bytes pass: "8 bytes!" does, while the empty body and the five bytes of "short" do
      // not. The status is 200 in all three answers, so only this check can reject them.
      if (body.size() == 8) return {};
      return fail("SaltCheckDomain", -1, fmt::format("{} bytes", body.size()));
    });
    return request->dataWithTargetConnectionDelegate(delegate);
  };
  serve(json::array({answer(200, ""), answer(200, "8 bytes!")}));
  CountingDelegate delegate(true);
  auto data = runChecked(&delegate);
  ASSERT_TRUE(data.has_value()) << data.error().localizedDescription();
  EXPECT_EQ(stringFromBytes(*data), "8 bytes!");
  EXPECT_EQ(delegate.questions, 1);

  serve(json::array({answer(200, "short")}));
  CountingDelegate agreeing(true);
  auto damaged = runChecked(&agreeing);
  ASSERT_FALSE(damaged.has_value());
  // The check's domain and code come back unchanged, so a caller can tell damaged content from a
  // failed transfer.
  EXPECT_TRUE(damaged.error().isErrorWithDomain("SaltCheckDomain", -1));
  EXPECT_EQ(static_cast<int>(requests().size()), S3Request::kMaximumAttempts);

  // Without a delegate nothing is asked, so nothing is read again.
  serve(json::array({answer(200, "")}));
  EXPECT_FALSE(runChecked(nullptr).has_value());
  EXPECT_EQ(requests().size(), 1u);

  // A listing page that does not parse (here cut after its first key), or
  // one whose second entry has a damaged date or size, is read again, and
  // only the whole page's entries are listed, each once.
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>false</IsTruncated>"
      "<Contents><Key>computer/a</Key><LastModified>2020-01-01T00:00:00.000Z</LastModified><Size>1</Size>"
      "<StorageClass>STANDARD</StorageClass></Contents><Contents><Key>computer/b</Key>"
      "<LastModified>2020-01-01T00:00:00.000Z</LastModified><Size>2</Size><StorageClass>STANDARD</StorageClass>"
      "</Contents></ListBucketResult>";
  // Searches from the end, so the change lands in the second entry. The first entry stays good,
  // which tests whether it is passed on before the rest of the page is known to be good.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string changed = page;
    return changed.replace(changed.rfind(from), from.size(), to);
  };
  // The four pages are cut off before the second entry, empty, damaged in the second date and
  // damaged in the second size.
  for (const std::string& damaged :
       {page.substr(0, page.find("<Contents><Key>computer/b")), std::string(),
        replaced("2020-01-01T00:00:00.000Z", "2020-01-01T0p:00:00.000Z"), replaced("<Size>2<", "<Size>r<")}) {
    SCOPED_TRACE(damaged);
    serve(json::array({answer(200, damaged), answer(200, page)}));
    S3Service service(sap, endpoint, false);
    CountingDelegate listing(true);
    auto paths = service.pathsWithPrefix("/bucket/computer/", &listing);
    ASSERT_TRUE(paths.has_value()) << paths.error().localizedDescription();
    // The damaged pages with a good first entry would give "computer/a" twice if entries were
    // handed on while the page was still being read.
    EXPECT_EQ(*paths, (std::vector<std::string>{"/bucket/computer/a", "/bucket/computer/b"}));
    EXPECT_EQ(listing.questions, 1);
    EXPECT_EQ(requests().size(), 2u);
  }
}

// A missing bucket is not a missing object: its own error, never -2 (which
// callers read as "no salt yet" or "no head yet"), and never retried.
TEST_F(S3RequestTest, AMissingBucketSaysSo) {
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchBucket</Code><Message>The specified bucket "
      "does not exist</Message><BucketName>gone</BucketName></Error>";
  // The status is the same 404 as for a missing key, so the code in the document has to decide.
  // The result is -51002 and not -2.
  serve(json::array({answer(404, document)}));
  CountingDelegate delegate(true);
  auto data = run("GET", "/gone/computer/salt", &delegate);
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().isErrorWithDomain("S3ServiceErrorDomain", -51002));
  // The name in the text comes from the BucketName element.
  EXPECT_EQ(data.error().localizedDescription(),
            "S3 bucket gone does not exist (or is not reachable with these credentials)");
  EXPECT_EQ(data.error().userInfoString("AmazonCode"), "NoSuchBucket");
  EXPECT_EQ(delegate.questions, 0);
  EXPECT_EQ(requests().size(), 1u);

  // A document without the bucket's name: the path names it.
  serve(json::array({answer(404, amazonError("NoSuchBucket", "no bucket"))}));
  auto unnamed = run("GET", "/other/computer/salt", nullptr);
  ASSERT_FALSE(unnamed.has_value());
  // The first segment of "/other/computer/salt" supplies the name when the document has none.
  EXPECT_EQ(unnamed.error().localizedDescription(),
            "S3 bucket other does not exist (or is not reachable with these credentials)");

  // A missing key stays the everyday -2.
  serve(json::array({answer(404, amazonError("NoSuchKey", "no key"))}));
  auto key = run("GET", "/bucket/computer/salt", nullptr);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().isErrorWithDomain("S3ServiceErrorDomain", -2));
}

TEST_F(S3RequestTest, DelegateRefusalEndsWithTheDelegatesError) {
  serve(json::array({answer(503, amazonError("SlowDown", "slow")), answer(200, "never")}));
  // The refusal comes with an error of its own, as when a job was told to stop.
  CountingDelegate delegate(false, Error("JobErrorDomain", -7, "stop requested"));
  auto data = run("GET", "/bucket/k", &delegate);
  ASSERT_FALSE(data.has_value());
  // The caller sees the delegate's error and not the 503, so it can tell a stop from a failing
  // server.
  EXPECT_TRUE(data.error().isErrorWithDomain("JobErrorDomain", -7));
  EXPECT_EQ(delegate.questions, 1);
  // The question comes before the pause, so a stop takes effect without waiting first.
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(requests().size(), 1u);

  serve(json::array({answer(503, amazonError("SlowDown", "slow")), answer(200, "never")}));
  data = run("GET", "/bucket/k", nullptr);  // no delegate: the answer is no
  ASSERT_FALSE(data.has_value());
  // With nobody to replace it, the server's own failure is returned.
  EXPECT_EQ(data.error().userInfoInt("HTTPStatusCode"), 503);
}

TEST_F(S3RequestTest, RedirectsAreFollowedWithinTheSameHostOnly) {
  // The server puts its own port into the Location text, because the port is not known when the
  // script is written.
  serve(json::array({answer(307, "", {{"Location", "http://127.0.0.1:{port}/other/place"}}), answer(200, "moved")}));
  CountingDelegate delegate(true);
  auto data = run("GET", "/bucket/k", &delegate);
  ASSERT_TRUE(data.has_value()) << data.error().localizedDescription();
  EXPECT_EQ(stringFromBytes(*data), "moved");
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // The request goes to the new path. The signature covers the path, so the old Authorization
  // would not fit it.
  EXPECT_EQ(log[1]["path"], "/other/place");
  EXPECT_NE(log[0]["headers"]["authorization"], log[1]["headers"]["authorization"]);  // signed anew
  EXPECT_TRUE(pauses.empty());
  // A redirect is not a failure: it costs neither a question nor a pause.
  EXPECT_EQ(delegate.questions, 0);

  struct Case {
    // Another host name, another port and another scheme are each refused, even where the address
    // is the same machine. A missing Location is refused too, and the last script redirects to
    // itself until the bound is reached.
    json script;
    std::string description;
    std::size_t attempts;
  } refused[] = {
      {json::array({answer(307)}), "invalid redirect URL (null)", 1},
      {json::array({answer(307, "", {{"Location", "http://localhost:{port}/elsewhere"}})}),
       "refusing redirect to another host", 1},
      {json::array({answer(307, "", {{"Location", "http://127.0.0.1:1/elsewhere"}})}),
       "refusing redirect to another host", 1},
      {json::array({answer(307, "", {{"Location", "https://127.0.0.1:{port}/tls"}})}),
       "refusing redirect to another host", 1},
      {json::array({answer(307, "", {{"Location", "http://127.0.0.1:{port}/again"}})}), "too many redirects",
       1 + S3Request::kMaximumRedirects},
  };
  for (auto& c : refused) {
    serve(c.script);
    data = run("GET", "/bucket/k", nullptr);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().code(), -1);
    EXPECT_NE(data.error().localizedDescription().find(c.description), std::string::npos)
        << data.error().localizedDescription();
    // The localhost target leads to this same server, so a redirect that was followed would show
    // as a second logged request. The endless one is logged once for the first request and once
    // for each redirect allowed.
    EXPECT_EQ(requests().size(), c.attempts);
  }
}

TEST_F(S3RequestTest, HostHeaderNamesThePortAndBracketsIPv6AndIsSigned) {
  auto v4 = std::make_shared<S3SignatureV4AuthorizationProvider>("AK", "SK", AWSRegion::usEast1());
  for (const char* where : {"127.0.0.1", "::1"}) {
    address = where;
    // The address is used only when a server starts, and serve() keeps a running one, so the old
    // server has to go before the address can change.
    server.reset();
    serve(json::array({answer(200, "ok")}));
    auto request = S3Request::create("GET", endpoint, "/bucket/k", std::nullopt, v4);
    VOG_ASSERT_OK(request);
    auto data = request->dataWithTargetConnectionDelegate(nullptr);
    ASSERT_TRUE(data.has_value()) << data.error().localizedDescription();
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    // What is left of the endpoint after the scheme is the host and port, with brackets for "::1".
    // The header has to match it exactly.
    const std::string expected = endpoint.substr(std::string("http://").size());
    EXPECT_EQ(log[0]["headers"]["host"], expected);
    // The Host header is part of the signature, so sending a different form from the one signed
    // would make a server refuse the request.
    EXPECT_NE(log[0]["headers"]["authorization"].get<std::string>().find("SignedHeaders=host;"), std::string::npos);
  }
}

TEST(S3RedirectPolicyTest, AnotherHostOnlyWithinAmazonS3) {
  const std::string aws = std::string(kAWSDomain);
  struct Case {
    std::string from, to;
    // Scheme, host and port must all agree, and an absent port equals the scheme's default, so
    // ":443" on https is the same place. The one exception is a move between two S3 hosts of
    // Amazon, both on https and the default port. Another service in that domain is not enough,
    // nor is a host that merely has the S3 name in front of another domain.
    bool followed;
  } cases[] = {
      {"http://127.0.0.1:9000/b/k", "http://127.0.0.1:9000/b/k2", true},
      {"http://127.0.0.1:9000/b/k", "http://127.0.0.1:9001/b/k", false},  // another port, another origin
      {"http://127.0.0.1:9000/b/k", "http://localhost:9000/b/k", false},
      {"https://minio.example.com/b/k", "https://evil.example.com/b/k", false},
      {"https://minio.example.com/b/k", "https://example.com/b/k", false},
      {"https://minio.example.com/b/k", "http://minio.example.com/b/k", false},
      {"https://minio.example.com/b/k", "https://minio.example.com:443/b/k", true},
      {"https://s3." + aws + "/b/k", "https://b.s3-eu-west-1." + aws + "/k", true},
      {"https://s3-eu-west-1." + aws + "/b/k", "https://s3.eu-central-1." + aws + "/b/k", true},
      {"https://s3." + aws + "/b/k", "https://b.s3." + aws + ":8443/k", false},
      {"https://s3." + aws + "/b/k", "http://s3-eu-west-1." + aws + "/b/k", false},
      {"https://s3." + aws + "/b/k", "https://ec2-1-2-3-4.compute-1." + aws + "/b/k", false},
      {"https://s3." + aws + "/b/k", "https://s3." + aws + ".evil.example/b/k", false},
      {"https://minio.example.com/b/k", "https://s3." + aws + "/b/k", false},
      {"https://s3." + aws + "/b/k", "https://minio.example.com/b/k", false},
  };
  for (const auto& c : cases) EXPECT_EQ(S3Request::isAcceptableRedirect(c.from, c.to), c.followed) << c.from << " -> " << c.to;
}

TEST_F(S3RequestTest, ObjectsMayBeLargerThanServiceAnswers) {
  // More than a service answer may be, less than an object.
  const std::size_t largeSize = 20'000'000;
  json large = answer(200, std::string(1000, 'o'));
  // The server repeats the 1000-byte body 20,000 times, which gives 20,000,000 bytes without a
  // script of that size.
  large["repeat"] = largeSize / 1000;
  serve(json::array({large}));
  S3Service service(sap, endpoint, false);
  auto object = service.dataAtPath("/bucket/k", nullptr);
  ASSERT_TRUE(object.has_value()) << object.error().localizedDescription();
  EXPECT_EQ(object->size(), largeSize);

  serve(json::array({large}));
  // The same answer is too large here, because a bucket list is a service answer that has to be
  // parsed and has a lower limit.
  auto names = service.s3BucketNamesWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(names.has_value());
  EXPECT_NE(names.error().localizedDescription().find("exceeds"), std::string::npos)
      << names.error().localizedDescription();
  EXPECT_EQ(requests().size(), 1u);  // not retried

  // The limit depends on the status as well as on the call: the read that worked above fails when
  // the same bytes come as an error document.
  large["status"] = 403;
  serve(json::array({large}));  // an error document is a service answer too
  auto denied = service.dataAtPath("/bucket/k", nullptr);
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(denied.error().localizedDescription().find("exceeds"), std::string::npos);
}

// The sink is a plain function without access to the fixture, so the lines are kept outside it and
// cleared at the start of the test.
std::vector<std::string> gLogLines;
void collectLine(const std::string& line) { gLogLines.push_back(line); }

TEST_F(S3RequestTest, DebugDumpOfRequestHeadersNeverShowsTheAuthorization) {
  serve(json::array({answer(400, amazonError("MalformedHeaderValue", "bad header"))}));
  gLogLines.clear();
  setLogSinkForTesting(collectLine);
  auto previous = currentLogLevel();
  // The header dump is written at debug level, and the 400 answer below is what brings it out.
  setLogLevel(LOG_LEVEL_DEBUG);
  auto data = run("PUT", "/bucket/k", nullptr);
  // The level and the sink are put back before the first assertion, so a failure cannot leave them
  // changed for other tests. A negative earlier level does not fit the unsigned parameter and
  // becomes INFO.
  setLogLevel(static_cast<std::uint32_t>(previous < 0 ? LOG_LEVEL_INFO : previous));
  setLogSinkForTesting(nullptr);
  ASSERT_FALSE(data.has_value());
  // Taken from the server's log, so the search below is for the value that was really sent.
  std::string authorization = requests()[0]["headers"]["authorization"];
  ASSERT_FALSE(authorization.empty());
  bool sawHeaderDump = false;
  for (const auto& line : gLogLines) {
    if (line.find("header: ") != std::string::npos) sawHeaderDump = true;
    // Only the part after the colon is searched for. That is the signature, which would be a leak
    // even if the key's name in front of it had been removed.
    EXPECT_EQ(line.find(authorization.substr(authorization.find(':') + 1)), std::string::npos) << line;
  }
  // Without this the test would also pass if no headers had been logged at all.
  EXPECT_TRUE(sawHeaderDump);
}

// What S3Service makes of the answers.
TEST_F(S3RequestTest, ServiceExistenceRestoreStateAndRestore) {
  auto service = [&] { return S3Service(sap, endpoint, false); };

  struct Exists {
    json script;
    // Empty stands for an error. A 404 and a 405 both mean no, but a 403 leaves the question open
    // and must not be reported as absence.
    std::optional<bool> answer;
  } exists[] = {
      {json::array({answer(200, "", {{"Content-Length", "1234"}})}), true},
      {json::array({answer(404)}), false},
      {json::array({answer(405)}), false},
      {json::array({answer(403, amazonError("AccessDenied", "no"))}), std::nullopt},
  };
  for (auto& c : exists) {
    serve(c.script);
    // The 77 is a marker value: it has to survive when the object is not found, so the size is
    // written only with a true answer.
    std::uint64_t size = 77;
    auto found = service().containsObjectAtPath("/bucket/k", &size, nullptr);
    EXPECT_EQ(found ? std::optional<bool>(*found) : std::nullopt, c.answer) << c.script.dump();
    if (found && *found) {
      EXPECT_EQ(size, 1234u);
    }
    if (found && !*found) {
      EXPECT_EQ(size, 77u);
    }
  }

  struct Restored {
    json headers;
    // Only the GLACIER class needs a restore; no class header and STANDARD_IA both count as
    // readable. For GLACIER there has to be a restore header that says the request is no longer
    // ongoing. The expiry date in it, long past, is not compared with the clock.
    bool restored;
  } restored[] = {
      {json::object(), true},
      {{{"x-amz-storage-class", "GLACIER"}}, false},
      {{{"x-amz-storage-class", "GLACIER"}, {"x-amz-restore", "ongoing-request=\"true\""}}, false},
      {{{"x-amz-storage-class", "GLACIER"},
        {"x-amz-restore", "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\""}},
       true},
      {{{"x-amz-storage-class", "STANDARD_IA"}}, true},
  };
  for (auto& c : restored) {
    serve(json::array({answer(200, "", c.headers)}));
    auto state = service().isObjectRestoredAtPath("/bucket/k", nullptr);
    VOG_ASSERT_OK(state);
    EXPECT_EQ(*state, c.restored) << c.headers.dump();
  }

  struct Restore {
    json script;
    // False means that this call started a restore, which is a 202. A 200, a restore already in
    // progress and an object that is not archived all give true, since nothing is left to start.
    // Other refusals stay errors.
    std::optional<bool> alreadyRestoredOrRestoring;
  } restores[] = {
      {json::array({answer(202)}), false},
      {json::array({answer(200)}), true},
      {json::array({answer(409, amazonError("RestoreAlreadyInProgress", "busy"))}), true},
      {json::array({answer(403, amazonError("InvalidObjectState", "not archived"))}), true},
      {json::array({answer(403, amazonError("AccessDenied", "no"))}), std::nullopt},
  };
  for (auto& c : restores) {
    serve(c.script);
    auto flag = service().restoreObjectAtPath("/bucket/cold", 10, nullptr);
    EXPECT_EQ(flag ? std::optional<bool>(*flag) : std::nullopt, c.alreadyRestoredOrRestoring) << c.script.dump();
    auto log = requests();
    // One request for each answer: the 409 for a restore in progress is an answer and not a reason
    // to try again.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/bucket/cold?restore");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/xml");
    // An MD5 has 16 bytes, and Base64 writes those as 24 characters, padding included.
    EXPECT_EQ(log[0]["headers"]["content-md5"].get<std::string>().size(), 24u);
  }
}

}  // namespace
}  // namespace vog
