/*
 * Adds byte counts to public totals and appends messages, heads and failures to public lists,
 * which a test reads afterwards. The calls that return a Result report success, so recording does
 * not stop a job.
 */
#include "support/RecordingCommitterDelegate.h"

namespace vog::test {

Result<void> RecordingCommitterDelegate::committerAddedToTotal(std::uint64_t bytes) {
  total += bytes;
  return {};
}

Result<void> RecordingCommitterDelegate::committerStatusMessageDidChange(const std::string& message) {
  statuses.push_back(message);
  return {};
}

Result<void> RecordingCommitterDelegate::committerAddedToTransferred(std::uint64_t bytes, bool,
                                                                      std::optional<HTTPThrottle>*) {
  // A net figure: committerSubtractedFromTransferred takes bytes off again.
  transferred += bytes;
  return {};
}

void RecordingCommitterDelegate::headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey& to,
                                                      bool) {
  heads.push_back(to.sha1());
}

void RecordingCommitterDelegate::bucketCommitterDidFailForBucketUUID(const std::string& uuid, const Error& error) {
  failed.push_back(uuid + ": " + error.description());
}

}  // namespace vog::test
