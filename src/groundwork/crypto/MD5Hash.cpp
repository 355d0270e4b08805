/*
 * Runs the one-shot MD5 digest and encodes its 16 raw bytes, not their hex form, as Base64.
 */
#include "groundwork/crypto/MD5Hash.h"

#include "groundwork/shared/Base64.h"
#include "groundwork/crypto/Digest.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<std::string> MD5Hash::hashDataBase64Encode(std::span<const std::uint8_t> data) {
  VOG_TRY(digest, Digest::digest(Digest::Algorithm::MD5, data, errorDomain()));
  return Base64::encodeBase64(digest);
}

}  // namespace vog
