// Collects every listed record in arrival order. Belongs to the listing's thread.
#pragma once
#include <vector>

#include "groundwork/remote/ObjectReceiver.h"

namespace vog {

class ObjectCollector final : public ObjectReceiver {
 public:
  [[nodiscard]] Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
    objects_.push_back(metadata);
    return {};
  }
  const std::vector<ObjectMetadata>& objects() const { return objects_; }
  std::vector<ObjectMetadata> takeObjects() { return std::move(objects_); }

 private:
  std::vector<ObjectMetadata> objects_;
};

}  // namespace vog
