// One Glacier job of a vault as the service lists it, kept as the service's
// JSON object; the accessors read its members when asked. An immutable value;
// safe to copy between threads.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "groundwork/aws/AWSRegion.h"

namespace vog {

class GlacierJob {
 public:
  GlacierJob(AWSRegion awsRegion, std::string vaultName, nlohmann::json json)
      : awsRegion_(std::move(awsRegion)), vaultName_(std::move(vaultName)), json_(std::move(json)) {}

  const AWSRegion& awsRegion() const { return awsRegion_; }
  const std::string& vaultName() const { return vaultName_; }
  std::optional<std::string> jobId() const { return member("JobId"); }
  std::optional<std::string> action() const { return member("Action"); }
  std::optional<std::string> archiveId() const { return member("ArchiveId"); }
  std::optional<std::string> snsTopicArn() const { return member("SNSTopic"); }
  const nlohmann::json& json() const { return json_; }

 private:
  std::optional<std::string> member(const char* name) const {
    if (!json_.is_object()) return std::nullopt;
    auto it = json_.find(name);
    if (it == json_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  AWSRegion awsRegion_;
  std::string vaultName_;
  nlohmann::json json_;
};

}  // namespace vog
