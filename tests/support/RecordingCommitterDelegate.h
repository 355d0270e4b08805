// A job owner for tests: records the statuses, new heads, byte counts and
// each folder's outcome, never pauses, and answers transient errors as told
// (no retry by default). Tests that need more override single calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/CommitterDelegate.h"

namespace vog::test {

class RecordingCommitterDelegate : public CommitterDelegate {
 public:
  explicit RecordingCommitterDelegate(bool retryTransientErrors = false)
      : retryTransientErrors_(retryTransientErrors) {}

  bool committerShouldRetryOnTransientError(Error&) override { return retryTransientErrors_; }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t bytes) override;
  Result<void> committerStatusMessageDidChange(const std::string& message) override;
  Result<void> committerAddedToTransferred(std::uint64_t bytes, bool, std::optional<HTTPThrottle>*) override;
  void committerSubtractedFromTransferred(std::uint64_t bytes) override { transferred -= bytes; }
  void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey& to, bool) override;
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string& uuid) override { succeeded.push_back(uuid); }
  // "<folder UUID>: <error description>".
  void bucketCommitterDidFailForBucketUUID(const std::string& uuid, const Error& error) override;

  std::uint64_t total = 0;
  std::uint64_t transferred = 0;
  std::vector<std::string> statuses;
  std::vector<std::string> heads;  // the SHA-1 of each new head
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;

 private:
  bool retryTransientErrors_;
};

}  // namespace vog::test
