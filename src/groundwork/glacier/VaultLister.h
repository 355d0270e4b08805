// Pages through the vaults of the account: each page is one GET whose JSON answer
// gives the records and the marker of the next page. A page that fails, or
// that is not a JSON object, fails the whole listing and drops what was
// collected. A lister belongs to one thread.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/glacier/Vault.h"
#include "groundwork/glacier/GlacierAuthorizationProvider.h"

namespace vog {

class VaultLister {
 public:
  VaultLister(std::shared_ptr<const GlacierAuthorizationProvider> gap, AWSRegion awsRegion, bool useSSL,
              bool retryOnTransientError);

  // Every page until one leaves no marker.
  [[nodiscard]] Result<std::vector<Vault>> vaults();
  // One page: adds its records and takes its marker (none ends the listing).
  [[nodiscard]] Result<void> get();

  const std::optional<std::string>& marker() const { return marker_; }

 private:
  std::shared_ptr<const GlacierAuthorizationProvider> gap_;
  AWSRegion awsRegion_;
  bool useSSL_;
  bool retryOnTransientError_;
  std::optional<std::string> marker_;
  std::vector<Vault> vaults_;
};

}  // namespace vog
