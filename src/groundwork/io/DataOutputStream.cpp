/*
 * Appends to the buffer behind data_ and counts the bytes added through this stream.
 */
#include "groundwork/io/DataOutputStream.h"

namespace vog {

Result<std::int64_t> DataOutputStream::write(const std::uint8_t* buf, std::uint64_t len) {
  data_->insert(data_->end(), buf, buf + len);
  bytesWritten_ += len;
  return static_cast<std::int64_t>(len);
}

}  // namespace vog
