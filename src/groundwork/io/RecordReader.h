// RecordReader reads the fixed fields of a binary record (big-endian
// integers, Bools, optional Strings) from a BufferedInputStream without a
// Result per field: fields come straight out of the stream's buffer, and the
// first failure is kept while every later read gives 0 (or absent) and reads
// nothing. Callers check failed() before they use what they read, and at
// least before any loop bound or allocation that a field decides. The error
// kept is the one the stream or StringIO gives, so a record read this way
// fails exactly as one read field by field. Not thread-safe, like the stream.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/shared/Error.h"

namespace vog {

class RecordReader {
 public:
  explicit RecordReader(BufferedInputStream& is) : is_(is) {}

  BufferedInputStream& stream() { return is_; }
  bool failed() const { return error_.has_value(); }
  // The first failure; only after failed().
  const Error& error() const { return *error_; }
  // Keeps e unless a failure is kept already.
  void setError(Error e) {
    if (!error_) error_ = std::move(e);
  }

  std::uint8_t byte() {
    std::uint8_t b = 0;
    take(&b, 1);
    return b;
  }
  bool boolean() { return byte() != 0; }
  std::uint32_t u32() {
    std::uint8_t b[4] = {};
    take(b, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64() {
    std::uint8_t b[8] = {};
    take(b, 8);
    std::uint64_t v = 0;
    for (std::uint8_t x : b) v = v << 8 | x;
    return v;
  }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }

  // A String field as StringIO::read gives it (absent also for bytes that
  // are not UTF-8), and as StringIO::readBytes gives it (the bytes as they are).
  std::optional<std::string> string() { return readString(true); }
  std::optional<std::string> bytesString() { return readString(false); }

  // Exactly n bytes into `into`; false (and zeros) after a failure.
  bool take(std::uint8_t* into, std::size_t n) {
    if (error_) return false;
    const auto buffered = is_.buffered();
    if (buffered.size() >= n) {
      std::memcpy(into, buffered.data(), n);
      is_.skipBuffered(n);
      return true;
    }
    return takeSlow(into, n);
  }

 private:
  bool takeSlow(std::uint8_t* into, std::size_t n);
  std::optional<std::string> readString(bool utf8Only);

  BufferedInputStream& is_;
  std::optional<Error> error_;
};

}  // namespace vog
