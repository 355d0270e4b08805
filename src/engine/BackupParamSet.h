// BackupParamSet describes one engine job: the log level its process sets,
// the destination, the computer whose backups it treats, the owner given to
// every cache file it writes, and two flags. The agent makes it and writes
// its wire form to the helper program, which reads it back. A value; one
// thread at a time (setTarget changes it in place).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "destinations/Target.h"
#include "groundwork/shared/Error.h"

namespace vog {

class BufferedInputStream;
class BufferedOutputStream;

class BackupParamSet {
 public:
  // The scheduling priority every job process gives itself.
  static constexpr std::int32_t kProcessPriority = 20;

  // targetUID and targetGID are the real user and group of the calling process.
  BackupParamSet(std::int32_t logLevel, Target target, std::optional<std::string> computerUUID,
                 bool uploadInParallel, bool thinBackups);
  // Every field given, as the wire reader makes it.
  BackupParamSet(std::int32_t logLevel, Target target, std::optional<std::string> computerUUID,
                 std::uint32_t targetUID, std::uint32_t targetGID, bool uploadInParallel, bool thinBackups);

  // The wire form, fields in order with no header; fails with the first
  // field's error and returns nothing then.
  [[nodiscard]] static Result<BackupParamSet> createWithBufferedInputStream(BufferedInputStream& is);
  // Writes the wire form; stops at the first failing field. Does not flush.
  [[nodiscard]] Result<void> writeTo(BufferedOutputStream& os) const;

  std::int32_t logLevel() const { return logLevel_; }
  const Target& target() const { return target_; }
  const std::optional<std::string>& computerUUID() const { return computerUUID_; }
  std::uint32_t targetUID() const { return targetUID_; }
  std::uint32_t targetGID() const { return targetGID_; }
  bool uploadInParallel() const { return uploadInParallel_; }
  bool thinBackups() const { return thinBackups_; }
  std::int32_t processPriority() const { return kProcessPriority; }

  // The only field that changes after creation (budget enforcement takes the
  // destination's new record).
  void setTarget(Target target) { target_ = std::move(target); }

 private:
  std::int32_t logLevel_;
  Target target_;
  std::optional<std::string> computerUUID_;
  std::uint32_t targetUID_;
  std::uint32_t targetGID_;
  bool uploadInParallel_;
  bool thinBackups_;
};

}  // namespace vog
