// Collects the path of every listed record in arrival order. Belongs to the
// listing's thread.
#pragma once
#include <string>
#include <vector>

#include "groundwork/remote/ObjectReceiver.h"

namespace vog {

class PathReceiver final : public ObjectReceiver {
 public:
  [[nodiscard]] Result<void> receiveObjectMetadata(const ObjectMetadata& metadata) override {
    paths_.push_back(metadata.path());
    return {};
  }
  const std::vector<std::string>& paths() const { return paths_; }
  std::vector<std::string> takePaths() { return std::move(paths_); }

 private:
  std::vector<std::string> paths_;
};

}  // namespace vog
