// Test peers of the SNS, SQS and Glacier clients: moto's emulation of the
// three services behind the "/aws/<service>" prefixes of an AWS_HOST test
// host (one server per test program), and a scripted server for the failures
// moto never shows (status sequences, connection resets), which records every
// request it gets. Both listen on loopback; used from one test thread.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/PeerProcess.h"
#include "support/TestPaths.h"

namespace vog::test {

// Starts moto_aws_services.py on first use and keeps it for the program's
// life; nullptr when it cannot start. Its base URL is "http://127.0.0.1:PORT".
PeerProcess* sharedMotoAWSServices();
std::string motoAWSServicesBaseURL();

class AWSFaultServer {
 public:
  // `answers`: {"status", "headers", "body"} or {"reset": true}, served in
  // order; the last repeats. nullptr when the server cannot start.
  static std::unique_ptr<AWSFaultServer> start(const nlohmann::json& answers);

  std::string baseURL() const;
  // One object per request received so far: method, path, headers, body.
  std::vector<nlohmann::json> requests() const;

 private:
  AWSFaultServer() = default;
  ScratchDir dir_;
  std::unique_ptr<PeerProcess> peer_;
};

// Sets AWS_HOST for the lifetime of the object and restores the old value.
class ScopedAWSHost {
 public:
  explicit ScopedAWSHost(const std::string& value);
  ~ScopedAWSHost();
  ScopedAWSHost(const ScopedAWSHost&) = delete;
  ScopedAWSHost& operator=(const ScopedAWSHost&) = delete;

 private:
  bool hadValue_ = false;
  std::string oldValue_;
};

}  // namespace vog::test
