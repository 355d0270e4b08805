/*
 * Strips the chunk framing from a buffered stream, so callers see plain body bytes. When the
 * current chunk is used up, read takes the next size line, then passes on data up to the chunk's
 * end and consumes the CRLF behind it. chunkLength_ and chunkReceived_ carry the position between
 * calls.
 */
#include "groundwork/io/ChunkedInputStream.h"

#include <algorithm>

#include <fmt/format.h>

#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

std::string ChunkedInputStream::description() const {
  return fmt::format("<ChunkedInputStream {}>", is_->description());
}

Result<std::int64_t> ChunkedInputStream::read(std::uint8_t* buf, std::uint64_t len) {
  if (ended_) return 0;
  // Both counters start at 0, so the first call also reads a size line.
  if (chunkReceived_ >= chunkLength_) {
    chunkReceived_ = 0;
    VOG_TRY(line, is_->readLineWithCRLFWithMaxLength(kMaxLineLength));
    const std::string text = line.value_or("");
    // Hexadecimal digits at the start; a chunk extension after them is ignored.
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; digits < text.size(); ++digits) {
      const int h = StringExtra::hexValue(text[digits]);
      if (h < 0) break;
      value = (value << 4) | static_cast<std::uint64_t>(h);
      // Stopping above 32 bits keeps the shift from overflowing on a long run of digits. "1a;x"
      // stops at ';' with 26.
      if (value > 0xFFFFFFFFULL) break;
    }
    if (digits == 0 || value > 0xFFFFFFFFULL) {
      return fail(errorDomain(), ErrorCode::General, fmt::format("invalid chunk length: {}", text));
    }
    chunkLength_ = value;
    LogTrace("chunk length = {}", chunkLength_);
    if (chunkLength_ == 0) {
      ended_ = true;
      return 0;
    }
  }
  // Must precede the read below, where 0 bytes means the body was cut off.
  if (len == 0) return 0;
  VOG_TRY(n, is_->read(buf, std::min(len, chunkLength_ - chunkReceived_)));
  if (n == 0) {
    return fail(errorDomain(), ErrorCode::EndOfStream,
                fmt::format("chunked body ended after {} of {} bytes of a chunk", chunkReceived_, chunkLength_));
  }
  chunkReceived_ += static_cast<std::uint64_t>(n);
  if (chunkReceived_ >= chunkLength_) {
    VOG_TRY(line, is_->readLineWithCRLFWithMaxLength(kMaxLineLength));
    if (!line || *line != "\r\n") return fail(errorDomain(), ErrorCode::General, "missing CRLF at end of chunk!");
  }
  return n;
}

}  // namespace vog
