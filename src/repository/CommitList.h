// CommitList is a folder's commit chain loaded into memory, newest first
// (head, then each parent), with the window queries that history maintenance
// asks and the thinning that decides which commits a thinned chain keeps:
// everything of the current hour, then the newest commit of each hour for a
// day, of each day for 30 days and of each week before that. A commit whose
// bytes are damaged at the destination is lost alone: the chain goes on past
// it with the commit its reflog (or the trees packs) names before it, and
// the list remembers it as lost. A chain that ends at a commit that cannot
// be found (or that nothing links past) is kept up to that point and marked
// truncated, so that nobody rewrites it as if it were whole. Snapshot of the
// chain at load time; one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKeyCommitPair.h"

namespace vog {

class Repo;

class CommitList {
 public:
  static constexpr std::string_view errorDomain() { return "CommitListErrorDomain"; }
  using CommitReader = std::function<Result<Commit>(const BlobKey&)>;
  // Past a commit that cannot be read (Repo::commitsPast): its parent as
  // far as anything tells, nullopt where the chain ends with it.
  using PastReader = std::function<Result<std::optional<BlobKey>>(const BlobKey& unreadable, std::optional<Date> child,
                                                                  const std::vector<BlobKey>& above)>;

  // The pairs as given, newest first (tests and callers that already hold them).
  explicit CommitList(std::vector<BlobKeyCommitPair> pairs = {}, std::optional<BlobKey> missingCommitBlobKey = {});

  // Reads the chain from the head through the repository. A missing head
  // key gives an empty list. A commit damaged at the destination
  // (Repo::isDamagedObjectError), the head's own included, is passed with
  // what Repo::commitsPast names before it. Otherwise a head that cannot be
  // read fails; an older commit that cannot be read
  // (Repo::isUnreadableObjectError) ends the list just before it and marks
  // it truncated; other read errors fail. A chain that comes back to a
  // commit already read fails with -1.
  [[nodiscard]] static Result<CommitList> create(const std::optional<BlobKey>& headBlobKey, Repo& repo);
  // The same with any reader; `what` names the folder in log lines.
  [[nodiscard]] static Result<CommitList> create(const std::optional<BlobKey>& headBlobKey,
                                                 const CommitReader& readCommit, const std::string& what,
                                                 const PastReader& past = nullptr);

  std::vector<BlobKey> commitBlobKeys() const;
  const std::vector<BlobKeyCommitPair>& reverseChronoCommitBlobKeys() const { return pairs_; }
  const std::vector<BlobKeyCommitPair>& blobKeyCommitPairs() const { return pairs_; }
  const BlobKeyCommitPair& blobKeyCommitPairAtIndex(std::size_t i) const { return pairs_.at(i); }
  std::size_t count() const { return pairs_.size(); }

  // Windows are open at the start and closed at the end.
  std::vector<BlobKey> reverseChronoCommitBlobKeysBetween(Date start, Date end) const;
  std::optional<BlobKey> newestCommitBlobKeyBetween(Date start, Date end) const;
  // An empty list is a programming error ("must contain at least 1 commit pair").
  const BlobKey& newestBlobKey() const;
  std::optional<Date> oldestCommitDate() const;

  std::uint64_t index() const { return index_; }
  void incrementIndex() { ++index_; }
  void decrementIndex() { --index_; }
  std::vector<BlobKeyCommitPair> reverseChronoCommitBlobKeysFromZeroToIndex() const;

  // Whether the chain ended at a commit that was not found, and which.
  bool isTruncated() const { return missingCommitBlobKey_.has_value(); }
  const std::optional<BlobKey>& missingCommitBlobKey() const { return missingCommitBlobKey_; }
  // The damaged commits the chain was read past, newest first.
  const std::vector<BlobKey>& lostCommitBlobKeys() const { return lost_; }
  // The head the chain was read from (the first pair's key, unless that
  // commit was lost).
  const std::optional<BlobKey>& headBlobKey() const { return head_; }

  // The keys to keep when thinning at `now` (hour starts, midnights and
  // weekdays in the process's local time zone), in chain order, newest
  // first; never empty for a non-empty list. Commits dated after `now` are
  // all kept. isModified tells whether that differs from the whole chain.
  // An empty list is a programming error ("headBlobKey may not be nil").
  struct Condensed {
    std::vector<BlobKey> blobKeys;
    bool isModified = false;
  };
  Condensed condensedBlobKeys(Date now) const;

  std::string description() const;

 private:
  std::optional<std::size_t> newestIndexBetween(Date start, Date end) const;

  std::uint64_t index_ = 0;
  std::vector<BlobKeyCommitPair> pairs_;
  std::optional<BlobKey> missingCommitBlobKey_;
  std::vector<BlobKey> lost_;
  std::optional<BlobKey> head_;
};

}  // namespace vog
