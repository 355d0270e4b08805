/*
 * Gathers small writes in a buffer and sends them to the underlying stream when the next write
 * would not fit or when flush is called. All constructors end up with one OutputStream pointer,
 * owned or borrowed, so the rest of the code treats files, descriptors and memory alike. pos_
 * counts the bytes waiting in the buffer, and errorOccurred_ stays set after the first failed
 * write to the underlying stream.
 */
#include "groundwork/io/BufferedOutputStream.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "groundwork/io/DataOutputStream.h"
#include "groundwork/io/FDOutputStream.h"
#include "groundwork/io/FileOutputStream.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

BufferedOutputStream::BufferedOutputStream(std::unique_ptr<OutputStream> underlying)
    : owned_(std::move(underlying)), os_(owned_.get()), buf_(new std::uint8_t[kDefaultBufferSize]) {}

BufferedOutputStream::BufferedOutputStream(OutputStream& underlying)
    : os_(&underlying), buf_(new std::uint8_t[kDefaultBufferSize]) {}

BufferedOutputStream::BufferedOutputStream(Bytes& mutableData)
    : BufferedOutputStream(std::make_unique<DataOutputStream>(mutableData)) {}

BufferedOutputStream::BufferedOutputStream(int fd) : BufferedOutputStream(std::make_unique<FDOutputStream>(fd)) {}

BufferedOutputStream::BufferedOutputStream(const std::string& path, bool append)
    : BufferedOutputStream(std::make_unique<FileOutputStream>(path, append)) {}

BufferedOutputStream::BufferedOutputStream(const std::string& path, uid_t targetUID, gid_t targetGID, bool append)
    : BufferedOutputStream(std::make_unique<FileOutputStream>(path, targetUID, targetGID, append)) {}

BufferedOutputStream::~BufferedOutputStream() {
  // After a failed write the caller has already had an error, so leftover bytes raise no second
  // alarm.
  if (pos_ > 0 && !errorOccurred_) LogWarn("BufferedOutputStream pos > 0 -- flush wasn't called?!");
}

std::string BufferedOutputStream::description() const {
  return fmt::format("<BufferedOutputStream underlying={}>", os_->description());
}

Result<std::int64_t> BufferedOutputStream::write(const std::uint8_t* buf, std::uint64_t len) {
  // With 4000 of 4096 bytes held, 96 more just fit and stay buffered, while 200 force a flush
  // first. A len above bufSize_ always flushes, so the direct write below cannot overtake older
  // bytes.
  if (pos_ + len > bufSize_) {
    VOG_TRYV(flush());
  }
  if (len <= bufSize_) {
    std::memcpy(buf_.get() + pos_, buf, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
  } else {
    std::uint64_t done = 0;
    while (done < len) {
      auto n = os_->write(buf + done, len - done);
      if (!n) {
        errorOccurred_ = true;
        return n;
      }
      // Without this check an underlying stream that takes nothing would keep the loop spinning.
      if (*n == 0) {
        errorOccurred_ = true;
        return fail(errorDomain(), ErrorCode::EndOfStream, "0 bytes written to underlying stream");
      }
      done += static_cast<std::uint64_t>(*n);
    }
  }
  totalBytesWritten_ += len;
  return static_cast<std::int64_t>(len);
}

Result<void> BufferedOutputStream::writeFully(const std::uint8_t* buf, std::uint64_t len) {
  std::uint64_t done = 0;
  while (done < len) {
    VOG_TRY(n, write(buf + done, len - done));
    // write returns the full len or an error, so this guards that contract rather than handling a
    // stream failure.
    if (n <= 0) throw std::logic_error("writeFully must return as all bytes written");
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Loops because the underlying stream may take only part. If it fails after 60 of 100 bytes, the
// other 40 move to the front and pos_ becomes 40, so another flush resumes without sending
// anything twice.
Result<void> BufferedOutputStream::flush() {
  std::size_t done = 0;
  while (done < pos_) {
    auto n = os_->write(buf_.get() + done, pos_ - done);
    if (!n) {
      errorOccurred_ = true;
      // Keep what is still unwritten at the front, so totals stay honest.
      std::memmove(buf_.get(), buf_.get() + done, pos_ - done);
      pos_ -= done;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      errorOccurred_ = true;
      std::memmove(buf_.get(), buf_.get() + done, pos_ - done);
      pos_ -= done;
      return fail(errorDomain(), ErrorCode::EndOfStream,
                  fmt::format("0 bytes written to underlying stream {}", os_->description()));
    }
    done += static_cast<std::size_t>(*n);
  }
  pos_ = 0;
  return {};
}

Result<void> BufferedOutputStream::setBufferSize(std::size_t size) {
  // Replacing the buffer discards its contents, so they must go out first; if that fails, the old
  // buffer and size remain.
  VOG_TRYV(flush());
  // With a size of 1, single bytes are still buffered and anything longer goes straight through.
  if (size == 0) size = 1;
  buf_.reset(new std::uint8_t[size]);
  bufSize_ = size;
  return {};
}

}  // namespace vog
