/*
 * Limits an underlying stream to its first length_ bytes, keeping count in totalReceived_ and
 * reporting the end once they are used up.
 */
#include "groundwork/io/FixedLengthInputStream.h"

#include <algorithm>

#include <fmt/format.h>

#include "groundwork/shared/Try.h"

namespace vog {

Result<std::int64_t> FixedLengthInputStream::read(std::uint8_t* buf, std::uint64_t len) {
  // With length 10 and 8 received, a request for 5 becomes 2.
  const std::uint64_t n = std::min(len, length_ - totalReceived_);
  if (n == 0) return 0;
  VOG_TRY(got, is_->read(buf, n));
  totalReceived_ += static_cast<std::uint64_t>(got);
  return got;
}

std::string FixedLengthInputStream::description() const {
  return fmt::format("<FixedLengthInputStream: length={} underlying={}>", length_, is_->description());
}

}  // namespace vog
