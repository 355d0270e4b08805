/*
 * Turns the digest text a service sends into a typed value, recomputes that digest over the bytes
 * that arrived, and reports a difference as an Error. The factories give no value unless the text
 * decodes to exactly the length of its kind, so check can compare plain byte strings. What a
 * mismatch needs later travels in the Error's user info: check writes the entries, and the static
 * functions after it read them back, so both sides must keep to the same keys.
 */
#include "groundwork/remote/ContentDigest.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "groundwork/crypto/Digest.h"
#include "groundwork/shared/Base64.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
// Part of the digest's definition rather than a tuning value: with other block boundaries the
// result no longer matches what the service sends.
constexpr std::size_t kBlockSHA256BlockSize = std::size_t{4} * 1024 * 1024;
constexpr std::size_t kQuickXorBits = 160;
constexpr std::size_t kQuickXorShift = 11;
constexpr std::string_view kNameKey = "digestName";
constexpr std::string_view kKindKey = "digestKind";
constexpr std::string_view kSentKey = "digestSent";
constexpr std::string_view kArrivedKey = "arrivedBytes";
// Doubles as a marker: the two text functions compare the stored name with it to choose the
// wording for ETags, so fromS3ETag has to pass exactly this name.
constexpr std::string_view kETagName = "ETag";

Bytes quickXor(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kQuickXorBits / 8> cells{};
  std::size_t bit = 0;
  for (const std::uint8_t byte : data) {
    // The byte lands at `bit` of the 160-bit ring, wrapping around its end.
    const std::size_t index = bit / 8;
    // A byte that does not start on a cell boundary spills into the next cell. Byte 14 (counted
    // from 0) starts at bit 14 * 11 = 154, which is cell 19 at offset 2: its low 6 bits go to cell
    // 19 and its top 2 bits wrap to cell 0.
    const std::size_t offset = bit % 8;
    const unsigned spread = static_cast<unsigned>(byte) << offset;
    cells[index] ^= static_cast<std::uint8_t>(spread & 0xFF);
    if (offset > 0) cells[(index + 1) % cells.size()] ^= static_cast<std::uint8_t>(spread >> 8);
    bit = (bit + kQuickXorShift) % kQuickXorBits;
  }
  // The length goes in lowest byte first, over cells 12 to 19: 3 bytes of data change only cell
  // 12, by XOR with 3. Zero bytes leave the cells unchanged, so without this step runs of zeros of
  // different lengths would share one digest.
  std::uint64_t length = data.size();
  for (std::size_t i = 0; i < 8; ++i) {
    cells[cells.size() - 8 + i] ^= static_cast<std::uint8_t>(length & 0xFF);
    length >>= 8;
  }
  return Bytes(cells.begin(), cells.end());
}
}  // namespace

std::size_t ContentDigest::lengthOf(Kind kind) {
  switch (kind) {
    case Kind::MD5: return 16;
    case Kind::SHA1:
    case Kind::QuickXor: return 20;
    case Kind::SHA256:
    case Kind::BlockSHA256: return 32;
  }
  return 0;
}

std::string_view ContentDigest::nameOf(Kind kind) {
  switch (kind) {
    case Kind::MD5: return "MD5";
    case Kind::SHA1: return "SHA-1";
    case Kind::SHA256: return "SHA-256";
    case Kind::BlockSHA256: return "block SHA-256";
    case Kind::QuickXor: return "XOR hash";
  }
  return "digest";
}

