// The GlacierSigner that holds the secret key in memory: derives the
// signature version 4 key ("AWS4" + secret over the date stamp, the region,
// the service and "aws4_request") and signs with it. Immutable; safe to share
// between threads.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "groundwork/glacier/GlacierSigner.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class LocalGlacierSigner final : public GlacierSigner {
 public:
  explicit LocalGlacierSigner(std::string secretKey) : secretKey_(std::move(secretKey)) {}

  [[nodiscard]] Result<std::string> signString(std::string_view stringToSign, std::string_view dateStamp,
                                               std::string_view regionName,
                                               std::string_view serviceName) const override;
  // The 32-byte HMAC-SHA256 of the text's UTF-8 bytes under the key.
  [[nodiscard]] static Result<Bytes> signString(std::string_view text, std::span<const std::uint8_t> key);

 private:
  std::string secretKey_;
};

}  // namespace vog
