/*
 * Serves reads from a span over memory. data_ points either into own_ or at the caller's bytes,
 * and pos_ marks how far read and slurp have come; the other code need not know who owns the
 * bytes.
 */
#include "groundwork/io/DataInputStream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vog {

DataInputStream::DataInputStream(Bytes data, std::string description)
    : own_(std::move(data)), data_(own_), description_(std::move(description)) {}

DataInputStream::DataInputStream(Bytes data, std::string description, std::uint64_t offset, std::uint64_t length)
    : own_(std::move(data)), description_(std::move(description)) {
  // The start is clamped first, so the subtraction below cannot wrap. With 10 bytes, offset 8 and
  // length 5 give 2 bytes; offset 20 gives none.
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, own_.size()));
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, own_.size() - start));
  data_ = std::span<const std::uint8_t>(own_).subspan(start, n);
}

DataInputStream::DataInputStream(ViewTag, std::span<const std::uint8_t> view, std::string description)
    : data_(view), description_(std::move(description)) {}

std::unique_ptr<DataInputStream> DataInputStream::overView(std::span<const std::uint8_t> view,
                                                           std::string description) {
  return std::unique_ptr<DataInputStream>(new DataInputStream(ViewTag{}, view, std::move(description)));
}

Result<std::int64_t> DataInputStream::read(std::uint8_t* buf, std::uint64_t len) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, data_.size() - pos_));
  // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<std::int64_t>(n);
}

Result<Bytes> DataInputStream::slurp() {
  // Calling this again at position 0 gives the same bytes again, while after a partial read the
  // second call gives none.
  if (pos_ == 0) return Bytes(data_.begin(), data_.end());
  if (pos_ >= data_.size()) return Bytes();
  Bytes rest(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.end());
  pos_ = data_.size();
  return rest;
}

std::string DataInputStream::description() const {
  return fmt::format("<DataInputStream: {} bytes: {}>", data_.size(), description_);
}

}  // namespace vog
