// One AWS signature version 4 authorization of one prepared connection: the
// canonical request over the connection's method, path, query, every header
// set on it and the SHA-256 of the body, the string to sign for its date, and
// the "Authorization" value. Made for one signature on the signing thread.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/glacier/GlacierSigner.h"
#include "groundwork/http/HTTPConnection.h"

namespace vog {

class GlacierAuthorization {
 public:
  // The connection (with its date and every other header set) and the body
  // must outlive this object.
  GlacierAuthorization(const AWSRegion& awsRegion, const HTTPConnection& conn,
                       std::optional<std::span<const std::uint8_t>> requestBody, std::string accessKey,
                       std::shared_ptr<const GlacierSigner> signer);

  // "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...".
  [[nodiscard]] Result<std::string> description() const;

  // The same for any service name (the published test vectors sign for "service").
  [[nodiscard]] static Result<std::string> authorizationForConnection(
      const HTTPConnection& conn, std::optional<std::span<const std::uint8_t>> requestBody,
      std::string_view regionName, std::string_view serviceName, std::string_view accessKey,
      const GlacierSigner& signer);

 private:
  const AWSRegion& awsRegion_;
  const HTTPConnection& conn_;
  std::optional<std::span<const std::uint8_t>> requestBody_;
  std::string accessKey_;
  std::shared_ptr<const GlacierSigner> signer_;
};

}  // namespace vog
