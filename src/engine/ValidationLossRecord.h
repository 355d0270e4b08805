// ValidationLossRecord is this computer's record of the objects that
// validation found missing from a folder's backups at a destination. What
// one validation finds missing proves nothing (a listing that left objects
// out, a replica that lags, a pack damaged on the way), and neither do two
// validations that found other objects missing. Two things follow from it:
// - the next backup of the folder stores again whatever of it the files
//   still produce (objectsToStoreAgain; the backup then notes itself with
//   noteBackup), at once: objects are named by their bytes, so the copy it
//   stores makes every backup that names them whole again;
// - a chain is rewritten without what is missing only where every object
//   missing now was found missing by an earlier validation and by each one
//   since, and a backup ran after that earlier validation (it stored again
//   what it could: what is still missing is what no file produces). Both
//   are counted, never timed: no clock of this computer shortens the wait.
// The record is "<cache folder>/<target UUID>/<computer UUID>/
// validationlosses-<folder UUID>.txt": the line "validation losses 3", the
// head whose chain was validated (for the reader of the file), the number
// of validations and of backups the record has counted, then one line per
// object: its SHA-1 (40 hex digits) and the two counts when it was first
// found missing. A record of an earlier form names no counts: its objects
// count as found by one validation, with no backup since ("validation
// losses 2", object and time), or it names none ("unreadable head 1").
// Written atomically and owned by the cache owner. Not thread-safe; one
// job at a time.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class ValidationLossRecord {
 public:
  // The most objects one record names; a validation that finds more
  // missing rewrites nothing (it cannot tell that they are the same).
  static constexpr std::size_t kMaximumObjects = 100'000;

  ValidationLossRecord(std::string_view targetUUID, std::string_view computerUUID, std::string_view bucketUUID);

  const std::string& path() const { return path_; }

  // What a validation's note says of the objects missing now.
  struct Evidence {
    // Objects found missing by this validation first (or again after a
    // validation that found them present).
    std::size_t firstFoundNow = 0;
    // Objects found missing earlier that no backup has tried to store
    // again since.
    std::size_t awaitingBackup = 0;
    // Every object missing now was found missing by an earlier validation
    // and each since, with a backup after it: the chain may be rewritten.
    bool heldOver() const { return firstFoundNow == 0 && awaitingBackup == 0; }
  };
  // Records `missing` (SHA-1s) as what a validation of the chain of `head`
  // found missing now: an object the record names keeps its counts, any
  // other is counted from this validation, and one not missing now leaves
  // the record. Anything but a regular file in the record's place fails,
  // naming the path.
  [[nodiscard]] Result<Evidence> note(std::string_view head, const std::set<std::string>& missing) const;
  // The objects no backup has tried to store again since a validation
  // found them missing (none without a record, or with a damaged one).
  [[nodiscard]] Result<std::set<std::string>> objectsToStoreAgain() const;
  // A backup of the folder ended, having stored again what it could of
  // objectsToStoreAgain: they count as tried.
  [[nodiscard]] Result<void> noteBackup() const;
  // Nothing is missing: no record.
  [[nodiscard]] Result<void> clear() const;

 private:
  std::string path_;
};

}  // namespace vog
