// Text fields of binary records: a present byte, then (if present) a UInt64
// byte length and the UTF-8 bytes. A nil string is the single byte 0.
// Stateless; callable from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class StringIO {
 public:
  // Lengths above this are refused on reading (code -28).
  static constexpr std::uint64_t kMaxLength = 0x80000000ULL;

  // std::nullopt writes a nil string. A text holding U+0000 is written only
  // up to it, as the stored format has always done.
  static void write(std::optional<std::string_view> str, Bytes& to);
  [[nodiscard]] static Result<void> write(std::optional<std::string_view> str, BufferedOutputStream& to);

  // nullopt for a nil string, and also for bytes that are not valid UTF-8
  // (the read still succeeds then).
  [[nodiscard]] static Result<std::optional<std::string>> read(BufferedInputStream& from);
  [[nodiscard]] static Result<std::optional<std::string>> newString(BufferedInputStream& from) { return read(from); }
  // The same encoding read as bytes, without the UTF-8 check: for file names,
  // which on Linux are bytes and must come back unchanged.
  [[nodiscard]] static Result<std::optional<std::string>> readBytes(BufferedInputStream& from);

  // Reads exactly len bytes, growing the buffer as bytes arrive so that a
  // corrupt length cannot make us allocate gigabytes up front.
  [[nodiscard]] static Result<void> readBytesInto(BufferedInputStream& from, std::uint64_t len, std::string& out);
};

}  // namespace vog
