#include "repository/StorageType.h"

#include <fmt/format.h>

namespace vog {

Result<StorageType> storageTypeFromValue(std::int64_t value) {
  switch (value) {
    case storageTypeValue(StorageType::S3):
      return StorageType::S3;
    case storageTypeValue(StorageType::Glacier):
      return StorageType::Glacier;
    case storageTypeValue(StorageType::S3Glacier):
      return StorageType::S3Glacier;
    default:
      return fail("StorageTypeErrorDomain", -1, fmt::format("unknown storage type {}", value));
  }
}

}  // namespace vog
