// BudgetEnforcer keeps, across all folders of the computer, the newest
// commits whose combined storage cost stays within the destination's budget
// (the newest commit of every folder is always kept), rewrites each folder's
// chain to end at its oldest kept commit, and then deletes every standalone
// object that no kept commit references and no commit named by the recent
// reflog entries of a folder reaches (Repo::recentReflogCommitBlobKeys: a
// head moved in error, by this run's rewrites too, can be put back while
// those entries are recent). Commits leave a chain for the budget only: a
// data object that is missing costs nothing and drops no commit (the
// validation marks what is lost, on its own evidence). With the budget off
// it keeps every commit and only removes unreferenced objects. Pack files
// are never deleted here.
//
// Nothing is deleted on an incomplete picture: a folder configuration that
// could not be read, or a chain that ends at a commit or tree that cannot be
// read, fails the run before anything is rewritten. New chains are stored
// and each head move is read back before any deletion.
//
// Runs on the engine thread. The destination registry's callbacks arrive on
// its own thread: they take the target lock to replace the destination and
// set the atomic stop flag, which the engine thread reads at its check points.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "destinations/TargetFactoryChangeListener.h"
#include "engine/BackupParamSet.h"
#include "engine/S3UsageCalculator.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"
#include "repository/Bucket.h"
#include "repository/CommitList.h"

namespace vog {

class Committer;
class Repo;
class TargetFactory;
class TargetObjectSet;

class BudgetEnforcer : public TargetConnectionDelegate, public TargetFactoryChangeListener {
 public:
  static constexpr std::string_view errorDomain() { return "BudgetEnforcerErrorDomain"; }
  // The picture of what is referenced is incomplete; nothing was deleted.
  static constexpr std::int64_t kErrorIncompletePicture = -14;
  // A moved head did not read back as the new commit.
  static constexpr std::int64_t kErrorHeadNotConfirmed = -15;

  // Reads the pack sizes and every folder's chain. `registry` (may be null)
  // tells the enforcer when the destination changes or is deleted.
  [[nodiscard]] static Result<std::unique_ptr<BudgetEnforcer>> create(const BackupParamSet& bps,
                                                                      std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                                                      std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
                                                                      Committer& committer, TargetFactory* registry);
  ~BudgetEnforcer() override;
  BudgetEnforcer(const BudgetEnforcer&) = delete;
  BudgetEnforcer& operator=(const BudgetEnforcer&) = delete;

  // YES on success or after a stop. The argument is not consulted.
  [[nodiscard]] Result<void> enforceBudgetWithRetryOnTransientError(bool retryOnTransientError);

  // ---- TargetFactoryChangeListener (registry thread)
  void targetFactoryTargetWasAdded(const Target& target) override;
  void targetFactoryTargetWasUpdatedFrom(const Target& oldTarget, const Target& newTarget) override;
  void targetFactoryTargetWasDeleted(const Target& oldTarget) override;
  // ---- TargetConnectionDelegate: retried until a stop, then -7 "abort requested".
  bool targetConnectionShouldRetryOnTransientError(Error& error) override;

  bool stopEnforcingBudget() const { return stopEnforcingBudget_.load(); }
  const S3UsageCalculator& calculator() const { return *calculator_; }

  // ---- Test hooks
  void setSleepForTesting(std::function<void(double)> sleep) { sleep_ = std::move(sleep); }

 private:
  BudgetEnforcer(const BackupParamSet& bps, std::shared_ptr<TargetObjectSet> s3ObjectSet,
                 std::shared_ptr<TargetObjectSet> s3GlacierObjectSet, Committer& committer, TargetFactory* registry);

  [[nodiscard]] Result<void> prepare();
  [[nodiscard]] Result<std::uint64_t> loadPacksSize(std::string_view glacierPrefix);
  [[nodiscard]] Result<void> pauseIfNecessary();
  // The list whose next commit is the newest; ties go to the folder later in
  // UUID order. None when every list is used up.
  std::optional<std::pair<std::string, CommitList*>> findNextNewestCommit();
  [[nodiscard]] Result<void> rewriteCommitList(CommitList& list, const Bucket& bucket);
  // Adds to recentHistory_ what the commits that the folder's recent reflog
  // entries name reach, their chains included. Commits and trees that are
  // not at the destination are passed over (a validation rewrite leaves
  // such commits out of a chain); any other failure fails, as nothing may
  // then be deleted.
  [[nodiscard]] Result<void> keepRecentHistory(const Bucket& bucket);
  void deleteHeadForBucket(const Bucket& bucket);
  bool stopped();
  Target currentTarget() const;
  [[nodiscard]] Result<std::unique_ptr<Repo>> openRepo(const Bucket& bucket, bool withRepoDelegate);

  mutable std::mutex targetLock_;  // guards bps_ (the registry replaces its Target)
  BackupParamSet bps_;
  std::string targetUUID_;
  std::shared_ptr<TargetObjectSet> s3ObjectSet_;
  std::shared_ptr<TargetObjectSet> s3GlacierObjectSet_;
  Committer& committer_;
  TargetFactory* registry_;
  std::uint64_t s3PacksSize_ = 0;
  std::uint64_t s3GlacierPacksSize_ = 0;
  std::unique_ptr<S3UsageCalculator> calculator_;
  std::vector<Bucket> legacyGlacierBuckets_;
  // Ordered by folder UUID, so the same repository always gives the same decision.
  std::map<std::string, Bucket> budgetBucketsByBucketUUID_;
  std::map<std::string, CommitList> commitListsByBucketUUID_;
  // Kept besides what the calculator counts: see keepRecentHistory.
  std::unordered_set<std::string> recentHistory_;
  std::atomic<bool> stopEnforcingBudget_{false};
  std::function<void(double)> sleep_;
};

}  // namespace vog
