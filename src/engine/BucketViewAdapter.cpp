/*
 * Answers the engine's questions about a folder by forwarding to the borrowed Bucket and keeps no
 * state of its own, so the selection state changed by enteredPath and leftPath lives in that
 * Bucket.
 */
#include "engine/BucketViewAdapter.h"

#include "repository/Bucket.h"

namespace vog {

const Target& BucketViewAdapter::target() const { return bucket_.target(); }
// An identity, name or path the Bucket does not have becomes an empty string, so callers cannot
// tell unset from empty.
std::string BucketViewAdapter::computerUUID() const { return bucket_.computerUUID().value_or(""); }
std::string BucketViewAdapter::bucketUUID() const { return bucket_.bucketUUID().value_or(""); }
std::string BucketViewAdapter::bucketName() const { return bucket_.bucketName().value_or(""); }
std::string BucketViewAdapter::localPath() const { return bucket_.localPath().value_or(""); }
StorageType BucketViewAdapter::storageType() const { return bucket_.storageType(); }
std::string BucketViewAdapter::description() const { return bucket_.description(); }
Bytes BucketViewAdapter::toXMLData() const { return bucket_.toXMLData(); }
std::int32_t BucketViewAdapter::stateForPath(const std::string& path, bool ignoreExcludes) {
  return bucket_.stateForPath(path, ignoreExcludes);
}
void BucketViewAdapter::enteredPath(const std::string& path) { bucket_.enteredPath(path); }
void BucketViewAdapter::leftPath(const std::string& path) { bucket_.leftPath(path); }

}  // namespace vog
