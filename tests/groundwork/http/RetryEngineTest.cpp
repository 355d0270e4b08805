// The shared retry loop, driven by scripted attempts: which failures end at
// once, which are counted, how the pause grows, what the delegate is asked,
// and how Retry-After and credential renewal fit in.
#include <gtest/gtest.h>

#include <deque>

#include "groundwork/http/RetryEngine.h"
#include "groundwork/http/RFC2616DateFormatter.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

constexpr std::string_view kDomain = "ProviderDomain";

RetryAction classify(const Error& e) {
  if (e.isErrorWithDomain(kDomain, -2)) return RetryAction::Fail;
  if (e.isErrorWithDomain(kDomain, 401)) return RetryAction::RenewCredentials;
  if (e.isErrorWithDomain(kDomain, 429) || e.isErrorWithDomain(kDomain, 500)) return RetryAction::RetryWithoutAsking;
  return RetryAction::AskDelegate;
}

struct Step {
  Step(std::optional<Error> e, std::optional<double> r = std::nullopt) : error(std::move(e)), retryAfter(r) {}
  std::optional<Error> error;  // none: success
  std::optional<double> retryAfter;
};

struct Delegate : TargetConnectionDelegate {
  int asked = 0;
  int agreeTimes = 1000;
  bool targetConnectionShouldRetryOnTransientError(Error& error) override {
    ++asked;
    if (asked > agreeTimes) {
      error = Error("StopDomain", -7, "stop requested");
      return false;
    }
    return true;
  }
};

class RetryEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    policy_.domain = std::string(kDomain);
    policy_.classify = classify;
    policy_.isTransient = [](const Error& e) {
      return (e.domain() == kDomain && e.code() >= 500 && e.code() <= 599) || e.domain() == "URLErrorDomain";
    };
    RetryEngine::setSleeperForTesting([this](double s) { sleeps_.push_back(s); });
  }
  void TearDown() override { RetryEngine::setSleeperForTesting({}); }

  // `renewalSteps` script the renewals as `steps` script the attempts; once
  // they run out, renewals succeed.
  Result<Bytes> run(std::deque<Step> steps, TargetConnectionDelegate* delegate, int* attempts = nullptr,
                    int* renewals = nullptr, std::deque<Step> renewalSteps = {}) {
    int a = 0, r = 0;
    auto result = RetryEngine::run(
        policy_, "GET https://example.test/x",
        [&](RetryAttemptInfo& info) -> Result<Bytes> {
          ++a;
          if (steps.empty()) return Bytes{'o', 'k'};
          Step s = steps.front();
          steps.pop_front();
          info.retryAfterSeconds = s.retryAfter;
          if (!s.error) return Bytes{'o', 'k'};
          return fail(*s.error);
        },
        [&](RetryAttemptInfo& info) -> Result<void> {
          ++r;
          if (renewalSteps.empty()) return {};
          Step s = renewalSteps.front();
          renewalSteps.pop_front();
          info.retryAfterSeconds = s.retryAfter;
          if (!s.error) return {};
          return fail(*s.error);
        },
        delegate);
    if (attempts) *attempts = a;
    if (renewals) *renewals = r;
    return result;
  }

  RetryPolicy policy_;
  std::vector<double> sleeps_;
};

Error err(std::int64_t code) { return Error(kDomain, code, "failure " + std::to_string(code)); }

TEST_F(RetryEngineTest, TransientFailuresDoubleThePauseUpToTheCapAndGiveUpAtTheSeventh) {
  Delegate d;
  std::deque<Step> steps(10, Step{err(503), std::nullopt});
  int attempts = 0;
  auto r = run(steps, &d, &attempts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 503);
  EXPECT_EQ(attempts, 7);
  EXPECT_EQ(d.asked, 7);
  const double base[] = {1, 2, 4, 8, 16, 16};
  ASSERT_EQ(sleeps_.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_GE(sleeps_[i], base[i]);
    EXPECT_LT(sleeps_[i], base[i] + 1.0);
  }
}

