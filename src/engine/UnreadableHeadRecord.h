// UnreadableHeadRecord is this computer's record of the first job that
// could not read a folder's head at a destination: the head did not parse,
// or the commit it names could not be read (not in the packs listed, or in a
// pack that could not be read whole). What one job sees proves nothing (a
// listing that leaves a pack out, an answer damaged on the way, a lagging
// replica), so such a job fails the folder and leaves the head as it is;
// only a head still unreadable at several jobs in a row is taken as lost, and the folder's backup goes on from the tip of the line
// the destination holds. The wait is counted in backup jobs that met the
// head, kJobsBeforeTakenAsLost of them in a row: no clock of this computer
// ends it (one set a day ahead would). The first time is kept for the
// words only. The record is "<cache folder>/<target UUID>/<computer UUID>/
// unreadablehead-<folder UUID>.txt": a first line naming the form, the head
// as it was read (40 hex digits and perhaps "Y", or "none" for a head that
// names no commit), the first time, in seconds since 1970, and the number
// of backup jobs that met it (a record of the first form, without that
// line, counts one). It is written
// atomically, owned by the cache owner, and taken away once the head reads
// whole. (Validation's record of what it found missing, which once took
// this form, is ValidationLossRecord.) Not thread-safe; one job at a time.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class UnreadableHeadRecord {
 public:
  // How many backup jobs, the first included, must have met the head
  // unreadable before it is taken as lost.
  static constexpr int kJobsBeforeTakenAsLost = 4;
  // A record larger than this is not read (it says nothing).
  static constexpr std::uint64_t kMaximumFileSize = 4096;
  // The head's text in the record for a head that names no commit.
  static constexpr std::string_view kNoCommitNamed = "none";

  // `name` is the record's name before "-<folder UUID>.txt".
  UnreadableHeadRecord(std::string_view targetUUID, std::string_view computerUUID, std::string_view bucketUUID,
                       std::string_view name = "unreadablehead");

  const std::string& path() const { return path_; }

  struct Sighting {
    Date first;
    int jobs = 1;
  };
  // When `head` was first seen unreadable, and by how many jobs: nullopt
  // without a record of this head (none, a damaged one, one of another
  // head). Anything but a regular file in its place fails, naming the path.
  [[nodiscard]] Result<std::optional<Sighting>> firstSeen(std::string_view head) const;
  // Records `now` as the first time, unless the record names `head` already,
  // and counts this job where `countsAsJob` (a backup job, not its
  // estimate); the sighting then.
  [[nodiscard]] Result<Sighting> note(std::string_view head, Date now, bool countsAsJob = true) const;
  // The head the record names, whichever it is; nullopt without one.
  [[nodiscard]] Result<std::optional<std::string>> recordedHead() const;
  // Whether a head seen so is taken as lost.
  static bool takenAsLost(const Sighting& sighting);
  // The head reads whole: no record.
  [[nodiscard]] Result<void> clear() const;

 private:
  std::string path_;
};

}  // namespace vog
