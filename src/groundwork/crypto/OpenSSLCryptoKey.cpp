#include "groundwork/crypto/OpenSSLCryptoKey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "groundwork/crypto/CryptoKey.h"
#include "groundwork/crypto/OpenSSL.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

constexpr int kPBKDF2Rounds = 1000;
constexpr int kBytesToKeyRounds = 1000;
constexpr std::size_t kPBKDF2Length = 48;
constexpr std::size_t kSaltLength = 8;
// The cipher runs over the input in pieces of this length (a multiple of the
// block size, well inside EVP's int lengths) into a staging block on the
// stack; the per-call cost is nothing beside 64 KiB of AES.
constexpr std::size_t kStagingLength = 64 * 1024;

std::unexpected<Error> keyError(std::string_view description) {
  return fail(CryptoKey::errorDomain(), -1, description);
}

// Keys derived from a password in this process, by a digest of the password
// and salt. A job opens the same repository's objects many times, and each
// open derives the key again: two thousand HMAC rounds, each of which makes
// OpenSSL allocate and free a context. Only the digest and the derived key are
// kept, in memory, never the password; a few repositories are open at once
// at most, so the memo is emptied (and wiped) when it grows past that.
class DerivedKeys {
 public:
  using Fingerprint = std::array<std::uint8_t, 32>;
  struct Derived {
    std::array<std::uint8_t, OpenSSLCryptoKey::kKeyLength> key{};
    std::array<std::uint8_t, OpenSSLCryptoKey::kIVLength> iv{};
  };

  static DerivedKeys& shared() {
    static DerivedKeys* keys = new DerivedKeys;  // never destroyed: used until the process ends
    return *keys;
  }

  // The digest of everything the derivation depends on; nullopt when it
  // cannot be made (the key is then derived without the memo).
  static std::optional<Fingerprint> fingerprint(std::string_view password, const unsigned char* salt,
                                                std::size_t saltLength) {
    std::string input;
    input.reserve(16 + password.size() + saltLength);
    const std::uint64_t passwordLength = password.size();
    input.append(reinterpret_cast<const char*>(&passwordLength), sizeof passwordLength);
    input.append(password);
    input.push_back(salt != nullptr ? '\1' : '\0');
    if (salt != nullptr) input.append(reinterpret_cast<const char*>(salt), saltLength);
    Fingerprint digest{};
    unsigned int digestLength = 0;
    const bool made =
        EVP_Digest(input.data(), input.size(), digest.data(), &digestLength, EVP_sha256(), nullptr) == 1 &&
        digestLength == digest.size();
    OPENSSL_cleanse(input.data(), input.size());
    if (!made) return std::nullopt;
    return digest;
  }

  std::optional<Derived> find(const Fingerprint& fingerprint) {
    std::lock_guard lock(mutex_);
    const auto it = derived_.find(fingerprint);
    if (it == derived_.end()) return std::nullopt;
    return it->second;
  }

  void keep(const Fingerprint& fingerprint, const Derived& derived) {
    std::lock_guard lock(mutex_);
    if (derived_.size() >= kMostKept) {
      for (auto& [_, kept] : derived_) OPENSSL_cleanse(&kept, sizeof kept);
      derived_.clear();
    }
    derived_[fingerprint] = derived;
  }

 private:
  static constexpr std::size_t kMostKept = 16;
  struct FingerprintHash {
    std::size_t operator()(const Fingerprint& f) const {
      std::size_t h = 0;
      std::memcpy(&h, f.data(), sizeof h);
      return h;
    }
  };
  std::mutex mutex_;
  std::unordered_map<Fingerprint, Derived, FingerprintHash> derived_;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

enum class Direction { Encrypt, Decrypt };

Result<Bytes> runCipher(Direction direction, const std::uint8_t* key, const std::uint8_t* iv,
                        std::span<const std::uint8_t> input) {
  const bool enc = direction == Direction::Encrypt;
  const std::string_view step = enc ? "EVP_Encrypt" : "EVP_Decrypt";
  ERR_clear_error();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, enc ? 1 : 0) != 1) {
    return keyError(fmt::format("{}Init: {}", step, OpenSSL::errorMessage()));
  }
  // One allocation that holds the longest padded result, filled through a
  // small staging block that stays in cache: sizing `out` up front would
  // zero-fill every chunk's worth of bytes only to overwrite them.
  Bytes out;
  out.reserve(input.size() + OpenSSLCryptoKey::kBlockSize);
  std::array<std::uint8_t, kStagingLength + OpenSSLCryptoKey::kBlockSize> staging;
  // Only what the cipher wrote needs wiping: a small object touches a small
  // part of the block.
  std::size_t stagingUsed = 0;
  auto failed = [&](std::string_view what) {
    OPENSSL_cleanse(staging.data(), std::min(staging.size(), input.size() + OpenSSLCryptoKey::kBlockSize));
    OPENSSL_cleanse(out.data(), out.size());
    return keyError(fmt::format("{}{}: {}", step, what, OpenSSL::errorMessage()));
  };
  for (std::size_t done = 0; done < input.size();) {
    const std::size_t n = std::min(kStagingLength, input.size() - done);
    int outLen = 0;
    if (EVP_CipherUpdate(ctx.get(), staging.data(), &outLen, input.data() + done, static_cast<int>(n)) != 1) {
      return failed("Update");
    }
    out.insert(out.end(), staging.data(), staging.data() + outLen);
    stagingUsed = std::max(stagingUsed, static_cast<std::size_t>(outLen));
    done += n;
  }
  int finalLen = 0;
  if (EVP_CipherFinal_ex(ctx.get(), staging.data(), &finalLen) != 1) return failed("Final");
  out.insert(out.end(), staging.data(), staging.data() + finalLen);
  stagingUsed = std::max(stagingUsed, static_cast<std::size_t>(finalLen));
  // Decrypted text must not stay behind on the stack.
  OPENSSL_cleanse(staging.data(), std::min(staging.size(), stagingUsed + OpenSSLCryptoKey::kBlockSize));
  return out;
}

}  // namespace

