// A 4096-byte read buffer over another InputStream: what every binary record
// reader reads from. readExactly either delivers every requested byte or
// fails (end of stream is code -4 in "BufferedInputStreamErrorDomain"). Not
// thread-safe; once a caller reads through this stream it must not read the
// underlying stream directly.
#pragma once
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/io/InputStream.h"

namespace vog {

class BufferedInputStream : public InputStream {
 public:
  static constexpr std::string_view errorDomain() { return "BufferedInputStreamErrorDomain"; }
  static constexpr std::size_t kBufferSize = 4096;
  // Larger single requests are refused by readExactly.
  static constexpr std::uint64_t kMaxReadLength = 0x80000000ULL;

  // Owns the underlying stream.
  explicit BufferedInputStream(std::unique_ptr<InputStream> underlying);
  // Borrows the underlying stream; the caller keeps it alive.
  explicit BufferedInputStream(InputStream& underlying);
  BufferedInputStream(const BufferedInputStream&) = delete;
  BufferedInputStream& operator=(const BufferedInputStream&) = delete;

  [[nodiscard]] Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override;
  [[nodiscard]] Result<Bytes> slurp() override;
  std::string description() const override;

  // The next byte; end of stream is code -4 "<desc> EOF".
  [[nodiscard]] Result<std::uint8_t> readByte();
  // Exactly len bytes into `into`, or an error.
  [[nodiscard]] Result<void> readExactly(std::uint64_t len, std::uint8_t* into);
  [[nodiscard]] Result<Bytes> readExactly(std::uint64_t len);
  // The next line including its CR LF; nullopt (no error) when it is not
  // valid UTF-8; fails when maxLength bytes hold no CR LF.
  [[nodiscard]] Result<std::optional<std::string>> readLineWithCRLFWithMaxLength(std::uint64_t maxLength);
  // The bytes up to the next LF, without it; nullopt when not valid UTF-8.
  [[nodiscard]] Result<std::optional<std::string>> readLine();

  std::uint64_t bytesReceived() const { return totalBytesReceived_; }

  // The bytes already in the buffer, for readers that parse fields in place
  // (RecordReader); skipBuffered(n) consumes n of them.
  std::span<const std::uint8_t> buffered() const { return {buf_.data() + pos_, len_ - pos_}; }
  void skipBuffered(std::size_t n) {
    pos_ += n;
    totalBytesReceived_ += n;
  }

 private:
  std::unique_ptr<InputStream> owned_;
  InputStream* is_;
  std::array<std::uint8_t, kBufferSize> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t totalBytesReceived_ = 0;
};

}  // namespace vog
