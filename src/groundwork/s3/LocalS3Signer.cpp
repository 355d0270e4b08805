/*
 * Computes an HMAC-SHA1 of the text, keyed with the stored secret, and returns the raw 20-byte
 * digest in Base64, so the signature is 28 characters rather than hex.
 */
#include "groundwork/s3/LocalS3Signer.h"

#include "groundwork/shared/Base64.h"
#include "groundwork/crypto/HMACSHA1.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<std::string> LocalS3Signer::sign(std::string_view text) const {
  VOG_TRY(mac,
          HMACSHA1::digestForKey(std::span(reinterpret_cast<const std::uint8_t*>(secretKey_.data()), secretKey_.size()),
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return Base64::encodeBase64(mac);
}

}  // namespace vog
