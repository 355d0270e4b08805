// SettledData decides whether a previous backup's data of a file may be
// taken over on the file's size and modification time alone. Linux sets a
// file's times when a write() starts, so a file rewritten by one long write
// (or whose last write was still copying) can be read half new, half old
// while its size and times agree before and after the read; trusted on size
// and mtime, such torn data would be kept by every later backup. Data whose
// node records a modification or change time that is not clearly older than
// the walk that read it is therefore "racily clean": the next backup reads
// the file again. Every commit carries the start of its walk as its creation
// date, which is the reference; it costs two comparisons per file.
#pragma once
#include <sys/stat.h>

#include <optional>

#include "groundwork/shared/Date.h"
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
  // Whether the node of a file that commit recorded can keep its data for a
  // file with stat st: the data matches on size and mtime and was settled
  // when read.
  static bool canTakeOverData(const Node& node, const struct stat& st, const std::optional<Commit>& commit);
};

}  // namespace vog
