/*
 * Computes message digests through EVP, piece by piece or in one call. For pieces, create sets up
 * a context, update feeds it as often as needed and finish takes the result once; digest does it
 * all without an object. Failures pass through digestError, which reads OpenSSL's error queue, so
 * create and digest empty that queue first to keep older errors out of the message.
 */
#include "groundwork/crypto/Digest.h"

#include <openssl/err.h>

#include <fmt/format.h>

#include "groundwork/crypto/OpenSSL.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

Error digestError(std::string_view domain, std::string_view algorithm, std::string_view step) {
  // Reading the messages empties the queue, so the text is built once and serves both the log and
  // the error.
  std::string text = fmt::format("{} {} failed: {}", algorithm, step, OpenSSL::errorMessage());
  LogError("{}", text);
  return Error(domain, -1, text);
}

}  // namespace

const EVP_MD* Digest::evpMD(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::SHA1: return EVP_sha1();
    case Algorithm::SHA256: return EVP_sha256();
    case Algorithm::MD5: return EVP_md5();
  }
  return nullptr;
}

std::string_view Digest::name(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::SHA1: return "SHA1";
    case Algorithm::SHA256: return "SHA256";
    case Algorithm::MD5: return "MD5";
  }
  return "?";
}

Result<Digest> Digest::create(Algorithm algorithm, std::string_view errorDomain) {
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return fail(digestError(errorDomain, name(algorithm), "context allocation"));
  if (EVP_DigestInit_ex(ctx.get(), evpMD(algorithm), nullptr) != 1) {
    return fail(digestError(errorDomain, name(algorithm), "init"));
  }
  return Digest(std::move(ctx), algorithm, errorDomain);
}

Result<void> Digest::update(const void* bytes, std::size_t length) {
  // An empty piece cannot change the digest, so a null pointer with length 0 never reaches
  // OpenSSL.
  if (length == 0) return {};
  if (EVP_DigestUpdate(ctx_.get(), bytes, length) != 1) return fail(digestError(domain_, name(algorithm_), "update"));
  return {};
}

Result<Bytes> Digest::finish() {
  // The algorithm sets the size, 20 bytes for SHA1, 32 for SHA256 and 16 for MD5; any other
  // written length counts as failure.
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(evpMD(algorithm_))));
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
    return fail(digestError(domain_, name(algorithm_), "final"));
  }
  return out;
}

Result<Bytes> Digest::digest(Algorithm algorithm, std::span<const std::uint8_t> data, std::string_view errorDomain) {
  ERR_clear_error();
  const EVP_MD* md = evpMD(algorithm);
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != out.size()) {
    return fail(digestError(errorDomain, name(algorithm), "digest"));
  }
  return out;
}

}  // namespace vog
