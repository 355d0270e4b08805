// Takes each record a listing produces (at any provider), one at a time, on
// the listing's thread. Refusing a record (an error) stops the listing with
// that error.
#pragma once
#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/shared/Error.h"

namespace vog {

class ObjectReceiver {
 public:
  virtual ~ObjectReceiver() = default;
  [[nodiscard]] virtual Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) = 0;
};

}  // namespace vog
