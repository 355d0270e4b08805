// The engine under CryptoKey: derives an AES-256-CBC key and IV from a
// password once, at creation, and encrypts and decrypts whole values with
// them through OpenSSL's EVP interface. Immutable after creation, so one
// object may be used from several threads at once; the key material is wiped
// when the object is destroyed.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class OpenSSLCryptoKey {
 public:
  static constexpr std::size_t kKeyLength = 32;
  static constexpr std::size_t kIVLength = 16;
  static constexpr std::size_t kBlockSize = 16;

  // Stretched key: PBKDF2-HMAC-SHA1 (1000 rounds, 48 bytes), then
  // EVP_BytesToKey with SHA-1, 1000 rounds and the same salt. The salt is
  // either absent or exactly 8 bytes.
  [[nodiscard]] static Result<std::unique_ptr<OpenSSLCryptoKey>> createWithPassword(
      std::string_view password, std::optional<std::span<const std::uint8_t>> salt);
  // Legacy key: EVP_BytesToKey with MD5, one round, no salt. It only decrypts.
  [[nodiscard]] static Result<std::unique_ptr<OpenSSLCryptoKey>> createLegacyWithPassword(std::string_view password);

  ~OpenSSLCryptoKey();
  OpenSSLCryptoKey(const OpenSSLCryptoKey&) = delete;
  OpenSSLCryptoKey& operator=(const OpenSSLCryptoKey&) = delete;

  // Bare AES-256-CBC with PKCS#7 padding; empty in gives empty out.
  [[nodiscard]] Result<Bytes> encrypt(std::span<const std::uint8_t> plaintext) const;
  [[nodiscard]] Result<Bytes> decrypt(std::span<const std::uint8_t> ciphertext) const;

  bool isLegacy() const { return legacy_; }

 private:
  explicit OpenSSLCryptoKey(bool legacy) : legacy_(legacy) {}

  std::uint8_t key_[64] = {};  // EVP_MAX_KEY_LENGTH; the first 32 bytes are the key
  std::uint8_t iv_[kIVLength] = {};
  bool legacy_;
};

}  // namespace vog
