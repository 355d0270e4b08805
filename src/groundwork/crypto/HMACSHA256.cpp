/*
 * Computes the keyed SHA-256 code in a single HMAC() call, with the error queue emptied beforehand
 * so a failure reports only its own errors.
 */
#include "groundwork/crypto/HMACSHA256.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "groundwork/crypto/OpenSSL.h"
#include "groundwork/shared/Log.h"

namespace vog {

Result<Bytes> HMACSHA256::digestForKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  ERR_clear_error();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // HMAC() refuses a null key pointer even for a zero-length key.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* keyBytes = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
      nullptr) {
    std::string text = "HMAC-SHA256 failed: " + OpenSSL::errorMessage();
    LogError("{}", text);
    return fail(errorDomain(), -1, text);
  }
  // The buffer starts at EVP_MAX_MD_SIZE, enough for any EVP digest; SHA-256 fills 32 bytes, and
  // the rest is cut off.
  out.resize(len);
  return out;
}

}  // namespace vog
