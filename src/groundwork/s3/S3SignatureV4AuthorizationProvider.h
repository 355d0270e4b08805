// Signs S3 requests to Amazon S3 with AWS signature version 4 for one region.
// The signing key of each UTC day is derived once and cached; the cache is
// guarded by a mutex, so one provider may sign on several threads at once.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/s3/S3AuthorizationProvider.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class S3SignatureV4AuthorizationProvider final : public S3AuthorizationProvider {
 public:
  S3SignatureV4AuthorizationProvider(std::string accessKey, std::string secretKey, AWSRegion awsRegion);

  std::int32_t signatureVersion() const override { return 4; }
  [[nodiscard]] Result<void> setAuthorizationOnHTTPConnection(HTTPConnection& connection,
                                                              std::string_view contentSHA256, Date now) override;

  // The canonical request; the ";"-joined signed-header list goes to
  // signedHeaders. Path and query are canonicalised by AWS's rules: decoded,
  // then every byte but the unreserved characters escaped ("/" kept in paths).
  static std::string canonicalRequestForConnection(const HTTPConnection& connection,
                                                   std::string_view contentSHA256, std::string& signedHeaders);
  [[nodiscard]] Result<std::string> stringToSignForConnection(const HTTPConnection& connection,
                                                              std::string_view contentSHA256, Date now,
                                                              std::string& signedHeaders) const;
  // HMAC-SHA256 chain over the date text (yyyyMMdd), region, "s3", "aws4_request".
  [[nodiscard]] Result<Bytes> makeSigningKeyForDateString(std::string_view dateString) const;

  const std::string& accessKey() const { return accessKey_; }
  const AWSRegion& awsRegion() const { return awsRegion_; }
  // How many signing keys were derived so far (one per UTC day signed).
  std::size_t signingKeyCount() const;

  // AWS's URI encoding of a path (decoded first, "/" kept) and of a query text.
  static std::string canonicalURIForPath(std::string_view escapedPath);
  static std::string canonicalQueryString(std::string_view query);

 private:
  std::string accessKey_;
  std::string secretKey_;
  AWSRegion awsRegion_;
  mutable std::mutex signingKeysLock_;
  std::map<std::string, Bytes, std::less<>> signingKeysByDateString_;
};

}  // namespace vog
