// Chooses the signature for an S3 endpoint: version 4 for a host of the AWS
// region table, the older header signature for every other host. Stateless;
// the shared instance is made once and may be used on any thread.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "groundwork/s3/S3AuthorizationProvider.h"

namespace vog {

class S3AuthorizationProviderFactory {
 public:
  static S3AuthorizationProviderFactory& shared();

  // A new provider; never fails. Shared ownership, since every copy of an
  // S3Service signs with the same provider.
  std::shared_ptr<S3AuthorizationProvider> providerForEndpoint(std::string_view endpointURL,
                                                               const std::string& accessKey,
                                                               const std::string& secretKey) const;
};

}  // namespace vog
