// ValidationLossRecord is this computer's record of the objects that
// validation found missing from a folder's backups at a destination, each
// with the time a validation first found it missing. What one validation
// finds missing proves nothing (a listing that left objects out, a replica
// that lags, a pack damaged on the way), and neither do two validations
// that found other objects missing: a chain is rewritten without what is
// missing only where every object missing now was found missing by a
// validation a day or more earlier and by each one since (an object found
// again leaves the record).
// The record is "<cache folder>/<target UUID>/<computer UUID>/
// validationlosses-<folder UUID>.txt": the line "validation losses 2", the
// head whose chain was validated (for the reader of the file), then one
// line per object: its SHA-1 (40 hex digits), a space and the first time
// in seconds since 1970. A record of the earlier form ("unreadable head 1",
// a head and one time) names no objects: every object counts as first
// found missing now. Written atomically and owned by the cache owner. Not
// thread-safe; one job at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class ValidationLossRecord {
 public:
  // How long an object must have been found missing, by every validation
  // from the first that found it so, before a chain is rewritten without it.
  static constexpr double kSecondsBeforeRewrite = 24 * 3600;
  // The most objects one record names; a validation that finds more
  // missing rewrites nothing (it cannot tell that they are the same).
  static constexpr std::size_t kMaximumObjects = 100'000;

  ValidationLossRecord(std::string_view targetUUID, std::string_view computerUUID, std::string_view bucketUUID);

  const std::string& path() const { return path_; }

  // Records `missing` (SHA-1s) as what a validation of the chain of `head`
  // found missing now: an object the record names keeps its first time,
  // any other is dated `now` (so is one dated after now, by a clock that
  // ran ahead), and one not missing now leaves the record. The answer is
  // the latest of the objects' first times: the chain may be rewritten once
  // it lies a day or more before now. Anything but a regular file in the
  // record's place fails, naming the path.
  [[nodiscard]] Result<Date> note(std::string_view head, const std::set<std::string>& missing, Date now) const;
  // Nothing is missing: no record.
  [[nodiscard]] Result<void> clear() const;

 private:
  std::string path_;
};

}  // namespace vog
