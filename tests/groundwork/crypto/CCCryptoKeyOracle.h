// Test oracle of the stretched and legacy key derivations, written the way the
// second engine of the key class computes them: PBKDF2 built by hand from
// HMAC-SHA1 blocks, then the second stage as explicit SHA-1 rounds (each block
// digested once and then 999 more times), and the legacy stage as explicit MD5
// rounds. It shares no derivation code with the product, only the primitive
// HMAC, SHA-1 and MD5 functions.
#pragma once
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "groundwork/shared/Bytes.h"

namespace vog::test {

struct KeyAndIV {
  Bytes key;  // 32 bytes
  Bytes iv;   // 16 bytes
};

inline Bytes hmacSHA1(const Bytes& key, const Bytes& data) {
  Bytes out(20);
  unsigned int len = 0;
  static const std::uint8_t none = 0;
  HMAC(EVP_sha1(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

inline Bytes sha1(const Bytes& data) {
  Bytes out(20);
  SHA1(data.data(), data.size(), out.data());
  return out;
}

inline Bytes md5(const Bytes& data) {
  Bytes out(16);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_md5(), nullptr);
  return out;
}

// RFC 8018 PBKDF2 with HMAC-SHA1.
inline Bytes pbkdf2HMACSHA1(const std::string& password, const Bytes& salt, int rounds, std::size_t length) {
  const Bytes pw(password.begin(), password.end());
  Bytes out;
  for (std::uint32_t block = 1; out.size() < length; ++block) {
    Bytes msg = salt;
    msg.push_back(static_cast<std::uint8_t>(block >> 24));
    msg.push_back(static_cast<std::uint8_t>(block >> 16));
    msg.push_back(static_cast<std::uint8_t>(block >> 8));
    msg.push_back(static_cast<std::uint8_t>(block));
    Bytes u = hmacSHA1(pw, msg);
    Bytes t = u;
    for (int i = 1; i < rounds; ++i) {
      u = hmacSHA1(pw, u);
      for (std::size_t j = 0; j < t.size(); ++j) t[j] ^= u[j];
    }
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

// D1 = H^rounds(data || salt), Di = H^rounds(Di-1 || data || salt); key and IV
// are the first 48 bytes of D1 || D2 || ...
template <class Hash>
KeyAndIV bytesToKey(Hash hash, const Bytes& data, const Bytes& salt, int rounds) {
  Bytes material;
  Bytes previous;
  while (material.size() < 48) {
    Bytes d = previous;
    d.insert(d.end(), data.begin(), data.end());
    d.insert(d.end(), salt.begin(), salt.end());
    d = hash(d);
    for (int i = 1; i < rounds; ++i) d = hash(d);
    material.insert(material.end(), d.begin(), d.end());
    previous = d;
  }
  return {Bytes(material.begin(), material.begin() + 32), Bytes(material.begin() + 32, material.begin() + 48)};
}

inline KeyAndIV stretchedKeyOracle(const std::string& password, const std::optional<Bytes>& salt) {
  const Bytes s = salt.value_or(Bytes{});
  return bytesToKey(sha1, pbkdf2HMACSHA1(password, s, 1000, 48), s, 1000);
}

inline KeyAndIV legacyKeyOracle(const std::string& password) {
  return bytesToKey(md5, Bytes(password.begin(), password.end()), Bytes{}, 1);
}

// Plain AES-256-CBC with PKCS#7 padding under an explicit key and IV.
inline Bytes aes256CBC(bool encrypt, const KeyAndIV& k, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.key.data(), k.iv.data(), encrypt ? 1 : 0);
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1) + static_cast<std::size_t>(n2));
  return out;
}

}  // namespace vog::test
