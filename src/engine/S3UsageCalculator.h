// S3UsageCalculator tells budget enforcement what the commits it keeps cost
// at the destination. It is offered one commit at a time, gathers the SHA-1
// of every object the commit needs (trees, data, xattrs and ACL blobs), adds
// the stored size of each object not counted yet, and prices the total per
// gigabyte with the destination region's prices. Objects are pending until
// the caller commits them (the commit is kept) or clears them. Each stored
// object is counted once however many commits or folders reference it. The
// committed sets finally tell which standalone objects are still referenced.
// Runs on the engine thread only; takes no locks.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/BackupParamSet.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/Bucket.h"

namespace vog {

class Repo;
class TargetObjectSet;

class S3UsageCalculator {
 public:
  static constexpr std::string_view errorDomain() { return "S3UsageCalculatorErrorDomain"; }
  // A commit or tree the commit needs cannot be read (missing or damaged):
  // the picture of what is referenced is incomplete. A missing data,
  // xattrs or ACL object is no error: it costs nothing.
  static constexpr std::int64_t kErrorMissingObject = -13;
  // User-information key of a -13: "commit" or "tree".
  static constexpr std::string_view kMissingKindKey = "MissingObjectKind";

  S3UsageCalculator(const BackupParamSet& bps, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                    std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, std::uint64_t s3PacksSize,
                    std::uint64_t s3GlacierPacksSize, TargetConnectionDelegate* targetConnectionDelegate);
  ~S3UsageCalculator();
  S3UsageCalculator(const S3UsageCalculator&) = delete;
  S3UsageCalculator& operator=(const S3UsageCalculator&) = delete;

  // Counts the commit and everything it references into the pending state.
  // A commit or tree damaged at the destination is lost alone: nothing
  // below it is counted (or kept). One that cannot be read otherwise is
  // -13 (its kind in kMissingKindKey).
  [[nodiscard]] Result<void> pendSHA1sFromCommitBlobKey(const BlobKey& commitBlobKey, const Bucket& bucket);
  [[nodiscard]] Result<void> pendTreeBlobKey(const BlobKey& treeBlobKey, Repo& repo);
  [[nodiscard]] Result<void> pendBlobKey(const std::optional<BlobKey>& blobKey, Repo& repo);
  void commitPendingSHA1s();
  void clearPending();

  std::uint64_t committedS3Size() const { return s3ObjectsSize_ + s3PacksSize_; }
  std::uint64_t committedS3GlacierSize() const { return s3GlacierObjectsSize_ + s3GlacierPacksSize_; }
  double committedDollars() const;
  // Committed and pending together, priced from the summed sizes so that a
  // budget equal to the cost compares equal (no rounding of two parts).
  double committedAndPendingDollars() const;
  const std::unordered_set<std::string>& s3SHA1s() const { return s3SHA1s_; }
  const std::unordered_set<std::string>& s3GlacierSHA1s() const { return s3GlacierSHA1s_; }
  double s3DollarsPerGB() const { return s3DollarsPerGB_; }
  double s3GlacierDollarsPerGB() const { return s3GlacierDollarsPerGB_; }

  // A hook run on every repository this calculator opens (test clocks).
  void setRepoPreparer(std::function<void(Repo&)> prepare) { prepareRepo_ = std::move(prepare); }

 private:
  Result<Repo*> repoForBucket(const Bucket& bucket);
  std::uint64_t standaloneSize(const std::string& sha1) const;
  Error missing(std::string_view kind, const std::string& description) const;

  BackupParamSet bps_;
  std::shared_ptr<TargetObjectSet> s3ObjectSet_;
  std::shared_ptr<TargetObjectSet> s3GlacierObjectSet_;
  double s3DollarsPerGB_ = 1.0;
  double s3GlacierDollarsPerGB_ = 0.0;
  std::uint64_t s3PacksSize_;
  std::uint64_t s3GlacierPacksSize_;
  TargetConnectionDelegate* targetConnectionDelegate_;
  std::function<void(Repo&)> prepareRepo_;
  // One repository per folder: opening one stretches the key, so it is done
  // once per folder rather than once per counted commit.
  std::map<std::string, std::unique_ptr<Repo>> reposByBucketUUID_;

  std::unordered_set<std::string> s3SHA1s_;
  std::uint64_t s3ObjectsSize_ = 0;
  std::unordered_set<std::string> s3GlacierSHA1s_;
  std::uint64_t s3GlacierObjectsSize_ = 0;
  std::unordered_set<std::string> pendingS3SHA1s_;
  std::uint64_t pendingS3ObjectsSize_ = 0;
  std::unordered_set<std::string> pendingS3GlacierSHA1s_;
  std::uint64_t pendingS3GlacierObjectsSize_ = 0;
};

}  // namespace vog
