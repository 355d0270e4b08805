// Cloud Storage requests against the fake Google services: the shared token
// store (one grant for many connections, concurrent first requests), 401 ->
// new grant -> retry, revoked grants, and each injected fault's handling.
// The access token never appears in a URL or an error text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "destinations/gcs/GCSRequest.h"
#include "destinations/gcs/GoogleCloudStorage.h"
#include "destinations/oauth/GoogleCloudStorageFactory.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/Log.h"
#include "support/GoogleFakeServer.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// Sends Cloud Storage requests to a local fake and measures each by its grants, API calls, pauses
// and questions to the delegate. Requests go either through a client or, to choose the delegate
// and the account name, straight through GCSRequest. Both use the process-wide factory, which
// keeps access tokens between tests, so tests that count grants need refresh tokens of their own.
// The delegate here agrees a set number of times and then replaces the error with a recognisable
// one. Pauses are recorded instead of slept.
struct Agreeing : TargetConnectionDelegate {
  std::atomic<int> asked{0};
  int agree = 1000;
  bool targetConnectionShouldRetryOnTransientError(Error& error) override {
    if (++asked > agree) {
      error = Error("StopDomain", -7, "stopped");
      return false;
    }
    return true;
  }
};

class GCSRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    fake_ = test::GoogleFakeServer::shared(&reason);
    if (!fake_) VOG_SKIP_FOR_MISSING_PEER(reason);
    fake_->reset();
    // The hook holds a pointer to this fixture, so TearDown has to remove it before the object
    // goes away. The lock is there because requests may run on several threads.
    RetryEngine::setSleeperForTesting([this](double s) {
      std::lock_guard g(lock_);
      sleeps_.push_back(s);
    });
    ++serial_;
  }
  void TearDown() override { RetryEngine::setSleeperForTesting({}); }

  // Gives a name such as "shared-1-4242" from the serial and the process id, so no token left in
  // the factory by an earlier test matches. The fake refuses names that begin with "revoked", so
  // the prefix matters.
  std::string refresh(const std::string& name) { return name + "-" + std::to_string(serial_) + "-" + std::to_string(getpid()); }
  std::unique_ptr<GoogleCloudStorage> client(const std::string& refreshToken) {
    return GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory().googleCloudStorageWithEmailAddress(
        "someone@example.com", refreshToken);
  }
  // Works one level below the client: the path is the service's own, "/storage/v1/b/bkt/o/x",
  // where the client takes "/1/bkt/x".
  Result<Bytes> get(const std::string& refreshToken, const std::string& path, TargetConnectionDelegate* d,
                    const std::optional<std::string>& email = std::string("someone@example.com")) {
    auto r = GCSRequest::create(email, "GET", path, std::nullopt, refreshToken,
                                &GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory(), nullptr);
    VOG_EXPECT_OK(r);
    return (*r)->dataWithTargetConnectionDelegate(d);
  }
  // Counts API requests alone; calls to the token endpoint are not among them and show up in
  // grantsFor.
  int calls() { return static_cast<int>(fake_->stats()["calls"].size()); }

  test::GoogleFakeServer* fake_ = nullptr;
  std::mutex lock_;
  std::vector<double> sleeps_;
  // Static because googletest builds a new fixture object for each test; a plain member would
  // start from zero every time.
  static inline int serial_ = 0;
};

