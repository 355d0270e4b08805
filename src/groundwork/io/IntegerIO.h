// Big-endian 32- and 64-bit integers, the base of every binary record. The
// signed forms are the unsigned forms applied to the same bits. Stateless;
// callable from any thread (a stream itself is not thread-safe).
#pragma once
#include <cstdint>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class IntegerIO {
 public:
  static void writeInt32(std::int32_t value, Bytes& to) { writeUInt32(static_cast<std::uint32_t>(value), to); }
  static void writeUInt32(std::uint32_t value, Bytes& to);
  static void writeInt64(std::int64_t value, Bytes& to) { writeUInt64(static_cast<std::uint64_t>(value), to); }
  static void writeUInt64(std::uint64_t value, Bytes& to);

  [[nodiscard]] static Result<void> writeInt32(std::int32_t value, BufferedOutputStream& to) {
    return writeUInt32(static_cast<std::uint32_t>(value), to);
  }
  [[nodiscard]] static Result<void> writeUInt32(std::uint32_t value, BufferedOutputStream& to);
  [[nodiscard]] static Result<void> writeInt64(std::int64_t value, BufferedOutputStream& to) {
    return writeUInt64(static_cast<std::uint64_t>(value), to);
  }
  [[nodiscard]] static Result<void> writeUInt64(std::uint64_t value, BufferedOutputStream& to);

  [[nodiscard]] static Result<std::int32_t> readInt32(BufferedInputStream& from);
  [[nodiscard]] static Result<std::uint32_t> readUInt32(BufferedInputStream& from);
  [[nodiscard]] static Result<std::int64_t> readInt64(BufferedInputStream& from);
  [[nodiscard]] static Result<std::uint64_t> readUInt64(BufferedInputStream& from);

  // The raw big-endian forms, for callers that frame bytes themselves.
  static void putUInt32(std::uint32_t value, std::uint8_t* out) {
    for (int i = 3; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
  }
  static void putUInt64(std::uint64_t value, std::uint8_t* out) {
    for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
  }
  static std::uint32_t getUInt32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
  }
  static std::uint64_t getUInt64(const std::uint8_t* in) {
    return (std::uint64_t{getUInt32(in)} << 32) | getUInt32(in + 4);
  }
};

}  // namespace vog
