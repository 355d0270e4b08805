// HeadsWritten is this computer's own record of the heads it wrote for one
// folder at one destination, oldest first: what a destination that shows a
// head write late cannot take from this computer. Each head is noted before
// it is written, with the head the write went forward from (its base: the
// new commit's parent, or the chain a rewrite replaced), and marked taken
// once the destination answered the write, with the destination's version
// of it where it gave one; one the destination showed damaged is marked so.
// A write the destination refused stays noted, not taken: a refusal that
// answers an attempt made again after an answer was lost (a 500, a reset)
// may follow the very write that stored it, so it proves nothing either
// way. Noting the same head again while it is not taken keeps one entry. A head written here and
// taken is a head the destination holds (or held): the next job goes on
// from it where what reads is its ancestor. The links from each head to its
// base tell ancestry without reading a commit: a read that names a base of
// the head this computer wrote last is a late answer, never a move. A head
// noted but not taken (a job ended before the answer, or the write was
// refused) is no backup to go on from by itself, but its link still tells
// its ancestry, and where the head still reads as its base it is gone on
// from (a write over its own version then tells whether the destination
// holds it).
//
// The record is "<cache folder>/<target UUID>/<computer UUID>/headswritten-
// <folder UUID>.txt": a first line "heads written 2", then one line per
// head, "<40 hex digits>[Y] <taken|writing> <version or -> <base or -
// (40 hex digits[Y])>", and " damaged" where the destination showed the
// write damaged; at most kMaximumHeads (the oldest go). Records of the first
// form ("heads written 1": "<head> <version or ->[ damaged]") still read:
// a head with a version was taken, one without is not known to be. It is
// written atomically, owned by the cache owner; a damaged record counts as
// none (the heads then read are believed as any read). Not thread-safe; one
// job at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"

namespace vog {

class HeadsWritten {
 public:
  static constexpr std::size_t kMaximumHeads = 200;
  static constexpr std::uint64_t kMaximumFileSize = 64 * 1024;

  struct Written {
    BlobKey head;
    // The destination's version of the head object after the write; empty
    // where it gave none or the write was not answered.
    std::string version;
    // The destination answered the write: it holds (or held) this head.
    bool taken = false;
    // The destination showed this write damaged at every try: what is at
    // rest may name it with a byte changed.
    bool damaged = false;
    // The head the write went forward from (none for a first backup, or
    // where an older record did not keep it).
    std::optional<BlobKey> base = std::nullopt;
  };

  HeadsWritten(std::string_view targetUUID, std::string_view computerUUID, std::string_view bucketUUID);

  const std::string& path() const { return path_; }
  // Oldest first; empty without a record (or with a damaged one). Anything
  // but a regular file in its place fails, naming the path.
  [[nodiscard]] Result<std::vector<Written>> heads() const;
  [[nodiscard]] Result<std::optional<Written>> last() const;
  // The newest head whose write the destination answered (also one it
  // then showed damaged: what is at rest may name it with a byte changed).
  [[nodiscard]] Result<std::optional<Written>> lastTaken() const;
  // Right before the head write: `head` becomes the newest entry, not yet
  // taken, going forward from `base`.
  [[nodiscard]] Result<void> noteWriting(const BlobKey& head, const std::optional<BlobKey>& base) const;
  // The write of the newest entry was answered with `version` ("" none).
  [[nodiscard]] Result<void> noteWritten(const BlobKey& head, std::string_view version) const;
  // The write of the newest entry arrived damaged at every try.
  [[nodiscard]] Result<void> noteDamaged(const BlobKey& head) const;

 private:
  [[nodiscard]] Result<void> store(const std::vector<Written>& heads) const;
  std::string path_;
};

}  // namespace vog
