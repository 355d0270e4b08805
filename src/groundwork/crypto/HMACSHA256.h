// HMAC-SHA-256 (RFC 2104) of a message under a key, as 32 raw bytes. Stateless;
// safe on any thread. A failure is an error, never an all-zero digest.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class HMACSHA256 {
 public:
  static constexpr std::string_view errorDomain() { return "HMACSHA256ErrorDomain"; }
  [[nodiscard]] static Result<Bytes> digestForKey(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> data);
};

}  // namespace vog
