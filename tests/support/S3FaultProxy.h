// s3_fault_proxy.py in front of an S3 server (moto) for one test: the rules
// it follows (re-read for every request) and what its log says it served.
// Use from the test thread.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace vog::test {

class S3FaultProxy {
 public:
  // Starts the front before the server on `upstreamPort`; started() says
  // whether it runs (startError() why not).
  explicit S3FaultProxy(int upstreamPort);
  bool started() const { return peer_ != nullptr; }
  const std::string& startError() const { return startError_; }
  int port() const { return peer_->port(); }
  // The rules from now on (a new generation: every count starts again).
  void setRules(const nlohmann::json& rules);
  // The requests logged since the log was last taken, with this method,
  // whose path the expression finds.
  int requestsMatching(std::string_view method, const std::string& pathExpression) const;
  // Each fault served since the log was last taken, by name.
  std::map<std::string, int> faultsServed() const;
  // The bytes of request bodies and of answers since the log was last
  // taken, of requests with this method.
  std::uint64_t bytesSent(std::string_view method) const;
  std::uint64_t bytesAnswered(std::string_view method) const;
  // Starts the log afresh.
  void takeLog();

 private:
  template <class Fn>
  void forEachLogged(Fn fn) const;

  ScratchDir dir_;
  int generation_ = 0;
  std::unique_ptr<PeerProcess> peer_;
  std::string startError_;
};

}  // namespace vog::test
