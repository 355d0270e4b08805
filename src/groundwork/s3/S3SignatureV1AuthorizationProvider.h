// Signs S3 requests to S3-compatible services with the older header signature:
// "AWS <access key>:<Base64 HMAC-SHA1 of a canonical string>". Immutable after
// creation; copies share the key and the signer; safe on several threads.
#pragma once
#include <memory>
#include <string>

#include "groundwork/s3/S3AuthorizationProvider.h"
#include "groundwork/s3/S3Signer.h"

namespace vog {

class S3SignatureV1AuthorizationProvider final : public S3AuthorizationProvider {
 public:
  S3SignatureV1AuthorizationProvider(std::string accessKey, const std::string& secretKey);
  S3SignatureV1AuthorizationProvider(std::string accessKey, std::shared_ptr<const S3Signer> signer);

  std::int32_t signatureVersion() const override { return 1; }
  [[nodiscard]] Result<void> setAuthorizationOnHTTPConnection(HTTPConnection& connection,
                                                              std::string_view contentSHA256, Date now) override;

  // Method, Content-MD5, Content-Type, Date, the sorted "x-amz-" lines, the
  // path as the URL writes it and, for the sub-resources S3 signs, "?" and the query.
  static std::string stringToSignForConnection(const HTTPConnection& connection);
  // "AWS " + access key + ":" + signature.
  [[nodiscard]] Result<std::string> authorizationForString(std::string_view stringToSign) const;

  const std::string& accessKey() const { return accessKey_; }

 private:
  std::string accessKey_;
  std::shared_ptr<const S3Signer> signer_;
};

}  // namespace vog
