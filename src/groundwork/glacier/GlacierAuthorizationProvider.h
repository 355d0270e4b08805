// Holds the access key and the signer of one AWS account for Glacier and
// answers the "Authorization" value of a prepared connection. Immutable after
// creation; safe to share between threads.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/glacier/GlacierSigner.h"
#include "groundwork/http/HTTPConnection.h"

namespace vog {

class GlacierAuthorizationProvider {
 public:
  GlacierAuthorizationProvider(std::string accessKey, std::string secretKey);

  // The connection must carry every other header and its date already.
  [[nodiscard]] Result<std::string> authorizationForAWSRegion(
      const AWSRegion& awsRegion, const HTTPConnection& connection,
      std::optional<std::span<const std::uint8_t>> requestBody) const;

  const std::string& accessKey() const { return accessKey_; }

 private:
  std::string accessKey_;
  std::shared_ptr<const GlacierSigner> signer_;
};

}  // namespace vog
