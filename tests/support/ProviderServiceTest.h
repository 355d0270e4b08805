// A fixture for a provider client against its service fake (ProviderFake):
// the fake, a fresh root holding one file "x", pauses recorded instead of
// slept, and the fake's request log read back. The log starts empty once
// the fixture is set up.
#pragma once
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/http/RetryEngine.h"
#include "support/ProviderFake.h"

namespace vog::test {

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Counts the questions and answers them as told.
class Asker : public TargetConnectionDelegate {
 public:
  bool targetConnectionShouldRetryOnTransientError(Error&) override {
    ++questions;
    return answer;
  }
  int questions = 0;
  bool answer = true;
};

template <class Client>
class ProviderServiceTest : public ::testing::Test {
 protected:
  // Call from SetUp. make builds the client; writeX writes "x" at the path given.
  void start(ProviderFake::Kind kind, const std::function<std::unique_ptr<Client>()>& make,
             const std::function<bool(Client&, const std::string&)>& writeX) {
    fake_ = ProviderFake::shared(kind, &failure_);
    if (fake_ == nullptr) return;
    RetryEngine::setSleeperForTesting([this](double s) { sleeps_.push_back(s); });
    client_ = make();
    root_ = fmt::format("/behaviour{}", ++counter_);
    ASSERT_TRUE(writeX(*client_, root_ + "/x"));
    fake_->reset();
  }
  void TearDown() override { RetryEngine::setSleeperForTesting({}); }

  // The logged requests whose path contains the text given.
  std::vector<nlohmann::json> requests(const std::string& containing) {
    std::vector<nlohmann::json> out;
    const nlohmann::json log = fake_->log();
    for (const auto& r : log["requests"])
      if (r.value("path", "").find(containing) != std::string::npos) out.push_back(r);
    return out;
  }
  // Short-lived tokens are renewed every hour or so of a long job, and the
  // token endpoint (at tokenPath) has its busy moments too: each passing
  // failure of a renewal is waited out as the API's own would be, and the
  // request that met the expired token then succeeds.
  void checkARenewalWaitsOutABusyTokenEndpoint(const std::string& tokenPath) {
    struct Case {
      const char* name;
      nlohmann::json fault;
      double minimumSleep;
      int questions;
    };
    const Case cases[] = {
        {"503 asks, then backs off", {{"status", 503}}, 1.0, 1},
        {"429 backs off unasked", {{"status", 429}}, 1.0, 0},
        {"429 waits its Retry-After", {{"status", 429}, {"retry_after", "9"}}, 9.0, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fake_->reset();
      sleeps_.clear();
      fake_->control("POST", "/_test/expire");
      nlohmann::json fault = c.fault;
      fault["match"] = tokenPath;
      fault["method"] = "POST";
      fake_->addFault(fault);
      const int before = fake_->log().value("refreshes", 0);
      Asker asker;
      auto exists = client_->fileExistsAtPath(root_ + "/x", nullptr, nullptr, nullptr, &asker);
      ASSERT_TRUE(exists.has_value()) << exists.error().description();
      EXPECT_TRUE(*exists);
      EXPECT_EQ(fake_->log().value("refreshes", 0), before + 1);
      EXPECT_EQ(static_cast<int>(requests(tokenPath).size()), 2);
      ASSERT_EQ(sleeps_.size(), 1u);
      EXPECT_GE(sleeps_[0], c.minimumSleep);
      EXPECT_LT(sleeps_[0], c.minimumSleep + 1.0);
      EXPECT_EQ(asker.questions, c.questions);
    }
    fake_->reset();
  }

  // What the fake holds at a service path.
  std::string stored(const std::string& path) {
    std::ifstream in(fake_->root() / path.substr(1), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ProviderFake* fake_ = nullptr;
  std::string failure_;
  std::unique_ptr<Client> client_;
  std::string root_;
  std::vector<double> sleeps_;
  static inline int counter_ = 0;
};

}  // namespace vog::test
