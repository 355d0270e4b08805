// The MD5 of bytes as Base64 text (24 characters ending in "=="), the form of
// the HTTP "Content-MD5" header. Stateless; safe on any thread.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class MD5Hash {
 public:
  static constexpr std::string_view errorDomain() { return "MD5HashErrorDomain"; }
  [[nodiscard]] static Result<std::string> hashDataBase64Encode(std::span<const std::uint8_t> data);
};

}  // namespace vog