TEST_F(GCSRequestTest, ConnectionsWithOneRefreshTokenShareOneGrant) {
  const std::string rt = refresh("shared");
  auto a = client(rt);
  auto b = client(rt);
  VOG_ASSERT_OK(a->putData(Bytes{'h', 'i'}, "/1/bkt/x", nullptr, nullptr));
  VOG_ASSERT_OK(b->containsObjectAtPath("/1/bkt/x", nullptr, nullptr));
  VOG_ASSERT_OK(a->dataAtPath("/1/bkt/x", nullptr, nullptr));
  EXPECT_EQ(fake_->grantsFor(rt), 1);

  // An expired token: one 401, one new grant, the retry succeeds.
  fake_->control("expire");
  auto data = b->dataAtPath("/1/bkt/x", nullptr, nullptr);
  ASSERT_TRUE(data) << data.error().description();
  EXPECT_EQ(*data, (Bytes{'h', 'i'}));
  // The 401 led to exactly one more grant. As no pause was recorded either, the renewal was
  // followed by an immediate retry.
  EXPECT_EQ(fake_->grantsFor(rt), 2);
  EXPECT_TRUE(sleeps_.empty());

  // Another refresh token gets its own.
  const std::string other = refresh("other");
  VOG_ASSERT_OK(client(other)->containsObjectAtPath("/1/bkt/x", nullptr, nullptr));
  EXPECT_EQ(fake_->grantsFor(other), 1);
  EXPECT_EQ(fake_->stats()["token_in_url"], 0);
}

TEST_F(GCSRequestTest, ConcurrentFirstRequestsAllSucceed) {
  const std::string rt = refresh("concurrent");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // The index is copied, because the loop changes it while the thread may not have started yet;
    // the rest is shared by reference and outlives the threads through the joins below.
    threads.emplace_back([&, i] {
      auto c = client(rt);
      auto put = c->putData(Bytes(10, static_cast<std::uint8_t>(i)), "/1/bkt/c" + std::to_string(i), nullptr, nullptr);
      if (!put) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // No coalescing: each thread that found no token may have run the grant.
  const int grants = fake_->grantsFor(rt);
  EXPECT_GE(grants, 1);
  EXPECT_LE(grants, 8);
  auto token = GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory().googleCloudStorageAccessTokenForRefreshToken(rt);
  ASSERT_TRUE(token);
  // Whichever grant was stored last, the store now has a token, so a further request must not
  // raise the count.
  VOG_ASSERT_OK(client(rt)->containsObjectAtPath("/1/bkt/c0", nullptr, nullptr));
  EXPECT_EQ(fake_->grantsFor(rt), grants);
}

TEST_F(GCSRequestTest, ARevokedGrantEndsTheRequestNamingTheAccount) {
  const std::string rt = refresh("revoked");
  auto named = get(rt, "/storage/v1/b/bkt/o/x", nullptr);
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().isErrorWithDomain(kGoogleCloudStorageErrorDomain, -26));
  EXPECT_EQ(named.error().description(), "Vog access to Google Cloud Storage account 'someone@example.com' was revoked");
  auto anonymous = get(rt, "/storage/v1/b/bkt/o/x", nullptr, std::nullopt);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().description(), "Vog Access to this Google Cloud Storage account was revoked");
  // No access token could be had, so neither request got as far as the API.
  EXPECT_EQ(calls(), 0);
}

