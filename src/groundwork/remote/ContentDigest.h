// The digest a storage service sends with a file's bytes (an S3 ETag, a
// Cloud Storage or drive MD5, a drive's SHA-1, SHA-256, block hash or XOR
// hash), kept to check the bytes that arrived against it. Bytes that differ
// fail with ErrorCode::DigestMismatch: they were damaged on the way (or by
// an intermediary), and the caller reads again like any other damaged
// read. A digest the service did not send, or one that is not a digest of
// the bytes (a multipart ETag), makes no ContentDigest at all. A value;
// safe on any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class ContentDigest {
 public:
  static constexpr std::string_view errorDomain() { return "ContentDigestErrorDomain"; }

  enum class Kind {
    MD5,
    SHA1,
    SHA256,
    // SHA-256 of the SHA-256s of every 4 MiB block, in order.
    BlockSHA256,
    // A 160-bit XOR of the bytes shifted 11 bits apart, with the length
    // XORed into its last 8 bytes.
    QuickXor,
  };

  // An S3 ETag ("<32 hex digits>", quotes optional): the MD5 of a
  // single-part object. A multipart ETag ("...-N") or anything else: none.
  static std::optional<ContentDigest> fromS3ETag(std::string_view etag);
  // A digest given as hexadecimal digits of the kind's length; none otherwise.
  static std::optional<ContentDigest> fromHex(Kind kind, std::string_view hex);
  // A digest given as Base64 of the kind's length; none otherwise.
  static std::optional<ContentDigest> fromBase64(Kind kind, std::string_view base64);
  // The first "md5=<Base64>" of a Cloud Storage "x-goog-hash" header.
  static std::optional<ContentDigest> fromGoogHashHeader(std::string_view header);

  // The digest of the bytes, computed here.
  [[nodiscard]] static Result<Bytes> digestOf(Kind kind, std::span<const std::uint8_t> data);
  // Succeeds when the bytes have this digest; else DigestMismatch naming `what`.
  [[nodiscard]] Result<void> check(std::span<const std::uint8_t> data, std::string_view what) const;

  Kind kind() const { return kind_; }
  const Bytes& value() const { return value_; }

 private:
  ContentDigest(Kind kind, Bytes value) : kind_(kind), value_(std::move(value)) {}
  static std::size_t lengthOf(Kind kind);
  static std::string_view nameOf(Kind kind);

  Kind kind_;
  Bytes value_;
};

}  // namespace vog
