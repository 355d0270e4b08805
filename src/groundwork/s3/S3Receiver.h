// Takes each record an S3 listing produces, one at a time, on the listing's
// thread. Refusing a record (an error) stops the listing with that error.
#pragma once
#include "groundwork/s3/S3ObjectMetadata.h"
#include "groundwork/shared/Error.h"

namespace vog {

class S3Receiver {
 public:
  virtual ~S3Receiver() = default;
  [[nodiscard]] virtual Result<void> receiveS3ObjectMetadata(const S3ObjectMetadata& metadata) = 0;
};

}  // namespace vog
