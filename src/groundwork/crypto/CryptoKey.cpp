/*
 * Puts a copyable value in front of the engine that derives and holds the AES key. Both factories
 * turn away an empty password, let the engine derive the key and pass its error on if that fails.
 * Encrypting, decrypting and the legacy check go straight to that engine.
 */
#include "groundwork/crypto/CryptoKey.h"

#include "groundwork/crypto/OpenSSLCryptoKey.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
std::unexpected<Error> missingPassword() {
  return fail(CryptoKey::errorDomain(), -2, "missing encryption password");
}
}  // namespace

Result<CryptoKey> CryptoKey::createWithPassword(std::string_view password,
                                                std::optional<std::span<const std::uint8_t>> salt) {
  if (password.empty()) return missingPassword();
  auto engine = OpenSSLCryptoKey::createWithPassword(password, salt);
  LogDebug("using OpenSSL");
  if (!engine) return fail(engine.error());
  // The sole owner becomes a shared one, to const: the engine moves over without its key material
  // being copied, and no holder can change it.
  return CryptoKey(std::shared_ptr<const OpenSSLCryptoKey>(std::move(*engine)));
}

Result<CryptoKey> CryptoKey::createLegacyWithPassword(std::string_view password) {
  if (password.empty()) return missingPassword();
  VOG_TRY(engine, OpenSSLCryptoKey::createLegacyWithPassword(password));
  return CryptoKey(std::shared_ptr<const OpenSSLCryptoKey>(std::move(engine)));
}

Result<Bytes> CryptoKey::encrypt(std::span<const std::uint8_t> plaintext) const { return engine_->encrypt(plaintext); }

Result<Bytes> CryptoKey::decrypt(std::span<const std::uint8_t> ciphertext) const {
  return engine_->decrypt(ciphertext);
}

bool CryptoKey::isLegacy() const { return engine_->isLegacy(); }

}  // namespace vog
