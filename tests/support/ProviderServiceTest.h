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