TEST_F(GCSRequestTest, EachFaultIsHandledAsItsKindAsks) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    bool succeeds;
    std::int64_t code;  // when failing
    int apiCalls;
    // One less than apiCalls in each row, since every retry here is preceded by one pause. The
    // endless 500 makes seven calls with six pauses between them.
    std::size_t sleeps;
    int asked;
  };
  const Case cases[] = {
      {"404 is not found at once", {{"status", 404}, {"body", {{"error", {{"code", 404}, {"message", "nope"}}}}}},
       false, -2, 1, 0, 0},
      {"403 ends at once with the service's message", {{"status", 403}}, false, -12, 1, 0, 0},
      {"500 twice sleeps and retries unasked", {{"status", 500}, {"count", 2}}, true, 0, 3, 2, 0},
      {"429 with Retry-After waits that long", {{"status", 429}, {"retry_after", 3}}, true, 0, 2, 1, 0},
      {"429 without Retry-After backs off unasked", {{"status", 429}, {"count", 2}}, true, 0, 3, 2, 0},
      {"408 asks, then backs off", {{"status", 408}, {"body", {{"error", {{"code", 408}, {"message", "slow"}}}}}},
       true, 0, 2, 1, 1},
      {"503 asks the delegate first", {{"status", 503}}, true, 0, 2, 1, 1},
      {"a 500 that never ends gives up at the seventh", {{"status", 500}, {"count", 20}}, false, 500, 7, 6, 0},
      {"a string where the code should be is no crash",
       {{"status", 418}, {"body", {{"error", {{"code", "teapot"}, {"message", "odd"}}}}}}, false, 0, 1, 0, 0},
  };
  const std::string rt = refresh("faults");
  VOG_ASSERT_OK(client(rt)->putData(Bytes{'x'}, "/1/bkt/f", nullptr, nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    fake_->control("reset");
    // Stored again after the reset and before the counter is read, so the upload is not counted
    // among the row's calls. The fault is planted later still and limited to GET.
    VOG_ASSERT_OK(client(rt)->putData(Bytes{'x'}, "/1/bkt/f", nullptr, nullptr));
    const int before = calls();
    nlohmann::json f = c.fault;
    f["match"] = "/storage/v1/b/bkt/o/f";
    f["method"] = "GET";
    fake_->fault(f);
    Agreeing d;
    auto r = get(rt, "/storage/v1/b/bkt/o/f", &d);
    EXPECT_EQ(bool(r), c.succeeds) << (r ? "" : r.error().description());
    if (!r) {
      EXPECT_EQ(r.error().code(), c.code) << r.error().description();
      // Looks for the prefix of Google access tokens, so an error text that quoted one would be
      // caught.
      EXPECT_EQ(r.error().description().find("ya29."), std::string::npos);
    }
    EXPECT_EQ(calls() - before, c.apiCalls);
    EXPECT_EQ(sleeps_.size(), c.sleeps);
    EXPECT_EQ(d.asked, c.asked);
    // The row is picked by its name, so renaming it in the table would silently drop this check.
    // The same goes for the loop below.
    if (std::string(c.name).starts_with("429 with Retry-After")) {
      ASSERT_FALSE(sleeps_.empty());
      EXPECT_EQ(sleeps_[0], 3.0);
    }
    // Without Retry-After: 1 s, then 2 s, each with up to 1 s of jitter.
    for (std::size_t i = 0; i < sleeps_.size() && std::string(c.name).starts_with("429 without"); ++i) {
      EXPECT_GE(sleeps_[i], double(1u << i));
      EXPECT_LT(sleeps_[i], double(1u << i) + 1.0);
    }
  }
}

// Tokens are renewed every hour of a long job, and the token endpoint has its
// busy moments too: they are waited out as the API's own would be.
TEST_F(GCSRequestTest, ARenewalWaitsOutABusyTokenEndpoint) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    double minimumSleep;
    int asked;
  };
  const Case cases[] = {
      {"503 asks, then backs off", {{"status", 503}}, 1.0, 1},
      {"429 backs off unasked", {{"status", 429}}, 1.0, 0},
      {"429 waits its Retry-After", {{"status", 429}, {"retry_after", 9}}, 9.0, 0},
  };
  const std::string rt = refresh("busy-token-endpoint");
  VOG_ASSERT_OK(client(rt)->putData(Bytes{'x'}, "/1/bkt/t", nullptr, nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    // Makes the next API call fail with 401, which forces a renewal that then runs into the fault.
    // For the 503 row: API call, 401, token request refused, one question, one pause, token
    // granted, API call again.
    fake_->control("expire");
    nlohmann::json f = c.fault;
    f["match"] = "/o/oauth2/token";
    fake_->fault(f);
    const int grants = fake_->grantsFor(rt);
    const int before = calls();
    Agreeing d;
    auto r = get(rt, "/storage/v1/b/bkt/o/t", &d);
    ASSERT_TRUE(r) << r.error().description();
    // A refused token request doesn't count as a grant, so the total goes up by one although the
    // endpoint was called twice.
    EXPECT_EQ(fake_->grantsFor(rt), grants + 1);
    EXPECT_EQ(calls() - before, 2);  // the refused one and the one with the new token
    ASSERT_EQ(sleeps_.size(), 1u);
    EXPECT_GE(sleeps_[0], c.minimumSleep);
    EXPECT_LT(sleeps_[0], c.minimumSleep + 1.0);
    EXPECT_EQ(d.asked, c.asked);
  }
}

