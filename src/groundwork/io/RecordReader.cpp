#include "groundwork/io/RecordReader.h"

#include "groundwork/io/StringIO.h"

namespace vog {

bool RecordReader::takeSlow(std::uint8_t* into, std::size_t n) {
  if (auto r = is_.readExactly(n, into); !r) {
    std::memset(into, 0, n);
    setError(r.error());
    return false;
  }
  return true;
}

std::optional<std::string> RecordReader::readString(bool utf8Only) {
  if (error_) return std::nullopt;
  // An absent String is one zero byte: the common case of optional fields.
  const auto buffered = is_.buffered();
  if (!buffered.empty() && buffered[0] == 0) {
    is_.skipBuffered(1);
    return std::nullopt;
  }
  auto s = utf8Only ? StringIO::read(is_) : StringIO::readBytes(is_);
  if (!s) {
    setError(s.error());
    return std::nullopt;
  }
  return std::move(*s);
}

}  // namespace vog
