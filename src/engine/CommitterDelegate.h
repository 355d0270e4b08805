// CommitterDelegate is the owner of an engine job: the agent's worker, or the
// helper program relaying each call over its pipe. The engine calls it on
// its own thread, one call at a time, and waits for each answer; the owner
// may block inside a call but must answer. A failed Result is a refusal and
// carries the owner's error; an error of code -7 (in any domain) asks the
// job to stop.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/FilesReadAgain.h"
#include "groundwork/http/HTTPThrottle.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"

namespace vog {

class Bucket;

// The owner's answer to a pause question.
struct PauseAnswer {
  bool paused = false;
  // Shown as the job's status while paused.
  std::string pauseReason;
};

class CommitterDelegate {
 public:
  virtual ~CommitterDelegate() = default;

  // Asked before a destination operation retries a transient failure. true:
  // retry. false: give up with `error` as the owner leaves it.
  virtual bool committerShouldRetryOnTransientError(Error& error) = 0;
  // Whether the job should wait, and why.
  [[nodiscard]] virtual Result<PauseAnswer> committerPauseRequested() = 0;
  // Adds to the job's estimate of the bytes to upload.
  [[nodiscard]] virtual Result<void> committerAddedToTotal(std::uint64_t bytes) = 0;
  [[nodiscard]] virtual Result<void> committerStatusMessageDidChange(const std::string& message) = 0;
  // Progress. When httpThrottle is given, the owner may put into it the
  // throttle the transfer applies from then on. notifyImmediate asks the
  // owner to show the progress at once rather than at its own pace.
  [[nodiscard]] virtual Result<void> committerAddedToTransferred(std::uint64_t bytes, bool notifyImmediate,
                                                                 std::optional<HTTPThrottle>* httpThrottle) = 0;
  // Takes back progress; nothing in the engine sends it today.
  virtual void committerSubtractedFromTransferred(std::uint64_t bytes) = 0;
  // After every move of a folder's head; `from` is absent for its first commit.
  virtual void headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>& from, const BlobKey& to,
                                    bool rewrite) = 0;
  virtual void headBlobKeyWasDeletedForBucket(const Bucket& bucket) = 0;
  virtual void bucketCommitterDidSucceedForBucketUUID(const std::string& bucketUUID) = 0;
  // Not sent for a failure of code -7: a stopped job reports no folder as failed.
  virtual void bucketCommitterDidFailForBucketUUID(const std::string& bucketUUID, const Error& error) = 0;
  // Follows a folder's success report when `count` of its entries could
  // not be backed up (unreadable files, files that kept changing while
  // read): the folder's head commit lists them and keeps their previous
  // backup (a run that finds the same ones in an unchanged tree keeps that
  // head, and reports them again). The paths of the first
  // kFirstPathsReported of them come along, and with them (same order, or
  // none) why each was not backed up, as the commit records it. Owners that
  // tell a user about the outcome must pass it on; the default ignores it.
  virtual void bucketCommitterCouldNotBackUpItemsForBucketUUID(const std::string& bucketUUID, std::uint64_t count,
                                                               const std::vector<std::string>& firstPaths,
                                                               const std::vector<std::string>& firstReasons) {
    (void)bucketUUID, (void)count, (void)firstPaths, (void)firstReasons;
  }
  // After a folder's estimate, when it lists unchanged files to be read
  // again (their data was not settled when their last backup read it):
  // how many, and why. Owners that tell a user about the job pass it on, so
  // that a file read again by every backup is named; the default ignores it.
  virtual void bucketCommitterWillReadAgainForBucketUUID(const std::string& bucketUUID, const FilesReadAgain& files) {
    (void)bucketUUID, (void)files;
  }
  // Once a folder's backup has read what its estimate listed, when it read
  // files again or the estimate listed some: the files read again whose
  // data had not changed, with why, and the count of those whose data had
  // (counted apart: changed files). It stands for what the folder's
  // estimate said. The default ignores it.
  virtual void bucketCommitterDidReadAgainForBucketUUID(const std::string& bucketUUID, const FilesReadAgain& files) {
    (void)bucketUUID, (void)files;
  }
  // Something a user must hear of a folder whose backup was made all the
  // same: its head was repaired (the commit it named had been unreadable
  // since a backup a day or more before, and the backup went on from the
  // newest commit held), a head move could not be recorded in the folder's
  // reflog, or another set-up of this computer was at work at the same time
  // (it moved the head on from this backup's commit, or wrote its own salt
  // and this job put its own back). Before the folder's result (in a backup job); the
  // folder's result stays what its report says. Owners that tell a user
  // about the job pass it on; the default ignores it.
  virtual void bucketCommitterDidWarnForBucketUUID(const std::string& bucketUUID, const std::string& warning) {
    (void)bucketUUID, (void)warning;
  }
  // An item not backed up and its reason, for a user: the reason alone when
  // it names the path already ("PATH is in use by another program").
  static std::string itemWithReason(const std::string& path, const std::string& reason) {
    if (reason.empty()) return path;
    if (reason.starts_with(path) || reason.find(path + ":") != std::string::npos) return reason;
    return path + ": " + reason;
  }

  static constexpr std::size_t kFirstPathsReported = 5;
};

// The stop signal: an owner's refusal with code -7, whatever its domain.
inline bool isStopRequest(const Error& error) { return error.code() == ErrorCode::AbortRequested; }

}  // namespace vog
