// Small text helpers the whole system uses as if the standard library had
// them: hexadecimal text, random identifiers, percent escaping for URLs and
// path tidying. All functions are stateless and may run on any thread.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class StringExtra {
 public:
  static constexpr std::string_view errorDomain() { return "NSStringExtraErrorDomain"; }

  // Lower-case hexadecimal text, two digits per byte; empty input gives "".
  static std::string hexStringWithData(std::span<const std::uint8_t> data);
  static std::string hexStringWithBytes(const void* bytes, std::uint32_t length);
  // Pairs of hexadecimal digits (either case) to bytes; an odd last digit is
  // ignored; a pair with a non-hex character fails with -1 "invalid hex string {}".
  [[nodiscard]] static Result<Bytes> hexStringToData(std::string_view text);
  // The value of one hexadecimal digit (either case); -1 for anything else.
  static constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The six white-space characters of the C locale: blank, \t, \n, \v, \f, \r.
  static constexpr bool isASCIISpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  // Exactly 2 * out.size() hexadecimal digits (either case) into out, without
  // allocating; false (out unspecified) for any other text.
  static bool hexToBytes(std::string_view text, std::span<std::uint8_t> out);

  // ASCII letters A-Z lowered; every other byte (UTF-8 included) unchanged.
  static std::string lowerCased(std::string_view text);
  // Equal but for the case of ASCII letters.
  static bool equalsIgnoringCase(std::string_view a, std::string_view b);
  // Without leading and trailing spaces, tabs, CRs and LFs.
  static std::string_view trimmed(std::string_view text);

  // A new random (version 4) UUID in upper-case 8-4-4-4-12 form.
  static std::string stringWithRandomUUID();
  // count characters drawn uniformly from [a-zA-Z0-9] with the kernel's
  // cryptographic random source.
  static std::string stringWithRandomCharacters(std::size_t count);
  // The path itself if nothing exists there, else "base_2.ext", "base_3.ext", ...
  static std::string stringWithUniquePath(std::string_view path);

  // Shorter text first (length in UTF-16 units, as the texts' users count
  // them); equal lengths order bytewise.
  static std::strong_ordering compareByLength(std::string_view a, std::string_view b);

  // Percent-escapes (upper-case hex, over UTF-8 bytes) everything but the
  // unreserved URL characters A-Z a-z 0-9 - . _ ~
  static std::string stringByEscapingURLCharacters(std::string_view text);

  // Without one final "/"; "/" itself and texts not ending in "/" unchanged.
  static std::string stringByDeletingTrailingSlash(std::string_view text);
  // With "/" appended; "/" itself unchanged.
  static std::string slashed(std::string_view text);

  // "YES" or "NO": how object descriptions show a flag.
  static constexpr std::string_view yesOrNo(bool flag) { return flag ? "YES" : "NO"; }

  // Equal when both are missing, unequal when exactly one is.
  static bool stringIsEqualToString(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
  }
};

}  // namespace vog
