/*
 * Keeps an account's access key and passes its secret key on to a local signer, then signs each
 * connection through a short-lived GlacierAuthorization.
 */
#include "groundwork/glacier/GlacierAuthorizationProvider.h"

#include "groundwork/glacier/GlacierAuthorization.h"
#include "groundwork/glacier/LocalGlacierSigner.h"

namespace vog {

GlacierAuthorizationProvider::GlacierAuthorizationProvider(std::string accessKey, std::string secretKey)
    : accessKey_(std::move(accessKey)), signer_(std::make_shared<LocalGlacierSigner>(std::move(secretKey))) {}

Result<std::string> GlacierAuthorizationProvider::authorizationForAWSRegion(
    const AWSRegion& awsRegion, const HTTPConnection& connection,
    std::optional<std::span<const std::uint8_t>> requestBody) const {
  // The temporary holds references to the arguments, which is sound because it is gone before this
  // call returns.
  return GlacierAuthorization(awsRegion, connection, requestBody, accessKey_, signer_).description();
}

}  // namespace vog
