/*
 * Walks a commit chain from a head key through the parent keys into a vector, answers date-window
 * queries over it and works out which commits a thinned chain keeps. The repository form of create
 * only supplies callbacks and a name; the loop is in the general form. Window queries stop at the
 * first pair that is too old, so they count on dates falling along the vector. Calendar arithmetic
 * runs in whole seconds, which are turned back into dates to compare with commits.
 */
#include "repository/CommitList.h"

#include <ctime>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "repository/Repo.h"

namespace vog {

namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 604800;
// Steps of the search for the weekly anchor: shorter than a day, so some step
// lands on every weekday.
constexpr std::int64_t kAnchorStep = 34560;

// Rounds toward the past on both sides of 1970, where plain division would round negative values
// toward zero: 1500 ms gives 1, and -1500 ms gives -(2499 / 1000) = -2.
std::int64_t secondsOf(Date d) {
  const std::int64_t ms = d.millisSince1970();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}
Date dateOf(std::int64_t seconds) { return Date::fromMillis(seconds * 1000); }

struct tm localTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  struct tm fields {};
  ::localtime_r(&t, &fields);
  return fields;
}

// The start of the local hour that contains the instant.
std::int64_t hourStart(std::int64_t seconds) {
  const struct tm fields = localTime(seconds);
  // Using the local fields keeps this right in zones whose offset is not a whole number of hours:
  // 14:25:10 local goes back 1510 seconds.
  return seconds - fields.tm_min * 60 - fields.tm_sec;
}

// Local midnight of the calendar day that contains the instant.
std::int64_t midnightOf(std::int64_t seconds) {
  struct tm fields = localTime(seconds);
  fields.tm_hour = 0;
  fields.tm_min = 0;
  fields.tm_sec = 0;
  // Makes mktime work out whether summer time applies at midnight; the flag left from the instant
  // could put the result an hour off on a day when the clocks change.
  fields.tm_isdst = -1;
  return static_cast<std::int64_t>(::mktime(&fields));
}

bool isSunday(std::int64_t seconds) { return localTime(seconds).tm_wday == 0; }

std::string keysDescription(const std::vector<BlobKey>& keys) {
  std::string out = "(";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i].sha1();
  return out + ")";
}

}  // namespace

CommitList::CommitList(std::vector<BlobKeyCommitPair> pairs, std::optional<BlobKey> missingCommitBlobKey)
    : pairs_(std::move(pairs)), missingCommitBlobKey_(std::move(missingCommitBlobKey)) {
  // Serves lists built straight from pairs; create replaces this with the key it started from.
  if (!pairs_.empty()) head_ = pairs_.front().blobKey();
}

Result<CommitList> CommitList::create(const std::optional<BlobKey>& headBlobKey, Repo& repo) {
  return create(
      headBlobKey, [&repo](const BlobKey& key) { return repo.commitForBlobKey(key); },
      fmt::format("bucket {} ({})", repo.bucket().bucketUUID().value_or(""), repo.bucket().bucketName().value_or("")),
      [&repo](const BlobKey& unreadable, std::optional<Date> child,
              const std::vector<BlobKey>& above) -> Result<std::optional<BlobKey>> {
        // Only the first commit named is needed, because the walk then follows that commit's own
        // parent; an empty answer ends the chain.
        VOG_TRY(past, repo.commitsPast(unreadable, child, above));
        if (past.empty()) return std::optional<BlobKey>();
        return std::optional<BlobKey>(past.front());
      });
}

