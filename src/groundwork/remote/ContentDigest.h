// The digest a storage service sends with a file's bytes (an S3 ETag, a
// Cloud Storage or drive MD5, a drive's SHA-1, SHA-256, block hash or XOR
// hash), kept to check the bytes that arrived against it. Bytes that differ
// fail with ErrorCode::DigestMismatch: they were damaged on the way (or by
// an intermediary), and the caller reads again like any other damaged
// read. A digest the service did not send, or one that is not a digest of
// the bytes (a multipart ETag), makes no ContentDigest at all. Some
// services send a value of the digest's form that is not of the bytes
// (an S3-compatible server that encrypts or compresses at rest, a gateway):
// the mismatch keeps the bytes that arrived (small records only) and what
// was sent, so that a caller who knows the bytes some other way can take
// them and name both causes where it cannot. A value; safe on any thread.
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
  // A mismatch keeps the bytes that arrived up to this length.
  static constexpr std::size_t kMaximumKeptLength = 4096;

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

  // An S3 ETag ("<32 hex digits>", quotes optional, weak "W/" or not): the
  // MD5 of a single-part object. A weak ETag names the same digest (a
  // server or a proxy marks it weak where it may have changed the
  // encoding, which a check of the bytes then shows). A multipart ETag
  // ("...-N") or anything else: none.
  static std::optional<ContentDigest> fromS3ETag(std::string_view etag);
  // The ETag without "W/" and quotes: the form in which two answers name
  // the same version.
  static std::string_view bareS3ETag(std::string_view etag);
  // A digest given as hexadecimal digits of the kind's length; none
  // otherwise. `name` is what the service calls it ("md5Checksum"); none:
  // the kind's name.
  static std::optional<ContentDigest> fromHex(Kind kind, std::string_view hex, std::string_view name = {});
  // A digest given as Base64 of the kind's length; none otherwise.
  static std::optional<ContentDigest> fromBase64(Kind kind, std::string_view base64, std::string_view name = {});
  // The first "md5=<Base64>" of a Cloud Storage "x-goog-hash" header.
  static std::optional<ContentDigest> fromGoogHashHeader(std::string_view header);

  // The digest of the bytes, computed here.
  [[nodiscard]] static Result<Bytes> digestOf(Kind kind, std::span<const std::uint8_t> data);
  // Succeeds when the bytes have this digest; else DigestMismatch naming
  // `what`, which keeps the bytes (see arrivedBytes) and the digest sent.
  [[nodiscard]] Result<void> check(std::span<const std::uint8_t> data, std::string_view what) const;

  // The bytes that arrived with a DigestMismatch from check, where they
  // were short enough to keep; none for any other error.
  static std::optional<Bytes> arrivedBytes(const Error& mismatch);
  // The digest as the service wrote it, of a DigestMismatch from check;
  // none for any other error.
  static std::optional<std::string> sentDigest(const Error& mismatch);
  // For a DigestMismatch from check whose bytes nothing vouches for. An S3
  // ETag: "the ETag the server sent (<ETag>) is not the MD5 of <what> that
  // arrived: either it was damaged on the way, or this server's ETags are
  // not MD5s (encryption at rest, a gateway)". Another service's digest
  // (one it computes of what it stores): "the md5Checksum the service
  // listed (<digest>) is not the MD5 of <what> that arrived: either the
  // bytes were damaged on the way, or something between changed them".
  static std::string notOfTheBytesText(const Error& mismatch, std::string_view what);
  // For a DigestMismatch from check whose bytes are known to be right:
  // "the ETag the server sent (<ETag>) with <what> is not its MD5" ("the
  // <name> the service listed" for other services).
  static std::string notItsDigestText(const Error& mismatch, std::string_view what);

  Kind kind() const { return kind_; }
  const Bytes& value() const { return value_; }
  // What the service calls the digest ("ETag", "md5Checksum").
  const std::string& name() const { return name_; }
  // The digest as the service wrote it.
  const std::string& sentText() const { return sent_; }
  // What the kind is called in words ("MD5", "XOR hash").
  static std::string_view nameOf(Kind kind);

  bool operator==(const ContentDigest&) const = default;

 private:
  ContentDigest(Kind kind, Bytes value, std::string name, std::string sent)
      : kind_(kind), value_(std::move(value)), name_(std::move(name)), sent_(std::move(sent)) {}
  static std::size_t lengthOf(Kind kind);

  Kind kind_;
  Bytes value_;
  std::string name_;
  // The digest as the service wrote it.
  std::string sent_;
};

}  // namespace vog
