// Where a stored object lives. The integer values are what tree and commit
// records and folder configurations store: they never change, and a stored
// value that names none of them is refused where it is read.
#pragma once
#include <cstdint>
#include <utility>

#include "groundwork/shared/Error.h"

namespace vog {

enum class StorageType : std::uint32_t {
  S3 = 1,         // standard objects
  Glacier = 2,    // Glacier vault archives
  S3Glacier = 3,  // objects in the Glacier storage class
};

// The stored integer.
constexpr std::uint32_t storageTypeValue(StorageType type) { return std::to_underlying(type); }

// The type a stored integer names; any other value fails with -1
// "unknown storage type <value>".
[[nodiscard]] Result<StorageType> storageTypeFromValue(std::int64_t value);

}  // namespace vog
