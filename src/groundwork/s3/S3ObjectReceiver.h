// Collects every listed record in arrival order. Belongs to the listing's thread.
#pragma once
#include <vector>

#include "groundwork/s3/S3Receiver.h"

namespace vog {

class S3ObjectReceiver final : public S3Receiver {
 public:
  [[nodiscard]] Result<void> receiveS3ObjectMetadata(const S3ObjectMetadata& metadata) override {
    objects_.push_back(metadata);
    return {};
  }
  const std::vector<S3ObjectMetadata>& objects() const { return objects_; }
  std::vector<S3ObjectMetadata> takeObjects() { return std::move(objects_); }

 private:
  std::vector<S3ObjectMetadata> objects_;
};

}  // namespace vog
