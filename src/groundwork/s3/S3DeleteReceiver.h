// Deletes every listed object through an S3Service as the listing goes, with
// no retry delegate. Belongs to the listing's thread; the service must outlive it.
#pragma once
#include "groundwork/remote/ObjectReceiver.h"

namespace vog {

class S3Service;

class S3DeleteReceiver final : public ObjectReceiver {
 public:
  explicit S3DeleteReceiver(S3Service& s3) : s3_(s3) {}
  [[nodiscard]] Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override;

 private:
  S3Service& s3_;
};

}  // namespace vog
