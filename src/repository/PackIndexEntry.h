// PackIndexEntry is the place of one object in a pack: the pack, the byte
// offset of the object's entry in the pack file, the length of its stored
// bytes and its SHA-1 as 40 lower-case hex digits. Immutable value type;
// copies may cross threads freely.
#pragma once
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "repository/PackId.h"

namespace vog {

class PackIndexEntry {
 public:
  PackIndexEntry(PackId packId, std::uint64_t offset, std::uint64_t dataLength, std::string objectSHA1)
      : packId_(std::move(packId)), offset_(offset), dataLength_(dataLength), objectSHA1_(std::move(objectSHA1)) {}

  const PackId& packId() const { return packId_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t dataLength() const { return dataLength_; }
  const std::string& objectSHA1() const { return objectSHA1_; }

  std::string description() const {
    return fmt::format("<PackIndexEntry: packId={} offset={} dataLength={} objectSHA1={}>", packId_.description(),
                       offset_, dataLength_, objectSHA1_);
  }
  bool operator==(const PackIndexEntry&) const = default;

 private:
  PackId packId_;
  std::uint64_t offset_;
  std::uint64_t dataLength_;
  std::string objectSHA1_;
};

}  // namespace vog
