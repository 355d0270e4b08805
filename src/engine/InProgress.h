// InProgress names and clears the in-progress folder of one destination and
// computer: "<cache folder>/<target UUID>/<computer UUID>/inprogress", with
// one subfolder per folder being backed up. It exists between jobs only when
// a commit job did not reach its end. Class operations only; safe from any
// thread (the file system decides races).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class InProgress {
 public:
  static std::string inProgressDirForTargetUUID(const std::string& targetUUID, const std::string& computerUUID);
  // The subfolder of one backed-up folder.
  static std::string bucketInProgressDir(const std::string& targetUUID, const std::string& computerUUID,
                                         const std::string& bucketUUID);
  // 0 when the folder is missing, is not a folder, or cannot be listed
  // (logged); otherwise the number of entries in it.
  static std::uint64_t countOfInProgressBucketCommittersForTargetUUID(const std::string& targetUUID,
                                                                      const std::string& computerUUID);
  // Removes the folder with everything in it; a failure is only logged.
  static void removeAllBucketCommitterInProgressDirsForTargetUUID(const std::string& targetUUID,
                                                                  const std::string& computerUUID);
  // Removes a folder tree (never following links); a failure's description
  // is the system's reason. A missing folder is success.
  [[nodiscard]] static Result<void> removeTree(const std::string& path);

  // Identifiers that name folders here come from destination records and
  // configurations; only UUID-shaped ones are taken, so none can climb out
  // of the cache folder and nothing outside the in-progress folder is ever
  // removed or written.
  static bool isSafeComponent(std::string_view component);
};

}  // namespace vog
