/*
 * Converts bytes to hexadecimal text and back, compares and trims text by ASCII rules, escapes URL
 * text, and makes random identifiers and unused path names. Both random functions draw on one loop
 * over the kernel's random source. The two hexadecimal decoders share hexValue but treat an odd
 * length differently. Only the search for an unused path looks at the file system.
 */
#include "groundwork/shared/StringExtra.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace vog {

namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Fills the buffer from the kernel's random source. getrandom() only fails for
// programming errors once the pool is initialised, so a failure is fatal.
void randomBytes(std::uint8_t* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    // One call may deliver fewer bytes than asked, so each round continues at done; an
    // interrupting signal just repeats the call.
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

bool isUnreservedURLCharacter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A "word" character of the extension: ASCII letters, digits, underscore, and
// any byte of a multi-byte UTF-8 sequence (non-ASCII letters).
bool isWordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
// Any lstat failure, not just a missing entry, counts as absent.
bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Counts lead bytes without checking that the UTF-8 is valid: "é" (2 bytes) gives 1, an emoji of 4
// bytes gives 2.
std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += (c >= 0xF0) ? 2 : 1;          // 4-byte sequences are surrogate pairs
  }
  return n;
}

}  // namespace

std::string StringExtra::hexStringWithData(std::span<const std::uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kLowerHexDigits[data[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[data[i] & 0x0F];
  }
  return out;
}

std::string StringExtra::hexStringWithBytes(const void* bytes, std::uint32_t length) {
  // Returns before the pointer is touched, so bytes may be null when length is 0.
  if (length == 0) return {};
  return hexStringWithData({static_cast<const std::uint8_t*>(bytes), length});
}

std::string StringExtra::lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool StringExtra::equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different size can never be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view StringExtra::trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A non-space character exists here, so the backward search must succeed: " a b " has first 1
  // and last 3, giving 3 characters. The result points into text, which must outlive it.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool StringExtra::hexToBytes(std::string_view text, std::span<std::uint8_t> out) {
  // This check also keeps every index below in range.
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

Result<Bytes> StringExtra::hexStringToData(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // The bound i + 1 leaves out an unpaired last digit: "abc" gives the single byte 0xAB.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(errorDomain(), -1, fmt::format("invalid hex string {}", text));
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string StringExtra::stringWithRandomUUID() {
  std::array<std::uint8_t, 16> b;
  randomBytes(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which puts them after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kUpper[b[i] >> 4]);
    out.push_back(kUpper[b[i] & 0x0F]);
  }
  return out;
}

std::string StringExtra::stringWithRandomCharacters(std::size_t count) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(count);
  std::array<std::uint8_t, 64> pool;
  // Starting as used up makes the first round fill the pool before any byte is read.
  std::size_t used = pool.size();
  while (out.size() < count) {
    if (used == pool.size()) {
      randomBytes(pool.data(), pool.size());
      used = 0;
    }
    std::uint8_t v = pool[used++];
    // 248 = 4 * 62: rejecting the top 8 values keeps every character equally likely.
    if (v < 248) out.push_back(kAlphabet[v % 62]);
  }
  return out;
}

std::string StringExtra::stringWithUniquePath(std::string_view path) {
  std::string_view base = path;
  std::string_view extension;
  std::size_t dot = path.rfind('.');
  // A dot that is first or last in the text starts no extension. With "a.tar.gz" only ".gz" is
  // split off, so the next candidate is "a.tar_2.gz".
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < path.size()) {
    bool allWord = true;
    // "/" is not a word byte, so a dot in a folder name does not count: "/a.b/c" becomes
    // "/a.b/c_2".
    for (std::size_t i = dot + 1; i < path.size(); ++i) allWord = allWord && isWordByte(path[i]);
    if (allWord) {
      base = path.substr(0, dot);
      extension = path.substr(dot);
    }
  }
  std::string candidate(path);
  // Nothing is created here, so the name is known to be free only at the moment of the check.
  for (unsigned long counter = 2; pathExists(candidate); ++counter) {
    candidate = fmt::format("{}_{}{}", base, counter, extension);
  }
  return candidate;
}

std::strong_ordering StringExtra::compareByLength(std::string_view a, std::string_view b) {
  std::size_t la = utf16Length(a);
  std::size_t lb = utf16Length(b);
  if (la != lb) return la <=> lb;
  // Only the sign of compare has a meaning; comparing it with 0 turns it into an ordering.
  int c = a.compare(b);
  return c <=> 0;
}

std::string StringExtra::stringByEscapingURLCharacters(std::string_view text) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type matters: a negative char would make c >> 4 a negative index. "é" comes out
  // as "%C3%A9".
  for (unsigned char c : text) {
    if (isUnreservedURLCharacter(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpper[c >> 4]);
      out.push_back(kUpper[c & 0x0F]);
    }
  }
  return out;
}

std::string StringExtra::stringByDeletingTrailingSlash(std::string_view text) {
  // Removes just one slash: "a//" becomes "a/".
  if (text != "/" && text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::string StringExtra::slashed(std::string_view text) {
  if (text == "/") return std::string(text);
  std::string out(text);
  out.push_back('/');
  return out;
}

}  // namespace vog
