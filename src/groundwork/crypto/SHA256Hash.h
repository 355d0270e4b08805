// SHA-256 of bytes as 32 raw bytes, the form request signing and payload
// hashes need. Stateless; safe on any thread. A failing digest is an error,
// never an all-zero digest.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class SHA256Hash {
 public:
  static constexpr std::string_view errorDomain() { return "SHA256HashErrorDomain"; }
  [[nodiscard]] static Result<Bytes> hashData(std::span<const std::uint8_t> data);
  [[nodiscard]] static Result<Bytes> hashBytes(const void* bytes, std::size_t length);
};

}  // namespace vog