TEST_F(RetryEngineTest, HowEachKindOfFailureIsHandled) {
  struct Case {
    const char* name;
    std::deque<Step> steps;
    bool succeeds;
    int attempts, asked, renewals;
    std::size_t sleeps;
  };
  const Case cases[] = {
      {"not found ends at once", {{err(-2)}}, false, 1, 0, 0, 0},
      {"401 renews and retries at once", {{err(401)}}, true, 2, 0, 1, 0},
      {"429 without Retry-After retries at once, unasked", {{err(429)}, {err(429)}}, true, 3, 0, 0, 0},
      {"500 sleeps but is not asked", {{err(500)}}, true, 2, 0, 0, 1},
      {"403 not transient ends unretried", {{err(-12)}}, false, 1, 0, 0, 0},
      {"429 keeps counting to the limit", std::deque<Step>(9, Step{err(429)}), false, 7, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    Delegate d;
    int attempts = 0, renewals = 0;
    auto r = run(c.steps, &d, &attempts, &renewals);
    EXPECT_EQ(bool(r), c.succeeds);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(d.asked, c.asked);
    EXPECT_EQ(renewals, c.renewals);
    EXPECT_EQ(sleeps_.size(), c.sleeps);
  }
}

TEST_F(RetryEngineTest, NetworkFailuresAreNotCountedAndRetryWhileTheDelegateAgrees) {
  Delegate d;
  d.agreeTimes = 20;
  std::deque<Step> steps(50, Step{Error("URLErrorDomain", -1005, "connection lost")});
  int attempts = 0;
  auto r = run(steps, &d, &attempts);
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts, 21);
  // The delegate's refusal leaves its own error.
  EXPECT_TRUE(r.error().isErrorWithDomain("StopDomain", -7));
  EXPECT_EQ(sleeps_.size(), 20u);
  EXPECT_GE(sleeps_.back(), 16.0);
  EXPECT_LT(sleeps_.back(), 17.0);
}

TEST_F(RetryEngineTest, NoDelegateMeansNoRetryOfAskedErrors) {
  int attempts = 0;
  auto r = run({{err(503)}}, nullptr, &attempts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 503);
  EXPECT_EQ(attempts, 1);
}

