// BucketViewAdapter presents a folder configuration (Bucket) as the
// BucketView the engine's change calculation and in-progress state use.
// Borrows the Bucket, which must outlive it; one job thread at a time.
#pragma once
#include "engine/BucketView.h"

namespace vog {

class Bucket;

class BucketViewAdapter : public BucketView {
 public:
  explicit BucketViewAdapter(Bucket& bucket) : bucket_(bucket) {}

  const Target& target() const override;
  std::string computerUUID() const override;
  std::string bucketUUID() const override;
  std::string bucketName() const override;
  std::string localPath() const override;
  StorageType storageType() const override;
  std::string description() const override;
  Bytes toXMLData() const override;
  std::int32_t stateForPath(const std::string& path, bool ignoreExcludes) override;
  void enteredPath(const std::string& path) override;
  void leftPath(const std::string& path) override;

 private:
  Bucket& bucket_;
};

}  // namespace vog
