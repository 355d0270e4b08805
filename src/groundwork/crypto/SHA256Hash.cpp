/*
 * Computes SHA-256 in one call; the pointer form wraps its arguments in a span and shares the span
 * form's error domain.
 */
#include "groundwork/crypto/SHA256Hash.h"

#include "groundwork/crypto/Digest.h"

namespace vog {

Result<Bytes> SHA256Hash::hashData(std::span<const std::uint8_t> data) {
  return Digest::digest(Digest::Algorithm::SHA256, data, errorDomain());
}

Result<Bytes> SHA256Hash::hashBytes(const void* bytes, std::size_t length) {
  return hashData({static_cast<const std::uint8_t*>(bytes), length});
}

}  // namespace vog