OpenSSLCryptoKey::~OpenSSLCryptoKey() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

Result<std::unique_ptr<OpenSSLCryptoKey>> OpenSSLCryptoKey::createWithPassword(
    std::string_view password, std::optional<std::span<const std::uint8_t>> salt) {
  VOG_TRYV(OpenSSL::initializeSSL());
  if (salt && salt->size() != kSaltLength) return keyError("salt must be 8 bytes or nil");
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  if (cipher == nullptr) return keyError("cipher not found!");
  if (!salt) LogWarn("NULL salt value for CryptoKey");
  const unsigned char* saltBytes = salt ? salt->data() : nullptr;
  const int saltLength = salt ? static_cast<int>(salt->size()) : 0;

  const auto fingerprint = DerivedKeys::fingerprint(password, saltBytes, static_cast<std::size_t>(saltLength));
  if (fingerprint) {
    if (auto derived = DerivedKeys::shared().find(*fingerprint)) {
      std::unique_ptr<OpenSSLCryptoKey> key(new OpenSSLCryptoKey(false));
      std::memcpy(key->key_, derived->key.data(), derived->key.size());
      std::memcpy(key->iv_, derived->iv.data(), derived->iv.size());
      OPENSSL_cleanse(&*derived, sizeof *derived);
      return key;
    }
  }
  ERR_clear_error();
  std::array<std::uint8_t, kPBKDF2Length> stretched;
  // PKCS5_PBKDF2_HMAC_SHA1 wants a non-null salt pointer even for length 0.
  static const unsigned char kNoSalt = 0;
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), saltBytes ? saltBytes : &kNoSalt,
                             saltLength, kPBKDF2Rounds, static_cast<int>(stretched.size()), stretched.data()) != 1) {
    OPENSSL_cleanse(stretched.data(), stretched.size());
    return keyError("PKCS5_PBKDF2_HMAC_SHA1 failed");
  }
  std::unique_ptr<OpenSSLCryptoKey> key(new OpenSSLCryptoKey(false));
  const int keyLength = EVP_BytesToKey(cipher, EVP_sha1(), saltBytes, stretched.data(),
                                       static_cast<int>(stretched.size()), kBytesToKeyRounds, key->key_, key->iv_);
  OPENSSL_cleanse(stretched.data(), stretched.size());
  if (keyLength == 0) return keyError("EVP_BytesToKey: " + OpenSSL::errorMessage());
  if (keyLength != static_cast<int>(kKeyLength)) return keyError("invalid key length -- should be 32 bytes");
  if (fingerprint) {
    DerivedKeys::Derived derived;
    std::memcpy(derived.key.data(), key->key_, derived.key.size());
    std::memcpy(derived.iv.data(), key->iv_, derived.iv.size());
    DerivedKeys::shared().keep(*fingerprint, derived);
    OPENSSL_cleanse(&derived, sizeof derived);
  }
  return key;
}

Result<std::unique_ptr<OpenSSLCryptoKey>> OpenSSLCryptoKey::createLegacyWithPassword(std::string_view password) {
  VOG_TRYV(OpenSSL::initializeSSL());
  ERR_clear_error();
  std::unique_ptr<OpenSSLCryptoKey> key(new OpenSSLCryptoKey(true));
  const int keyLength =
      EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, key->key_, key->iv_);
  if (keyLength == 0) return keyError("EVP_BytesToKey: " + OpenSSL::errorMessage());
  if (keyLength != static_cast<int>(kKeyLength)) return keyError("invalid key length -- should be 32 bytes");
  return key;
}

Result<Bytes> OpenSSLCryptoKey::encrypt(std::span<const std::uint8_t> plaintext) const {
  // The legacy derivation is unsalted MD5: it exists to read old objects,
  // never to write new ones.
  if (legacy_) return keyError("the legacy key is only used to decrypt");
  if (plaintext.empty()) return Bytes{};
  return runCipher(Direction::Encrypt, key_, iv_, plaintext);
}

Result<Bytes> OpenSSLCryptoKey::decrypt(std::span<const std::uint8_t> ciphertext) const {
  if (ciphertext.empty()) return Bytes{};
  return runCipher(Direction::Decrypt, key_, iv_, ciphertext);
}

}  // namespace vog
