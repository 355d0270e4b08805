/*
 * Serves small reads from a 4096-byte buffer and passes larger ones straight to the underlying
 * stream once that buffer is drained. Since read may deliver fewer bytes than asked, readExactly
 * loops over it until the count is met, and the line readers build on that one byte at a time. The
 * unread part of the buffer runs from pos_ to len_, and every path that consumes bytes moves pos_
 * or leaves the buffer empty.
 */
#include "groundwork/io/BufferedInputStream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "groundwork/io/InputStreams.h"
#include "groundwork/io/UTF8Text.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

// owned_ is declared before is_, so it already holds the stream when is_ takes its pointer.
BufferedInputStream::BufferedInputStream(std::unique_ptr<InputStream> underlying)
    : owned_(std::move(underlying)), is_(owned_.get()) {}

BufferedInputStream::BufferedInputStream(InputStream& underlying) : is_(&underlying) {}

std::string BufferedInputStream::description() const {
  return fmt::format("<BufferedInputStream {}>", is_->description());
}

// One call never joins buffered bytes with fresh ones: with 10 bytes left, a request for 100
// returns 10. For a non-zero len, 0 means end of stream.
Result<std::int64_t> BufferedInputStream::read(std::uint8_t* buf, std::uint64_t len) {
  if (len == 0) return 0;
  std::int64_t delivered;
  if (pos_ < len_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, len_ - pos_));
    std::memcpy(buf, buf_.data() + pos_, n);
    pos_ += n;
    delivered = static_cast<std::int64_t>(n);
  } else if (len <= kBufferSize) {
    VOG_TRY(got, is_->read(buf_.data(), kBufferSize));
    if (got == 0) return 0;
    len_ = static_cast<std::size_t>(got);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, len_));
    std::memcpy(buf, buf_.data(), n);
    pos_ = n;
    delivered = static_cast<std::int64_t>(n);
  } else {
    // Large requests bypass the buffer so that big blobs are copied once.
    VOG_TRY(got, is_->read(buf, len));
    delivered = got;
  }
  // Counts what callers were given, not what was fetched ahead into the buffer.
  totalBytesReceived_ += static_cast<std::uint64_t>(delivered);
  return delivered;
}

Result<Bytes> BufferedInputStream::slurp() { return InputStreams::slurp(*this); }

Result<std::uint8_t> BufferedInputStream::readByte() {
  std::uint8_t b;
  VOG_TRY(n, read(&b, 1));
  if (n == 0) return fail(errorDomain(), ErrorCode::EndOfStream, fmt::format("{} EOF", description()));
  return b;
}

Result<void> BufferedInputStream::readExactly(std::uint64_t len, std::uint8_t* into) {
  if (len > kMaxReadLength) {
    return fail("InputStreamErrorDomain", ErrorCode::General, fmt::format("absurd length {} requested", len));
  }
  std::uint64_t received = 0;
  while (received < len) {
    VOG_TRY(n, read(into + received, len - received));
    // The bytes received so far are already consumed, so a retry would not see them again.
    if (n == 0) {
      return fail(errorDomain(), ErrorCode::EndOfStream,
                  fmt::format("{} EOF after {} of {} bytes received", description(), received, len));
    }
    received += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<Bytes> BufferedInputStream::readExactly(std::uint64_t len) {
  // Checked here as well as in the other overload, so that an absurd length fails before anything
  // is allocated.
  if (len > kMaxReadLength) {
    return fail("InputStreamErrorDomain", ErrorCode::General, fmt::format("absurd length {} requested", len));
  }
  Bytes out(static_cast<std::size_t>(len));
  VOG_TRYV(readExactly(len, out.data()));
  return out;
}

// The CR LF counts towards maxLength: "ab\r\n" needs at least 4. A lone CR or LF is kept as part
// of the line.
Result<std::optional<std::string>> BufferedInputStream::readLineWithCRLFWithMaxLength(std::uint64_t maxLength) {
  std::string line;
  line.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, 1024)));
  while (line.size() < maxLength) {
    std::uint8_t b;
    VOG_TRYV(readExactly(1, &b));
    line.push_back(static_cast<char>(b));
    const std::size_t n = line.size();
    if (n >= 2 && line[n - 1] == '\n' && line[n - 2] == '\r') {
      if (!UTF8Text::isValid(line)) return std::optional<std::string>();
      LogTrace("got line <{}>", line);
      return std::optional<std::string>(std::move(line));
    }
  }
  return fail("InputStreamErrorDomain", ErrorCode::General,
              fmt::format("exceeded maxLength {} before finding CRLF", maxLength));
}

// Only LF ends the line, so "ab\r\n" yields "ab\r". Reaching the end of the stream before an LF is
// an error, even after some bytes.
Result<std::optional<std::string>> BufferedInputStream::readLine() {
  std::string line;
  for (;;) {
    VOG_TRY(b, readByte());
    if (b == '\n') break;
    line.push_back(static_cast<char>(b));
  }
  if (!UTF8Text::isValid(line)) return std::optional<std::string>();
  LogTrace("got line <{}> followed by \\n", line);
  return std::optional<std::string>(std::move(line));
}

}  // namespace vog
