// HeadsWritten is this computer's own record of the heads it wrote for one
// folder at one destination, oldest first: what a destination that shows a
// head write late cannot take from this computer. A head read that names
// one of them written earlier than another, or an ancestor of one, is a late
// answer, not a move; and a job stopped between its head write and the
// read-back still left its head in the chain the next job goes on from.
// Each head is noted before it is written (a write that may have reached
// the destination counts), with the destination's version of it once the
// write was answered ("-" until then, or where the destination gives none),
// and dropped only where the destination refused the write. The record is
// "<cache folder>/<target UUID>/<computer UUID>/headswritten-<folder
// UUID>.txt": a first line "heads written 1", then one line per head, "<40
// hex digits>[Y] <version or ->", and " damaged" where the destination
// showed the write damaged, at most kMaximumHeads (the oldest go). It
// is written atomically, owned by the cache owner; a damaged record counts
// as none (the heads then read are believed as any read). Not thread-safe;
// one job at a time.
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
    // The destination showed this write damaged at every try: what is at
    // rest may name it with a byte changed.
    bool damaged = false;
  };

  HeadsWritten(std::string_view targetUUID, std::string_view computerUUID, std::string_view bucketUUID);

  const std::string& path() const { return path_; }
  // Oldest first; empty without a record (or with a damaged one). Anything
  // but a regular file in its place fails, naming the path.
  [[nodiscard]] Result<std::vector<Written>> heads() const;
  [[nodiscard]] Result<std::optional<Written>> last() const;
  // Whether `head` was written here before `later` (both in the record,
  // `head` noted earlier than the last note of `later`).
  [[nodiscard]] Result<bool> wasWrittenBefore(const BlobKey& head, const BlobKey& later) const;
  // Right before the head write: `head` becomes the newest entry.
  [[nodiscard]] Result<void> noteWriting(const BlobKey& head) const;
  // The write of the newest entry was answered with `version`.
  [[nodiscard]] Result<void> noteWritten(const BlobKey& head, std::string_view version) const;
  // The write of the newest entry arrived damaged at every try.
  [[nodiscard]] Result<void> noteDamaged(const BlobKey& head) const;
  // The destination refused the write of the newest entry: it never was.
  [[nodiscard]] Result<void> noteRefused(const BlobKey& head) const;

 private:
  [[nodiscard]] Result<void> store(const std::vector<Written>& heads) const;
  std::string path_;
};

}  // namespace vog
