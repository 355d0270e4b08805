// One Glacier vault as the service describes it: name, ARN, creation and
// last-inventory dates, archive count and size. An immutable value made from
// the service's JSON; safe to copy between threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/shared/Date.h"

namespace vog {

class Vault {
 public:
  // Missing or mistyped members give empty texts, zero counts and no dates.
  Vault(AWSRegion awsRegion, const nlohmann::json& json);

  const AWSRegion& awsRegion() const { return awsRegion_; }
  const std::optional<Date>& creationDate() const { return creationDate_; }
  const std::optional<Date>& lastInventoryDate() const { return lastInventoryDate_; }
  std::uint64_t numberOfArchives() const { return numberOfArchives_; }
  std::uint64_t size() const { return size_; }
  const std::string& vaultARN() const { return vaultARN_; }
  const std::string& vaultName() const { return vaultName_; }

 private:
  AWSRegion awsRegion_;
  std::optional<Date> creationDate_;
  std::optional<Date> lastInventoryDate_;
  std::uint64_t numberOfArchives_ = 0;
  std::uint64_t size_ = 0;
  std::string vaultARN_;
  std::string vaultName_;
};

}  // namespace vog
