// A write buffer (4096 bytes unless changed) over another OutputStream: what
// every binary record writer writes to. Writes larger than the buffer go
// straight through. The owner must call flush() before letting go: bytes
// still buffered at destruction are dropped with a warning. Not thread-safe.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "groundwork/io/OutputStream.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class BufferedOutputStream : public OutputStream {
 public:
  static constexpr std::string_view errorDomain() { return "BufferedOutputStreamErrorDomain"; }
  static constexpr std::size_t kDefaultBufferSize = 4096;

  // Owns the underlying stream.
  explicit BufferedOutputStream(std::unique_ptr<OutputStream> underlying);
  // Borrows the underlying stream; the caller keeps it alive.
  explicit BufferedOutputStream(OutputStream& underlying);
  // Appends to the caller's buffer (which must outlive this stream).
  explicit BufferedOutputStream(Bytes& mutableData);
  // Writes to a descriptor that stays the caller's.
  explicit BufferedOutputStream(int fd);
  // Writes to a file, opened on the first flush (see FileOutputStream).
  BufferedOutputStream(const std::string& path, bool append);
  BufferedOutputStream(const std::string& path, uid_t targetUID, gid_t targetGID, bool append);
  ~BufferedOutputStream() override;
  BufferedOutputStream(const BufferedOutputStream&) = delete;
  BufferedOutputStream& operator=(const BufferedOutputStream&) = delete;

  // Returns len or fails; never takes fewer bytes.
  [[nodiscard]] Result<std::int64_t> write(const std::uint8_t* buf, std::uint64_t len) override;
  [[nodiscard]] Result<void> writeFully(const std::uint8_t* buf, std::uint64_t len);
  [[nodiscard]] Result<void> writeFully(const Bytes& bytes) { return writeFully(bytes.data(), bytes.size()); }
  // Writes the buffered bytes out; does not flush or close the underlying stream.
  [[nodiscard]] Result<void> flush();
  [[nodiscard]] Result<void> setBufferSize(std::size_t size);
  // Bytes taken by write(), counted before they are flushed.
  std::uint64_t bytesWritten() const override { return totalBytesWritten_; }
  std::string description() const override;

 private:
  std::unique_ptr<OutputStream> owned_;
  OutputStream* os_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t bufSize_ = kDefaultBufferSize;
  std::size_t pos_ = 0;
  std::uint64_t totalBytesWritten_ = 0;
  bool errorOccurred_ = false;
};

}  // namespace vog
