// XAttrSet holds the extended attributes of one file system item, names as
// raw bytes (a name that is not UTF-8 is kept unchanged) and values whole in
// memory, and writes and reads the "XAttrSetV002" blob form. The POSIX ACL
// attributes are not part of it: the ACL text carries them. A set is a value;
// it is not shared between threads while it changes.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class XAttrSet {
 public:
  static constexpr std::string_view errorDomain() { return "XAttrSetErrorDomain"; }
  static constexpr std::string_view kHeader = "XAttrSetV002";
  static constexpr std::int64_t kInvalidHeader = -3;

  XAttrSet() = default;

  // The attributes of the item itself (a final symbolic link is not
  // followed). FIFOs, devices and sockets give an empty set; so does a file
  // system that does not support extended attributes. An attribute that
  // cannot be read is logged and left out.
  [[nodiscard]] static Result<XAttrSet> createWithPath(const std::string& path);
  // Reads the uncompressed blob form.
  [[nodiscard]] static Result<XAttrSet> createWithBufferedInputStream(BufferedInputStream& is);

  // The uncompressed blob: "XAttrSetV002", UInt64 count, then per attribute
  // the name as a String and the value as Data. Names in byte order, so the
  // same attributes always give the same bytes.
  Bytes toData() const;
  std::uint64_t count() const { return attributes_.size(); }
  // The sum of the values' lengths.
  std::uint64_t dataLength() const;
  std::vector<std::string> names() const;
  const std::map<std::string, Bytes>& attributes() const { return attributes_; }
  void setAttribute(std::string name, Bytes value) { attributes_[std::move(name)] = std::move(value); }
  const std::string& path() const { return path_; }

  // Replaces the item's attributes (except the ACL ones) by this set. The
  // first failure stops it.
  [[nodiscard]] Result<void> applyToFile(const std::string& path) const;

  // Whether a name is one of the attributes that hold a POSIX ACL.
  static bool isACLAttributeName(std::string_view name);

 private:
  [[nodiscard]] Result<void> loadFromPath(const std::string& path);
  [[nodiscard]] Result<void> loadFromInputStream(BufferedInputStream& is);

  std::map<std::string, Bytes> attributes_;
  std::string path_;
};

}  // namespace vog