Result<CommitList> CommitList::create(const std::optional<BlobKey>& headBlobKey, const CommitReader& readCommit,
                                      const std::string& what, const PastReader& past) {
  std::vector<BlobKeyCommitPair> pairs;
  std::optional<BlobKey> missing;
  std::vector<BlobKey> lost;
  std::vector<BlobKey> above;
  std::unordered_set<std::string> seen;
  std::optional<BlobKey> key = headBlobKey;
  while (key) {
    // The key is noted before it is read, so damaged commits count too: a way past one that leads
    // back up the chain ends in this error rather than an endless loop.
    if (!seen.insert(key->sha1()).second) {
      return fail(errorDomain(), ErrorCode::General,
                  fmt::format("commit chain of {} comes back to commit {}", what, key->sha1()));
    }
    auto commit = readCommit(*key);
    if (!commit) {
      // Damaged bytes no wait mends: the commit is lost alone.
      if (past && Repo::isDamagedObjectError(commit.error())) {
        std::optional<Date> child;
        // The last commit that could be read, which need not be the direct child when several
        // damaged ones follow each other; it stays unset while nothing has been read yet.
        if (!pairs.empty()) child = pairs.back().commit().creationDate();
        VOG_TRY(before, past(*key, child, above));
        LogWarn("commit {} of {} is damaged ({}); the chain goes on past it", key->description(), what,
                commit.error().description());
        lost.push_back(*key);
        // Unlike lost, above takes readable commits as well, so the past reader is given each key
        // the walk has already been through, newest first.
        above.push_back(*key);
        key = std::move(before);
        continue;
      }
      // With no pair read yet there is nothing to keep, so the error is returned instead. That
      // holds as well when the head was damaged and the commit past it is unreadable.
      if (!pairs.empty() && Repo::isUnreadableObjectError(commit.error())) {
        LogInfo("commit {} cannot be read ({}); the chain ends before it", key->description(),
                commit.error().description());
        missing = *key;
        break;
      }
      return std::unexpected(commit.error());
    }
    // Taken before the commit is moved into its pair below; afterwards the moved-from commit could
    // no longer be relied on for it.
    std::optional<BlobKey> parent = commit->parentCommitBlobKey();
    above.push_back(*key);
    pairs.emplace_back(*key, std::move(*commit));
    key = std::move(parent);
  }
  LogDetail("found {} commits for {}", pairs.size(), what);
  CommitList list(std::move(pairs), std::move(missing));
  list.lost_ = std::move(lost);
  // The constructor took the first readable pair's key, which is a different one when the head
  // itself was lost.
  list.head_ = headBlobKey;
  return list;
}

std::vector<BlobKey> CommitList::commitBlobKeys() const {
  std::vector<BlobKey> keys;
  keys.reserve(pairs_.size());
  for (const auto& pair : pairs_) keys.push_back(pair.blobKey());
  return keys;
}

std::vector<BlobKey> CommitList::reverseChronoCommitBlobKeysBetween(Date start, Date end) const {
  std::vector<BlobKey> keys;
  for (const auto& pair : pairs_) {
    const Date d = pair.commit().creationDate();
    // The start is excluded and the order is newest first, so the scan can end here; pairs newer
    // than the end are merely skipped.
    if (d <= start) break;
    if (d <= end) keys.push_back(pair.blobKey());
  }
  return keys;
}

std::optional<std::size_t> CommitList::newestIndexBetween(Date start, Date end) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const Date d = pairs_[i].commit().creationDate();
    if (d <= start) return std::nullopt;
    if (d <= end) return i;
  }
  return std::nullopt;
}

std::optional<BlobKey> CommitList::newestCommitBlobKeyBetween(Date start, Date end) const {
  auto i = newestIndexBetween(start, end);
  if (!i) return std::nullopt;
  return pairs_[*i].blobKey();
}

const BlobKey& CommitList::newestBlobKey() const {
  // This is the newest commit that could be read, while headBlobKey may name a lost one.
  if (pairs_.empty()) throw std::logic_error("must contain at least 1 commit pair");
  return pairs_.front().blobKey();
}

std::optional<Date> CommitList::oldestCommitDate() const {
  if (pairs_.empty()) return std::nullopt;
  return pairs_.back().commit().creationDate();
}

std::vector<BlobKeyCommitPair> CommitList::reverseChronoCommitBlobKeysFromZeroToIndex() const {
  // Nothing bounds the index when it is moved, so it is capped at the list's length. The pair at
  // the index is left out: index 2 gives pairs 0 and 1.
  const std::size_t n = std::min<std::size_t>(index_, pairs_.size());
  return std::vector<BlobKeyCommitPair>(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(n));
}

