// A password-derived AES-256-CBC key: the stretched form (PBKDF2 plus a salted
// second stage) with which the repository writes every object and folder
// configuration, and the legacy unsalted MD5 form, which only decrypts objects
// of earlier versions. The key is derived once, when the object is made, and
// copies share it; a ciphertext is the bare padded AES output, and equal
// plaintexts under one key give equal ciphertexts (stored objects are named by
// the SHA-1 of it). Immutable: safe to use from several threads at once.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class OpenSSLCryptoKey;

class CryptoKey {
 public:
  static constexpr std::string_view errorDomain() { return "CryptoKeyErrorDomain"; }

  // The stretched key; salt absent or exactly 8 bytes. An empty password
  // fails with -2 "missing encryption password" before any derivation.
  [[nodiscard]] static Result<CryptoKey> createWithPassword(std::string_view password,
                                                            std::optional<std::span<const std::uint8_t>> salt);
  // The legacy key, for decrypting only: encrypt() with it fails.
  [[nodiscard]] static Result<CryptoKey> createLegacyWithPassword(std::string_view password);

  // Ciphertext 1 to 16 bytes longer than the plaintext; empty stays empty.
  [[nodiscard]] Result<Bytes> encrypt(std::span<const std::uint8_t> plaintext) const;
  // A wrong key or damaged ciphertext normally fails "EVP_DecryptFinal: bad decrypt".
  [[nodiscard]] Result<Bytes> decrypt(std::span<const std::uint8_t> ciphertext) const;

  bool isLegacy() const;

 private:
  explicit CryptoKey(std::shared_ptr<const OpenSSLCryptoKey> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<const OpenSSLCryptoKey> engine_;
};

}  // namespace vog
