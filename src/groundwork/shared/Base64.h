// Base64 text of bytes with the standard alphabet of RFC 4648 ("+" and "/",
// "=" padding, no line breaks), and the lenient decoder the system has always
// used for texts it reads back. Stateless; safe on any thread.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"

namespace vog {

class Base64 {
 public:
  // 4 * ceil(n / 3) characters; empty input gives "".
  static std::string encodeBase64(std::span<const std::uint8_t> data);
  static std::string encodeBase64(std::string_view data) {
    return encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  // Groups of four characters give three bytes. A missing or non-alphabet
  // character (padding included) in the second or third place ends the result
  // with the group's first byte, in the fourth place with its first two bytes;
  // one in the first place counts as 0. Carriage returns and line feeds
  // between groups are skipped.
  static Bytes decodeBase64(std::string_view text);
};

}  // namespace vog