CommitList::Condensed CommitList::condensedBlobKeys(Date now) const {
  if (pairs_.empty()) throw std::logic_error("headBlobKey may not be nil");

  // Each rule below only sets flags, so overlapping rules do no harm, and collecting by position
  // at the end preserves chain order.
  std::vector<bool> kept(pairs_.size(), false);
  auto keepNewestBetween = [&](std::int64_t start, std::int64_t end) {
    // A window without commits marks nothing. Neighbouring windows share a boundary, and a commit
    // dated exactly on it belongs to the older window, whose end it is.
    if (auto i = newestIndexBetween(dateOf(start), dateOf(end))) kept[*i] = true;
  };

  // Commits dated after now (a clock that was ahead, another computer's
  // clock) fall into no window; they are kept rather than silently dropped.
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].commit().creationDate() > now) kept[i] = true;
  }

  // The current hour: every commit.
  const std::int64_t nowSeconds = secondsOf(now);
  // From here on, end is the newest moment not yet covered, and each stage hands it to the next.
  // At 14:25 it starts as 14:00, and the hourly stage leaves it 24 hours earlier.
  std::int64_t end = hourStart(nowSeconds);
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const Date d = pairs_[i].commit().creationDate();
    if (d <= dateOf(end)) break;
    if (d <= now) kept[i] = true;
  }
  kept[0] = true;  // the newest commit, always

  // The newest of each hour for a day.
  for (int h = 0; h < 24; ++h) {
    const std::int64_t start = end - kHour;
    keepNewestBetween(start, end);
    end = start;
  }

  // The newest of each day for 30 days; the first window runs back to the
  // local midnight of the day that holds its end.
  std::int64_t start = midnightOf(end);
  // With end at 14:00 on the 9th, the first window runs from 00:00 to 14:00 that day and the
  // following ones are 86400 seconds long. When end is itself midnight, the first window is empty.
  for (int d = 0; d < 30; ++d) {
    keepNewestBetween(start, end);
    end = start;
    start -= kDay;
  }

  // The newest of each week before that, the weeks ending on a Sunday.
  std::int64_t anchor = end - kAnchorStep;
  while (!isSunday(anchor)) anchor -= kAnchorStep;
  const Date oldest = *oldestCommitDate();
  // The first window here is usually a partial week, from the anchor up to where the daily windows
  // stopped; later ones are full weeks.
  while (oldest < dateOf(end)) {
    keepNewestBetween(anchor, end);
    // Skip weeks that hold no commit at all, so that a commit dated decades
    // back costs nothing per empty week.
    std::optional<std::int64_t> latestBefore;
    for (const auto& pair : pairs_) {
      const Date d = pair.commit().creationDate();
      // Looks for the newest date at or before the anchor, which is where the next window has to
      // reach.
      if (d <= dateOf(anchor) && (!latestBefore || secondsOf(d) > *latestBefore)) latestBefore = secondsOf(d);
    }
    if (!latestBefore) break;
    // Division drops the part week: a commit 1500000 seconds before the anchor gives 2, so end
    // moves back 1209600 seconds and the commit lies 290400 seconds before it, inside the next
    // window.
    const std::int64_t emptyWeeks = (anchor - *latestBefore) / kWeek;
    end = anchor - emptyWeeks * kWeek;
    anchor = end - kWeek;
  }

  std::vector<BlobKey> result;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (kept[i]) result.push_back(pairs_[i].blobKey());
  }
  if (result.empty()) throw std::logic_error("Must find at least 1 Commit");
  // The result is a subsequence of the chain, so equal sizes mean that nothing was dropped.
  const bool modified = result.size() != pairs_.size();
  if (modified) {
    LogDetail("condensed from {} to {} commits: original commit list = {}; condensed commit list = {}", pairs_.size(),
              result.size(), keysDescription(commitBlobKeys()), keysDescription(result));
  }
  return Condensed{.blobKeys = std::move(result), .isModified = modified};
}

std::string CommitList::description() const {
  std::string out = fmt::format("<CommitList: index={} pairs=(", index_);
  for (std::size_t i = 0; i < pairs_.size(); ++i) out += (i ? ", " : "") + pairs_[i].description();
  return out + ")>";
}

}  // namespace vog
