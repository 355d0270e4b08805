#include "groundwork/http/RetryEngine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {
std::mutex gSleeperLock;
RetryEngine::Sleeper& sleeperSlot() {
  static RetryEngine::Sleeper sleeper;
  return sleeper;
}
}  // namespace

void RetryEngine::setSleeperForTesting(Sleeper sleeper) {
  std::lock_guard<std::mutex> guard(gSleeperLock);
  sleeperSlot() = std::move(sleeper);
}

void RetryEngine::sleep(double seconds) {
  Sleeper sleeper;
  {
    std::lock_guard<std::mutex> guard(gSleeperLock);
    sleeper = sleeperSlot();
  }
  if (sleeper) {
    sleeper(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::optional<double> RetryEngine::secondsForRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc::result_out_of_range) return 1e9;  // cut by the caller's bound
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return static_cast<double>(seconds);
  }
  std::string text(value);
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t when = timegm(&tm);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  const double delta = static_cast<double>(when) - Date::now().timeIntervalSince1970();
  return delta > 0 ? delta : 0.0;
}

RetryDecision RetryEngine::decisionForRenewalFailure(const RetryPolicy& policy, const Error& error) {
  const RetryDecision decision = policy.classify ? policy.classify(error) : RetryDecision(RetryAction::AskDelegate);
  // A refused renewal is not cured by renewing again.
  if (decision.action == RetryAction::RenewCredentials) return RetryAction::Fail;
  return decision;
}

Result<void> RetryEngine::runAttempts(const RetryPolicy& policy, std::string_view redactedMethodAndURL,
                                      const std::function<Result<void>(RetryAttemptInfo& info)>& attempt,
                                      const Renew& renew, TargetConnectionDelegate* delegate) {
  double pause = policy.initialPause;
  // The pauses this request took of its own accord so far.
  double pausedOnItsOwn = 0;
  int countedFailures = 0;
  int failedSteps = 0;
  // The credentials were refused and are still to be renewed: the next step
  // renews them (again, when the last renewal met a passing failure).
  bool renewFirst = false;
  // The credentials were renewed since the last failed attempt.
  bool renewed = false;
  // The same HTTP answer (status and description) given to the last
  // attempts in a row: a request that gives up says how often, as one bad
  // answer reads differently from a destination that kept refusing.
  std::optional<std::int64_t> lastStatus;
  std::string lastDescription;
  int sameAnswersInARow = 0;
  auto givingUp = [&](Error error) -> std::unexpected<Error> {
    if (sameAnswersInARow < 2 || error.userInfoInt("HTTPStatusCode") != lastStatus ||
        error.description() != lastDescription) {
      return std::unexpected(std::move(error));
    }
    Error counted(error.domain(), error.code(),
                  fmt::format("{}, {} times in a row", error.description(), sameAnswersInARow));
    for (const auto& [key, value] : error.userInfo()) counted = counted.withUserInfo(key, value);
    if (const Error* underlying = error.underlyingError()) counted = counted.withUnderlyingError(*underlying);
    return std::unexpected(std::move(counted));
  };
  for (;;) {
    RetryAttemptInfo info;
    bool renewing = renewFirst;
    Result<void> result;
    if (renewing) {
      result = renew ? renew(info) : Result<void>();
      if (result) {
        renewFirst = false;
        renewed = true;
        renewing = false;
        info = {};
        pause = policy.initialPause;
      }
    }
    if (!renewing) {
      result = attempt(info);
      if (result) return result;
    }
    Error error = std::move(result).error();
    ++failedSteps;
    const std::optional<std::int64_t> status = error.userInfoInt("HTTPStatusCode");
    const bool sameAnswer = status && status == lastStatus && error.description() == lastDescription;
    sameAnswersInARow = sameAnswer ? sameAnswersInARow + 1 : (status ? 1 : 0);
    lastStatus = status;
    lastDescription = error.description();
    const bool freshCredentials = renewed && !renewing;
    if (!renewing) renewed = false;
    if (renewing) {
      LogDebug("{}: renewing the credentials failed: {}", redactedMethodAndURL, error.localizedDescription());
    } else {
      LogDebug("{} attempt failed: {}", redactedMethodAndURL, error.localizedDescription());
    }

    RetryDecision decision = renewing          ? decisionForRenewalFailure(policy, error)
                             : policy.classify ? policy.classify(error)
                                               : RetryDecision(RetryAction::AskDelegate);
    if (decision.action == RetryAction::Fail) {
      if (renewing) LogError("failed to get new access token: {}", error.localizedDescription());
      return givingUp(std::move(error));
    }
    if (policy.maximumAttempts > 0 && failedSteps >= policy.maximumAttempts) {
      LogError("{}: giving up after {} attempts: {}", redactedMethodAndURL, failedSteps, error.localizedDescription());
      return givingUp(std::move(error));
    }
    const bool transient = policy.isTransient ? policy.isTransient(error) : error.isTransientError();
    const bool pauses = decision.pause.value_or(transient);

    // Short-lived credentials run out again and again in a long job: a
    // refusal that a renewal cures costs nothing of the failure budget. One
    // that meets credentials just renewed was not cured, and counts.
    bool counted = error.domain() == policy.domain;
    if (decision.action == RetryAction::RenewCredentials) {
      renewFirst = true;
      counted = counted && freshCredentials;
    } else if (decision.action == RetryAction::AskDelegate) {
      const bool mayAsk = decision.pause.has_value() || transient;
      if (!mayAsk || delegate == nullptr || !delegate->targetConnectionShouldRetryOnTransientError(error)) {
        LogDebug("requested failed and no retry requested: {}: {}", redactedMethodAndURL,
                 error.localizedDescription());
        return givingUp(std::move(error));
      }
    }

    if (counted) {
      ++countedFailures;
      if (countedFailures >= policy.maximumCountedFailures) {
        LogError("retried {} times; giving up: {}: {}", countedFailures, redactedMethodAndURL,
                 error.localizedDescription());
        return givingUp(std::move(error));
      }
    }

    double seconds = 0;
    if (pauses) {
      seconds = pause;
      if (policy.pauseJitter > 0) seconds += policy.pauseJitter * static_cast<double>(std::rand() % 1000) / 1000.0;
      pause = std::min(pause * policy.pauseGrowth, policy.maximumPause);
    }
    // A server that says when to come back is believed, within a bound, even
    // for an answer that would otherwise be retried at once. Only what the
    // server asked for is its own: a Retry-After of 0 (or a date gone by)
    // leaves the whole back-off to the bound.
    double ownSeconds = seconds;
    if (info.retryAfterSeconds) {
      const double asked = std::min(std::max(*info.retryAfterSeconds, 0.0), policy.maximumRetryAfter);
      ownSeconds = std::max(seconds - asked, 0.0);
      seconds = std::max(seconds, asked);
    }
    if (policy.maximumTotalPause > 0 && ownSeconds > 0) {
      if (pausedOnItsOwn + ownSeconds > policy.maximumTotalPause) {
        LogError("{}: giving up after {:.0f} seconds of pauses: {}", redactedMethodAndURL, pausedOnItsOwn,
                 error.localizedDescription());
        return givingUp(std::move(error));
      }
      pausedOnItsOwn += ownSeconds;
    }
    if (seconds > 0) {
      LogDebug("sleeping for {:.1f} seconds", seconds);
      sleep(seconds);
    }
    LogDetail("retrying {}: {}", redactedMethodAndURL, error.localizedDescription());
  }
}

}  // namespace vog
