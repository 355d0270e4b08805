// What the Amazon Drive tests share: the fake service routed in, a scratch
// user library (cache files), in-memory keychain items, a recorded sleep
// instead of real pauses, and delegates that count what they are asked.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "destinations/oauth/AmazonDriveDelegate.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "repository/StorageTestSupport.h"
#include "support/AmazonDriveFake.h"

namespace vog::test {

// A token store of its own, counting look-ups and stores.
class CountingTokens final : public AmazonDriveDelegate {
 public:
  std::optional<std::string> amazonDriveAccessTokenForRefreshToken(std::string_view refreshToken) override {
    std::lock_guard lock(mutex);
    auto it = tokens.find(std::string(refreshToken));
    return it == tokens.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                       std::string_view refreshToken) override {
    std::lock_guard lock(mutex);
    ++stores;
    if (accessToken) tokens[std::string(refreshToken)] = *accessToken;
  }
  std::mutex mutex;
  std::map<std::string, std::string> tokens;
  int stores = 0;
};

// Answers the retry question with `answer` and counts it; a refusal can
// leave a stop request's -7.
class AskedDelegate final : public TargetConnectionDelegate {
 public:
  bool targetConnectionShouldRetryOnTransientError(Error& error) override {
    ++asked;
    if (asked > allow) {
      if (stopWith) error = *stopWith;
      return false;
    }
    return true;
  }
  int allow = 1000;
  int asked = 0;
  std::optional<Error> stopWith;
};

class AmazonDriveTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = AmazonDriveFake::shared();
    if (fake == nullptr) VOG_SKIP_FOR_MISSING_PEER("the Amazon Drive stand-in did not start");
    fake->install();
    useInMemoryKeychain();
    RetryEngine::setSleeperForTesting([this](double s) {
      std::lock_guard lock(sleepMutex);
      sleeps.push_back(s);
    });
  }
  void TearDown() override { RetryEngine::setSleeperForTesting({}); }

  std::vector<double> recordedSleeps() {
    std::lock_guard lock(sleepMutex);
    return sleeps;
  }

  ScratchLibrary library;
  AmazonDriveFake* fake = nullptr;
  std::mutex sleepMutex;
  std::vector<double> sleeps;
};

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace vog::test
