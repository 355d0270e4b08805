// SettledData decides whether a previous backup's data of a file may be
// taken over on the file's size and modification time alone. Linux sets a
// file's times when a write() starts, so a file rewritten by one long write
// (or whose last write was still copying) can be read half new, half old
// while its size and times agree before and after the read; trusted on size
// and mtime, such torn data would be kept by every later backup. Data whose
// node records a modification or change time that is not clearly older than
// the walk that read it is therefore "racily clean": the next backup reads
// the file again. Every commit carries the start of its walk as its creation
// date, which is the reference; it costs two comparisons per file. A walk
// that reads such data again and finds the same tree keeps the old head and
// makes no commit, so the later date it proved is kept locally per folder
// with the tree it confirmed; without it, every later walk would read the
// same files again until the folder changed.
#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>

#include "engine/BucketView.h"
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

  // Whether the node's modification and change times are older than
  // walkStart by more than the slack. No walk start (no commit): not settled.
  static bool wasSettledWhenRead(const Node& node, std::optional<Date> walkStart);
  // The same for a file read with stat st by the walk that started at walkStart.
  static bool wasSettledWhenRead(const struct stat& st, const Date& walkStart);
  // Whether the node of a file that an old commit recorded can keep its data
  // for a file with stat st: the data matches on size and mtime and was
  // settled as of reference (referenceDate of that commit).
  static bool canTakeOverData(const Node& node, const struct stat& st, std::optional<Date> reference);

  // The date as of which the data of the commit's tree is known settled: the
  // commit's own, or the later one a walk recorded for the same tree. A
  // recorded date later than notAfter (now, or the start of the walk that
  // asks; later means a clock set back) is not believed.
  static std::optional<Date> referenceDate(const BucketView& bucket, const std::optional<Commit>& commit,
                                           const Date& notAfter);
  // Keeps walkStart for the tree, for the folder's next walks. Failures are
  // logged: the next walk then only reads the same files once more.
  static void recordSettledTree(const BucketView& bucket, const BlobKey& tree, const Date& walkStart);
  static std::string recordPath(const BucketView& bucket);
};

}  // namespace vog
