// An incremental message digest (SHA-1, SHA-256 or MD5) over OpenSSL's EVP
// interface, for hashes fed piece by piece from streams. One object belongs to
// one thread at a time; it holds no shared state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/evp.h>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Digest {
 public:
  enum class Algorithm { SHA1, SHA256, MD5 };

  // errorDomain is the domain of every failure this digest reports.
  [[nodiscard]] static Result<Digest> create(Algorithm algorithm, std::string_view errorDomain);

  [[nodiscard]] Result<void> update(const void* bytes, std::size_t length);
  // The raw digest; the object cannot be updated afterwards.
  [[nodiscard]] Result<Bytes> finish();

  // One-shot digest of a byte range.
  [[nodiscard]] static Result<Bytes> digest(Algorithm algorithm, std::span<const std::uint8_t> data,
                                            std::string_view errorDomain);

  static const EVP_MD* evpMD(Algorithm algorithm);
  static std::string_view name(Algorithm algorithm);

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  Digest(std::unique_ptr<EVP_MD_CTX, CtxFree> ctx, Algorithm algorithm, std::string_view domain)
      : ctx_(std::move(ctx)), algorithm_(algorithm), domain_(domain) {}

  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  Algorithm algorithm_;
  std::string_view domain_;  // always a string literal's view
};

}  // namespace vog
