// Signs AWS query-protocol URLs (SNS, SQS) with signature version 2: the
// Base64 HMAC-SHA256, under the secret key, of the method, the host, the path
// and the query exactly as written. The caller orders and escapes the
// parameters. Immutable after creation; safe to share between threads.
#pragma once
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class SignatureV2Provider {
 public:
  static constexpr std::string_view errorDomain() { return "SignatureV2ProviderErrorDomain"; }

  explicit SignatureV2Provider(std::string_view secretKey) : secretKeyData_(secretKey.begin(), secretKey.end()) {}

  // The host line carries the port when the URL names one, as the Host header
  // the service verifies against does. Fails with -1 for a URL that is not absolute.
  [[nodiscard]] Result<std::string> signatureForHTTPMethod(std::string_view method, std::string_view url) const;
  [[nodiscard]] static Result<std::string> stringToSignForHTTPMethod(std::string_view method, std::string_view url);

 private:
  Bytes secretKeyData_;
};

}  // namespace vog
