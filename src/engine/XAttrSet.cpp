/*
 * Moves extended attributes between a file system item, a map in memory and a binary blob. A set
 * is filled either from a path, by listing the names and fetching each value, or from a stream, by
 * checking the header and reading counted pairs. toData writes the layout that the stream loader
 * reads, so the two must change together. applyToFile first loads what the item holds now, removes
 * that, and then writes its own map. The calls that do not follow a final symbolic link are used
 * throughout, so a link's own attributes are meant.
 */
#include "engine/XAttrSet.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "groundwork/io/DataIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// A list or a value can grow between asking its size and reading it; then
// the read fails with ERANGE and is tried again with the new size.
constexpr int kSizeRaceRetries = 8;

// One attribute's value; nullopt (logged) when it cannot be read.
std::optional<Bytes> readValue(const std::string& path, const std::string& name) {
  // Each round asks the size anew. If 10 bytes were announced and the value grew to 20, the read
  // gives ERANGE and the loop goes round; if it shrank to 6, the buffer is cut to 6.
  for (int attempt = 0; attempt < kSizeRaceRetries; ++attempt) {
    ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    // An empty value is still an attribute, so it is returned as empty bytes and not as nullopt. A
    // read with a zero-sized buffer would only ask the size again.
    if (size == 0) return Bytes();
    if (size > 0) {
      Bytes value(static_cast<std::size_t>(size));
      const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<std::size_t>(n));
        return value;
      }
      if (errno == ERANGE) continue;
    }
    // Reached when either the size query or the read fails. errno is saved first because logging
    // may change it.
    const int e = errno;
    LogError("skipping xattrs {} of {}: error {}: {}", name, path, e, std::strerror(e));
    return std::nullopt;
  }
  LogError("skipping xattrs {} of {}: error {}: {}", name, path, ERANGE, std::strerror(ERANGE));
  return std::nullopt;
}

}  // namespace

// createWithPath leaves these names out, and since applyToFile removes only what createWithPath
// found, the item's ACL attributes stay in place.
bool XAttrSet::isACLAttributeName(std::string_view name) {
  return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

Result<XAttrSet> XAttrSet::createWithPath(const std::string& path) {
  XAttrSet set;
  // Set before loading, so that the empty set returned for an unsupporting file system still knows
  // its path.
  set.path_ = path;
  if (auto loaded = set.loadFromPath(path); !loaded) {
    const Error& e = loaded.error();
    // EPERM is what the original platform answers for items without
    // attribute support; Linux says ENOTSUP.
    if (e.domain() == kUnixErrorDomain && (e.code() == EPERM || e.code() == ENOTSUP)) {
      LogDebug("{} doesn't support extended attributes; skipping", path);
      set.attributes_.clear();
      return set;
    }
    return fail(e);
  }
  return set;
}

Result<void> XAttrSet::loadFromPath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    return fail(unixError(e, fmt::format("xattr lstat({})", path), fmt::format("lstat({})", path)));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return {};

  std::string names;
  // Unlike an unreadable value, an unreadable list fails the whole load. n stays -1 when the size
  // query fails, so both calls share the errno handling below; the eighth ERANGE is returned as an
  // error.
  for (int attempt = 0;; ++attempt) {
    const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
    if (size == 0) return {};
    ssize_t n = -1;
    if (size > 0) {
      names.resize(static_cast<std::size_t>(size));
      n = llistxattr(path.c_str(), names.data(), names.size());
    }
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      break;
    }
    const int e = errno;
    if (e == ERANGE && attempt + 1 < kSizeRaceRetries) continue;
    return fail(unixError(e, fmt::format("failed to list extended attributes of {}", path),
                          fmt::format("listxattr({})", path)));
  }

  // The list is names each ended by a NUL. For "user.a\0user.bc\0" (15 bytes) the ends are found
  // at 6 and 14, and pos goes 0, 7, 15, which stops the loop.
  std::size_t pos = 0;
  while (pos < names.size()) {
    std::size_t end = names.find('\0', pos);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || isACLAttributeName(name)) continue;
    if (auto value = readValue(path, name)) attributes_[std::move(name)] = std::move(*value);
  }
  return {};
}

// The path is not written, so a set read back from a blob has an empty path().
Bytes XAttrSet::toData() const {
  Bytes out(kHeader.begin(), kHeader.end());
  IntegerIO::writeUInt64(attributes_.size(), out);
  for (const auto& [name, value] : attributes_) {
    StringIO::write(std::string_view(name), out);
    DataIO::write(value, out);
  }
  return out;
}

std::uint64_t XAttrSet::dataLength() const {
  std::uint64_t total = 0;
  for (const auto& [name, value] : attributes_) total += value.size();
  return total;
}

std::vector<std::string> XAttrSet::names() const {
  std::vector<std::string> out;
  out.reserve(attributes_.size());
  for (const auto& [name, value] : attributes_) out.push_back(name);
  return out;
}

Result<XAttrSet> XAttrSet::createWithBufferedInputStream(BufferedInputStream& is) {
  XAttrSet set;
  VOG_TRYV(set.loadFromInputStream(is));
  return set;
}

Result<void> XAttrSet::loadFromInputStream(BufferedInputStream& is) {
  std::uint8_t header[kHeader.size()];
  VOG_TRYV(is.readExactly(sizeof header, header));
  // Compared before the count is read, so that other data is not taken for a number of attributes.
  if (std::memcmp(header, kHeader.data(), kHeader.size()) != 0) {
    return fail(errorDomain(), kInvalidHeader, "invalid XAttrSet header");
  }
  VOG_TRY(count, IntegerIO::readUInt64(is));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Names are read as bytes: one that is not UTF-8 must come back as it
    // was stored.
    VOG_TRY(present, is.readByte());
    // A zero byte marks a nil string, which cannot serve as a key in the map.
    if (present == 0) return fail(errorDomain(), ErrorCode::General, "nil extended attribute name");
    VOG_TRY(length, IntegerIO::readUInt64(is));
    // The length comes from the stream, so it is checked before any name bytes are read.
    if (length > StringIO::kMaxLength) {
      return fail("InputStreamErrorDomain", ErrorCode::AbsurdLength,
                  fmt::format("absurd string length {}", length));
    }
    std::string name;
    VOG_TRYV(StringIO::readBytesInto(is, length, name));
    VOG_TRY(value, DataIO::read(is));
    // If a name occurs twice, the later value replaces the earlier, and count() is then smaller
    // than the stored count.
    attributes_[std::move(name)] = std::move(value);
  }
  return {};
}

Result<void> XAttrSet::applyToFile(const std::string& path) const {
  // On a file system without attribute support this is an empty set, so nothing is removed;
  // applying an empty set then succeeds, while the first lsetxattr of a non-empty one fails.
  VOG_TRY(current, createWithPath(path));
  for (const auto& [name, value] : current.attributes_) {
    if (lremovexattr(path.c_str(), name.c_str()) != 0) {
      const int e = errno;
      return fail(unixError(e, fmt::format("failed to remove extended attribute {} from {}", name, path),
                            fmt::format("removexattr({}, {})", path, name)));
    }
  }
  for (const auto& [name, value] : attributes_) {
    // Flags 0 creates the attribute or replaces an existing one.
    if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      const int e = errno;
      return fail(unixError(e, fmt::format("failed to set extended attribute {} on {}", name, path),
                            fmt::format("setxattr({}, {})", path, name)));
    }
  }
  return {};
}

}  // namespace vog
