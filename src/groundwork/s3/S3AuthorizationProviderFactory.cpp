/*
 * Picks the request signer by looking the endpoint up in the AWS region table. A match also
 * supplies the region that the version 4 provider is built with.
 */
#include "groundwork/s3/S3AuthorizationProviderFactory.h"

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/s3/S3SignatureV1AuthorizationProvider.h"
#include "groundwork/s3/S3SignatureV4AuthorizationProvider.h"

namespace vog {

S3AuthorizationProviderFactory& S3AuthorizationProviderFactory::shared() {
  // Created on the first call, which the language makes thread-safe, and never deleted, so
  // references stay valid during static destruction.
  static S3AuthorizationProviderFactory* factory = new S3AuthorizationProviderFactory();
  return *factory;
}

std::shared_ptr<S3AuthorizationProvider> S3AuthorizationProviderFactory::providerForEndpoint(
    std::string_view endpointURL, const std::string& accessKey, const std::string& secretKey) const {
  if (auto region = AWSRegion::regionWithS3Endpoint(endpointURL))
    return std::make_shared<S3SignatureV4AuthorizationProvider>(accessKey, secretKey, std::move(*region));
  return std::make_shared<S3SignatureV1AuthorizationProvider>(accessKey, secretKey);
}

}  // namespace vog