TEST_F(RetryEngineTest, AFailedRenewalEndsTheRequestWithItsError) {
  int attempts = 0, renewals = 0;
  auto r = run({{err(401)}}, nullptr, &attempts, &renewals, {{Error(kDomain, -26, "access revoked")}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isErrorWithDomain(kDomain, -26));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(renewals, 1);
}

// A token endpoint has its hiccups too: its passing failures are sorted like
// the API's own, paused after and renewed again, within the same budget.
TEST_F(RetryEngineTest, ARenewalThatMeetsAPassingFailureIsRetriedAsTheAPIsOwnWould) {
  struct Case {
    const char* name;
    std::deque<Step> renewalSteps;
    bool succeeds;
    std::int64_t code;
    int attempts, asked, renewals;
    std::vector<double> minimumSleeps;
  };
  const Error timeout("URLErrorDomain", -1001, "timed out");
  const std::deque<Step> busy(20, Step{err(503)});
  const Case cases[] = {
      {"503 asks and backs off", {{err(503)}}, true, 0, 2, 1, 2, {1.0}},
      {"429 waits its Retry-After", {{err(429), 5.0}}, true, 0, 2, 0, 2, {5.0}},
      {"a network failure asks and backs off", {{timeout}}, true, 0, 2, 1, 2, {1.0}},
      {"two in a row", {{err(500)}, {err(503)}}, true, 0, 2, 1, 3, {1.0, 2.0}},
      {"a refusal of the renewal ends at once", {{err(401)}}, false, 401, 1, 0, 1, {}},
      {"a revoked grant ends at once", {{err(-2)}}, false, -2, 1, 0, 1, {}},
      {"an endpoint that keeps failing spends the budget", busy, false, 503, 1, 7, 7, {1, 2, 4, 8, 16, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    Delegate d;
    int attempts = 0, renewals = 0;
    auto r = run({{err(401)}}, &d, &attempts, &renewals, c.renewalSteps);
    ASSERT_EQ(bool(r), c.succeeds);
    if (!r) {
      EXPECT_TRUE(r.error().isErrorWithDomain(kDomain, c.code)) << r.error().localizedDescription();
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(d.asked, c.asked);
    EXPECT_EQ(renewals, c.renewals);
    ASSERT_EQ(sleeps_.size(), c.minimumSleeps.size());
    for (std::size_t i = 0; i < sleeps_.size(); ++i) {
      EXPECT_GE(sleeps_[i], c.minimumSleeps[i]);
      EXPECT_LT(sleeps_[i], c.minimumSleeps[i] + 1.0);
    }
  }
}

// Short-lived tokens run out again and again in a long job.
TEST_F(RetryEngineTest, ARefusalThatARenewalCuresCostsNothingOfTheBudget) {
  // Seven failures of the domain, three of them cured refusals: four count.
  Delegate d;
  int attempts = 0, renewals = 0;
  auto r = run({{err(429)}, {err(401)}, {err(429)}, {err(401)}, {err(429)}, {err(401)}, {err(429)}}, &d, &attempts,
               &renewals);
  ASSERT_TRUE(r) << r.error().localizedDescription();
  EXPECT_EQ(attempts, 8);
  EXPECT_EQ(renewals, 3);

  // A refusal of credentials just renewed was not cured: those count.
  attempts = renewals = 0;
  r = run(std::deque<Step>(20, Step{err(401)}), &d, &attempts, &renewals);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 401);
  EXPECT_EQ(attempts, 8);
  EXPECT_EQ(renewals, 7);
}

TEST_F(RetryEngineTest, RetryAfterIsHonouredWithinTheBound) {
  Delegate d;
  auto r = run({{err(429), 7.0}, {err(503), 0.5}, {err(429), 100000.0}}, &d);
  VOG_ASSERT_OK(r);
  ASSERT_EQ(sleeps_.size(), 3u);
  EXPECT_EQ(sleeps_[0], 7.0);                      // 429 alone would not sleep
  EXPECT_GE(sleeps_[1], 1.0);                      // the back-off is longer than the server's ask
  EXPECT_EQ(sleeps_[2], policy_.maximumRetryAfter);  // an absurd ask is cut
}

// The bound on a request's own pauses counts what the back-off adds beyond
// a server's Retry-After: an ask of 0 (or a date gone by, which reads as 0)
// must not free the back-off from it.
TEST_F(RetryEngineTest, TheBoundOnOwnPausesCountsWhatTheBackOffAddsBeyondTheServersAsk) {
  policy_.maximumCountedFailures = 100;
  policy_.maximumTotalPause = 30;
  policy_.pauseJitter = 0;
  struct Case {
    const char* name;
    std::optional<double> retryAfter;
    bool succeeds;
    std::vector<double> sleeps;
  };
  const Case cases[] = {
      {"no Retry-After: the fifth pause would pass the bound", std::nullopt, false, {1, 2, 4, 8}},
      {"Retry-After 0 counts the whole back-off", 0.0, false, {1, 2, 4, 8}},
      {"an ask shorter than the back-off counts what the back-off adds", 3.0, false, {3, 3, 4, 8, 16}},
      {"an ask longer than the back-off is the server's alone", 20.0, true, std::vector<double>(12, 20.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    Delegate d;
    int attempts = 0;
    auto r = run(std::deque<Step>(12, Step{err(503), c.retryAfter}), &d, &attempts);
    EXPECT_EQ(bool(r), c.succeeds);
    if (!r) {
      EXPECT_EQ(r.error().code(), 503);
    }
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_EQ(attempts, c.succeeds ? 13 : static_cast<int>(c.sleeps.size()) + 1);
  }
}

TEST_F(RetryEngineTest, AnAttemptBoundEndsRetriesTheDelegateKeepsAgreeingTo) {
  // A policy that decides the pause itself: fixed growth, no jitter, and
  // failures asked about whether or not they count as transient.
  policy_.domain.clear();
  policy_.maximumAttempts = 4;
  policy_.initialPause = 0.5;
  policy_.pauseGrowth = 1.5;
  policy_.maximumPause = 1.0;
  policy_.pauseJitter = 0;
  policy_.classify = [](const Error& e) -> RetryDecision {
    if (e.isErrorWithDomain(kDomain, -2)) return RetryAction::Fail;
    return {RetryAction::AskDelegate, e.code() != 408};
  };
  policy_.isTransient = [](const Error&) { return false; };
  Delegate d;
  int attempts = 0;
  auto r = run({{err(503)}, {err(408)}, {err(503)}, {err(409)}, {err(503)}}, &d, &attempts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 409);  // the last failure, not the delegate's
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(d.asked, 3);
  EXPECT_EQ(sleeps_, (std::vector<double>{0.5, 0.75}));

  // Failing decisions still end at once, before the bound.
  sleeps_.clear();
  Delegate d2;
  r = run({{err(503)}, {err(-2)}}, &d2, &attempts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), -2);
  EXPECT_EQ(attempts, 2);
}

TEST(RetryAfterTest, ParsesSecondsAndDates) {
  const std::string future = RFC2616DateFormatter::sharedRFC2616DateFormatter().rfc2616StringFromDate(
      Date::now().addingSeconds(30));
  auto inFuture = RetryEngine::secondsForRetryAfter(future);
  ASSERT_TRUE(inFuture);
  EXPECT_GT(*inFuture, 25);
  EXPECT_LE(*inFuture, 30);
  EXPECT_EQ(RetryEngine::secondsForRetryAfter(" 12 "), 12.0);
  EXPECT_EQ(RetryEngine::secondsForRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT"), 0.0);
  for (const char* bad : {"", "soon", "-3", "1.5", "12abc", "Sun, 06 Nov 1994"}) {
    EXPECT_FALSE(RetryEngine::secondsForRetryAfter(bad)) << bad;
  }
  EXPECT_GE(*RetryEngine::secondsForRetryAfter("999999999999999999999999"), 1e6);
}

}  // namespace
}  // namespace vog