TEST_F(GCSRequestTest, NetworkFailuresRetryWhileTheDelegateAgreesAndItsRefusalWins) {
  const std::string rt = refresh("network");
  VOG_ASSERT_OK(client(rt)->putData(Bytes{'x'}, "/1/bkt/n", nullptr, nullptr));
  // Thirty dropped connections outlast the delegate's patience, so the request can't end by
  // succeeding.
  fake_->fault({{"match", "/o/n"}, {"method", "GET"}, {"drop", true}, {"count", 30}});
  Agreeing d;
  // Twelve questions are agreed to and the thirteenth is refused. The caller must then get the
  // delegate's error, not the network failure that led to the question.
  d.agree = 12;
  auto r = get(rt, "/storage/v1/b/bkt/o/n", &d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isErrorWithDomain("StopDomain", -7));
  EXPECT_EQ(d.asked, 13);  // more than the seven of the provider's own failures
}

std::mutex gLogLock;
// The sink is a plain function with no access to the test's locals, so it finds the list through
// this pointer. Null means that lines are dropped.
std::vector<std::string>* gLogLines = nullptr;
void captureLine(const std::string& line) {
  std::lock_guard g(gLogLock);
  if (gLogLines) gLogLines->push_back(line);
}

TEST_F(GCSRequestTest, NoTokenReachesALogLine) {
  std::vector<std::string> lines;
  {
    std::lock_guard g(gLogLock);
    gLogLines = &lines;
  }
  const auto oldLevel = currentLogLevel();
  // The most detailed level, so that the messages likeliest to quote a request are produced as
  // well.
  setLogLevel(LOG_LEVEL_TRACE);
  setLogSinkForTesting(captureLine);
  const std::string rt = refresh("logged-refresh-token");
  auto c = client(rt);
  VOG_ASSERT_OK(c->putData(Bytes{'x'}, "/1/bkt/logged", nullptr, nullptr));
  // Expiry and a 500 together take the read through a renewal and a retry, and the revoked token
  // after it adds a refused grant, so the log covers failures as well as plain success.
  fake_->control("expire");
  fake_->fault({{"match", "/o/logged"}, {"status", 500}});
  VOG_ASSERT_OK(c->dataAtPath("/1/bkt/logged", nullptr, nullptr));
  (void)get("revoked-" + rt, "/storage/v1/b/bkt/o/logged", nullptr);
  setLogSinkForTesting(nullptr);
  setLogLevel(static_cast<std::uint32_t>(oldLevel));
  {
    // The list is a local variable, so the pointer must be cleared before the test returns; the
    // lock keeps a line still being written from racing with that.
    std::lock_guard g(gLogLock);
    gLogLines = nullptr;
  }
  // Without any captured line the loop below would pass without having checked anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("ya29."), std::string::npos) << line;
    EXPECT_EQ(line.find("logged-refresh-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("test-client-secret"), std::string::npos) << line;
  }
}

TEST_F(GCSRequestTest, AQueryBeginningWithAQuestionMarkIsRefused) {
  // The refusal comes from create itself, before anything is sent, so null can stand in for the
  // token store.
  auto r = GCSRequest::create(std::nullopt, "GET", "/anything", std::string("?a=b"), "rt", nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isErrorWithDomain(kGoogleCloudStorageErrorDomain, -1));
  EXPECT_EQ(r.error().description(), "query string may not begin with a ?");
}

}  // namespace
}  // namespace vog
