// SettledData decides which of a previous backup's file data may be taken
// over without reading the file again. Linux stamps a file's times when a
// write() starts, so a file rewritten by one long write (or whose last write
// was still copying) can be read half new, half old while its size and times
// agree before and after the read; taken over on its stat, such torn data
// would be kept by every later backup. Data is therefore trusted only when
// the file's size, modification time and change time equal its node's and
// the node's change time is older, by more than the slack, than the start of
// the walk that read it (every write and every change of the times sets the
// change time, so it alone tells whether a write could have been running).
//
// A tree holds nodes that different walks read: a walk starts from all the
// previous nodes and carries over those it does not reach (a checkpoint
// before the end of the walk) or cannot read (a file that failed or was
// skipped). Only a walk that read a node, or found it settled, moves that
// node's trust, so what a tree's nodes may be trusted as of is kept per tree
// in this computer's cache, written when the walk stores its commit or keeps
// the head:
//   - reached: the start of the walk that stored the tree;
//   - after a checkpoint, the last entry it had reached (in walk order) and
//     the older date that holds for the entries after it, which it carried
//     over from the previous tree;
//   - the paths it carried over without reading them or finding them
//     settled (a folder among them covers everything below it): never
//     trusted, so the next walk reads them.
// The record is written before the head moves: where the head did not move
// (its write failed, the job was killed), a record of the same tree may
// trust a file that the head still lists as stored untrusted. Such a file
// is read again, so that a head that says so follows.
// The commit's own date is when it was stored, which is later than its
// walk's start. Without the record (another computer's cache, a lost cache,
// an older version) a complete commit's tree is trusted as of its parent's
// date, since a walk starts after its parent was stored, except for the
// files it lists as failed; a checkpoint's, or a first commit's, is not
// trusted at all. So the paths a walk leaves untrusted go among its
// commit's failed files too: the failures, and the files stored with a
// writer present or kept unread (RereadReason's entries); the commit also
// says why, for the user, whichever way the paths were found.
#pragma once
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/BucketView.h"
#include "engine/RereadReason.h"
#include "groundwork/shared/Date.h"
#include "repository/BlobKey.h"
#include "repository/Commit.h"
#include "repository/Node.h"

namespace vog {

class SettledData {
 public:
  // Covers coarse timestamps (2 s on FAT, a clock tick elsewhere) and a
  // write that started shortly before the walk and was still copying when
  // the file was read.
  static constexpr double kSlackSeconds = 5.0;

  using PathSet = std::set<std::string, std::less<>>;
  // Why untrusted paths are untrusted, where the head's commit says.
  using Reasons = std::map<std::string, RereadReason::Kind, std::less<>>;

  // Trusts nothing.
  SettledData() = default;
  // Every node of the tree was read, or found settled, by a walk that
  // started at reached (none: trusts nothing).
  explicit SettledData(std::optional<Date> reached) : reached_(reached) {}

  // What the head's tree may be trusted as of: the record kept for its tree,
  // else the fallback above. parentDate is asked only for the fallback. A
  // record dated later than notAfter (now; later means a clock set back) is
  // not believed. A record that is there but is not a regular file fails.
  [[nodiscard]] static Result<SettledData> forHead(const BucketView& bucket, const std::optional<Commit>& head,
                                                   const std::function<std::optional<Date>()>& parentDate,
                                                   const Date& notAfter);

  // Whether a file whose node sits at relativePath (below the folder, "" for
  // a folder that is a single file) may keep the node's data for a file
  // with stat st.
  bool canTakeOverData(const Node& node, const struct stat& st, std::string_view relativePath) const;
  // Whether the node's data was settled when the walk that stored it read it.
  bool trusts(const Node& node, std::string_view relativePath) const {
    return !whyNotTrusted(node, relativePath).has_value();
  }
  // Why not: none when it was settled.
  std::optional<RereadReason::Kind> whyNotTrusted(const Node& node, std::string_view relativePath) const;
  // Whether a file read with stat st by the walk that started at walkStart
  // was settled then.
  static bool wasSettledWhenRead(const struct stat& st, const Date& walkStart);

  // The path below localPath ("" for localPath itself).
  static std::string_view relativePath(std::string_view localPath, std::string_view path);

  // The paths never trusted.
  const PathSet& untrusted() const { return untrusted_; }
  const Reasons& reasons() const { return reasons_; }

  // What the tree stored by a walk that started at walkStart may be trusted
  // as of, this being the previous tree's: untrusted are the paths the walk
  // carried over unread (and those it carried from the previous tree); a
  // checkpoint names the last entry reached.
  SettledData afterWalk(const Date& walkStart, std::optional<std::string> lastReached, PathSet untrusted) const;

  // Keeps this for the tree, for the folder's next walks. Failures are
  // logged: the next walk then falls back, reading more.
  void record(const BucketView& bucket, const BlobKey& tree) const;
  static std::string recordPath(const BucketView& bucket);

  // The record's text, and the record read back from it (nullopt when it is
  // not a record of this format for the tree).
  std::string recordText(const BlobKey& tree) const;
  static std::optional<SettledData> fromRecordText(std::string_view text, const BlobKey& tree, const Date& notAfter);

 private:
  // The date that holds at relativePath.
  std::optional<Date> dateAt(std::string_view relativePath) const;
  // The oldest date that holds anywhere in the tree.
  std::optional<Date> oldest() const;
  // The paths the head lists as stored untrusted (RereadReason's entries)
  // that this record trusts: the walk that wrote the record read them
  // clean, but its commit did not become the head (its head write failed,
  // or it was killed after the record). Until a head says what the record
  // says, they are read again, so that the next walk's commit no longer
  // lists them.
  void untrustWhatTheHeadStillLists(const Commit& head, std::string_view localPath);
  // The reasons of the commit's failed files below localPath.
  void takeReasonsFrom(const Commit& head, std::string_view localPath);

  std::optional<Date> reached_;
  // After a checkpoint: entries after lastReached_ hold beyond_.
  std::optional<std::string> lastReached_;
  std::optional<Date> beyond_;
  PathSet untrusted_;
  Reasons reasons_;
};

}  // namespace vog