std::string_view ContentDigest::bareS3ETag(std::string_view etag) {
  // The weak mark stands outside the quotes, so it has to go first: W/"abc" becomes "abc" in
  // quotes, then abc. The size test below keeps a lone quote from counting as both the opening and
  // the closing one.
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

std::optional<ContentDigest> ContentDigest::fromS3ETag(std::string_view etag) {
  etag = bareS3ETag(etag);
  // "<hex>-<parts>" is a digest of the parts' digests, not of the bytes.
  if (etag.find('-') != std::string_view::npos) return std::nullopt;
  return fromHex(Kind::MD5, etag, kETagName);
}

std::optional<ContentDigest> ContentDigest::fromHex(Kind kind, std::string_view hex, std::string_view name) {
  // Two digits make a byte, so an MD5 needs exactly 32. The cast to unsigned char is required
  // because isxdigit is undefined for negative char values.
  if (hex.size() != 2 * lengthOf(kind) ||
      !std::ranges::all_of(hex, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return std::nullopt;
  auto value = StringExtra::hexStringToData(hex);
  if (!value || value->size() != lengthOf(kind)) return std::nullopt;
  // The text is kept in the service's own spelling and takes part in operator==, so the same
  // digest written in upper and in lower case gives two unequal objects, although both accept the
  // same bytes.
  return ContentDigest(kind, std::move(*value), std::string(name.empty() ? nameOf(kind) : name), std::string(hex));
}

std::optional<ContentDigest> ContentDigest::fromBase64(Kind kind, std::string_view base64, std::string_view name) {
  Bytes value = Base64::decodeBase64(base64);
  // The decoded length is the only test of the text here: an MD5 must come out as 16 bytes.
  if (value.size() != lengthOf(kind)) return std::nullopt;
  return ContentDigest(kind, std::move(value), std::string(name.empty() ? nameOf(kind) : name), std::string(base64));
}

std::optional<ContentDigest> ContentDigest::fromGoogHashHeader(std::string_view header) {
  // "crc32c=<Base64>,md5=<Base64>", in any order; a composite object has no md5.
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop after this part.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The first md5 entry decides: if its value does not decode to 16 bytes the result is none,
    // and later entries are not looked at.
    if (part.starts_with("md5=")) return fromBase64(Kind::MD5, part.substr(4), "x-goog-hash MD5");
  }
  return std::nullopt;
}

Result<Bytes> ContentDigest::digestOf(Kind kind, std::span<const std::uint8_t> data) {
  switch (kind) {
    case Kind::MD5: return Digest::digest(Digest::Algorithm::MD5, data, errorDomain());
    case Kind::SHA1: return Digest::digest(Digest::Algorithm::SHA1, data, errorDomain());
    case Kind::SHA256: return Digest::digest(Digest::Algorithm::SHA256, data, errorDomain());
    case Kind::BlockSHA256: {
      Bytes blockDigests;
      // 9 MiB of data gives blocks of 4, 4 and 1 MiB, whose three digests make 96 bytes for the
      // final hash. Empty data has no blocks, so the result is the SHA-256 of empty input.
      for (std::size_t at = 0; at < data.size(); at += kBlockSHA256BlockSize) {
        VOG_TRY(block,
                Digest::digest(Digest::Algorithm::SHA256,
                               data.subspan(at, std::min(kBlockSHA256BlockSize, data.size() - at)), errorDomain()));
        blockDigests.insert(blockDigests.end(), block.begin(), block.end());
      }
      return Digest::digest(Digest::Algorithm::SHA256, blockDigests, errorDomain());
    }
    case Kind::QuickXor: return quickXor(data);
  }
  return fail(errorDomain(), ErrorCode::General, "unknown digest kind");
}

Result<void> ContentDigest::check(std::span<const std::uint8_t> data, std::string_view what) const {
  VOG_TRY(actual, digestOf(kind_, data));
  // Compares decoded bytes, so it makes no difference whether the service wrote hexadecimal or
  // Base64.
  if (actual == value_) return {};
  Error mismatch =
      Error(errorDomain(), ErrorCode::DigestMismatch,
            fmt::format("{} arrived damaged: the {} of the {} bytes that arrived is {}, the service sent {}", what,
                        nameOf(kind_), data.size(), StringExtra::hexStringWithData(actual),
                        StringExtra::hexStringWithData(value_)))
          .withUserInfo(kNameKey, name_)
          .withUserInfo(kKindKey, std::string(nameOf(kind_)))
          .withUserInfo(kSentKey, sent_);
  // At the limit, 4096 bytes become 8192 digits in the error. For longer data the entry is left
  // out altogether, which arrivedBytes tells apart from the empty text of an empty read.
  if (data.size() <= kMaximumKeptLength)
    mismatch = mismatch.withUserInfo(kArrivedKey, StringExtra::hexStringWithData(data));
  return fail(std::move(mismatch));
}

std::optional<Bytes> ContentDigest::arrivedBytes(const Error& mismatch) {
  if (mismatch.domain() != errorDomain() || mismatch.code() != ErrorCode::DigestMismatch) return std::nullopt;
  const std::optional<std::string> hex = mismatch.userInfoString(kArrivedKey);
  if (!hex) return std::nullopt;
  // An empty read is kept as "", which is no hex text of anything.
  if (hex->empty()) return Bytes();
  auto bytes = StringExtra::hexStringToData(*hex);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> ContentDigest::sentDigest(const Error& mismatch) {
  if (mismatch.domain() != errorDomain() || mismatch.code() != ErrorCode::DigestMismatch) return std::nullopt;
  return mismatch.userInfoString(kSentKey);
}

std::string ContentDigest::notItsDigestText(const Error& mismatch, std::string_view what) {
  // Unlike sentDigest, this does not test the error's domain or code: missing entries fall back to
  // general words, so a sentence comes out for whatever error is passed.
  const std::string name = mismatch.userInfoString(kNameKey).value_or("digest");
  return fmt::format(
      "the {} the {} ({}) with {} is not its {}", name, name == kETagName ? "server sent" : "service listed",
      mismatch.userInfoString(kSentKey).value_or(""), what, mismatch.userInfoString(kKindKey).value_or("digest"));
}

std::string ContentDigest::notOfTheBytesText(const Error& mismatch, std::string_view what) {
  const std::string name = mismatch.userInfoString(kNameKey).value_or("digest");
  const std::string kind = mismatch.userInfoString(kKindKey).value_or("digest");
  const std::string sent = mismatch.userInfoString(kSentKey).value_or("");
  // Servers that encrypt or compress objects at rest, and gateways, send
  // an ETag of the stored form or of nothing at all. The other services
  // compute the digests they list themselves, of what they store.
  if (name == kETagName) {
    return fmt::format(
        "the ETag the server sent ({}) is not the MD5 of {} that arrived: either it was damaged on the way, or this "
        "server's ETags are not MD5s (encryption at rest, a gateway)",
        sent, what);
  }
  return fmt::format(
      "the {} the service listed ({}) is not the {} of {} that arrived: either the bytes were damaged on the way, or "
      "something between changed them",
      name, sent, kind, what);
}

}  // namespace vog
