/*
 * Encodes an optional text as a tag byte, a length and its bytes, and decodes it in stages. Both
 * writers cut the text at the same point before measuring it, so length and bytes agree. Reading
 * runs from read through readBytes to readBytesInto, and a failure at any stage is handed up with
 * the stream left where it stopped.
 */
#include "groundwork/io/StringIO.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/UTF8Text.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
std::string_view upToFirstZero(std::string_view s) {
  const auto z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}
}  // namespace

void StringIO::write(std::optional<std::string_view> str, Bytes& to) {
  if (!str) {
    to.push_back(0);
    return;
  }
  const std::string_view s = upToFirstZero(*str);
  // Nine is the tag byte plus eight length bytes: "abc" takes 12 bytes, an empty text 9, which
  // keeps it distinct from nil.
  to.reserve(to.size() + 9 + s.size());
  to.push_back(1);
  IntegerIO::writeUInt64(s.size(), to);
  to.insert(to.end(), s.begin(), s.end());
}

Result<void> StringIO::write(std::optional<std::string_view> str, BufferedOutputStream& to) {
  if (!str) {
    const std::uint8_t zero = 0;
    return to.writeFully(&zero, 1);
  }
  const std::string_view s = upToFirstZero(*str);
  std::uint8_t head[9];
  head[0] = 1;
  IntegerIO::putUInt64(s.size(), head + 1);
  VOG_TRYV(to.writeFully(head, sizeof head));
  return to.writeFully(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Result<void> StringIO::readBytesInto(BufferedInputStream& from, std::uint64_t len, std::string& out) {
  constexpr std::uint64_t kStep = 1 << 20;
  out.clear();
  // Checked before the buffer is sized; this method is public, so it cannot count on the limit in
  // readBytes.
  if (len > BufferedInputStream::kMaxReadLength) {
    return fail("InputStreamErrorDomain", ErrorCode::General, fmt::format("absurd length {} requested", len));
  }
  out.resize(static_cast<std::size_t>(std::min(kStep, len)));
  std::uint64_t done = 0;
  while (done < len) {
    // Doubles once the buffer is full: for 3 MiB it grows from 1 to 2 to 3 MiB, the last step
    // capped by len.
    if (done == out.size()) out.resize(static_cast<std::size_t>(std::min(len, done * 2)));
    VOG_TRY(n, from.read(reinterpret_cast<std::uint8_t*>(out.data()) + done, out.size() - done));
    if (n == 0) {
      return fail(BufferedInputStream::errorDomain(), ErrorCode::EndOfStream,
                  fmt::format("{} EOF after {} of {} bytes received", from.description(), done, len));
    }
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::optional<std::string>> StringIO::read(BufferedInputStream& from) {
  auto s = readBytes(from);
  if (!s) return s;
  // The field's bytes are consumed by now, so the caller can go on to the next field.
  if (*s && !UTF8Text::isValid(**s)) return std::optional<std::string>();
  return s;
}

Result<std::optional<std::string>> StringIO::readBytes(BufferedInputStream& from) {
  VOG_TRY(present, BooleanIO::read(from));
  if (!present) return std::optional<std::string>();
  VOG_TRY(len, IntegerIO::readUInt64(from));
  if (len > kMaxLength) {
    return fail("InputStreamErrorDomain", ErrorCode::AbsurdLength,
                fmt::format("absurd string length {} in [StringIO newString:] from {}", len, from.description()));
  }
  std::string s;
  VOG_TRYV(readBytesInto(from, len, s));
  return std::optional<std::string>(std::move(s));
}

}  // namespace vog
