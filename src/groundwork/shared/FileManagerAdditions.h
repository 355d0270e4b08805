// Folder creation, file touching and temporary folders with an explicit
// owner, for cache and state files that must belong to the agent's user.
// Folders are created with mode 0700 and files with 0600. Stateless; safe
// from any thread (the file system decides races: an existing path counts).
#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>

#include "groundwork/shared/Error.h"

namespace vog {

class FileManagerAdditions {
 public:
  static constexpr std::string_view kFileErrorDomain = "FileErrorDomain";

  // The parent folder exists as a folder or was created with its missing
  // ancestors; a parent that is not a folder fails with code -1.
  [[nodiscard]] static Result<void> ensureParentPathExistsForPath(const std::string& path);
  // Anything at the parent path counts; otherwise creates it and its missing
  // ancestors with the given owner.
  [[nodiscard]] static Result<void> ensureParentPathExistsForPath(const std::string& path, uid_t targetUID,
                                                                  gid_t targetGID);
  // Creates the folder and every missing ancestor, each with the given owner.
  [[nodiscard]] static Result<void> createDirectoryAtPath(const std::string& path, uid_t targetUID, gid_t targetGID);
  // Sets both times of an existing file to now, or creates it empty.
  [[nodiscard]] static Result<void> touchFileAtPath(const std::string& path);
  // As above; a file it creates gets the given owner.
  [[nodiscard]] static Result<void> touchFileAtPath(const std::string& path, uid_t targetUID, gid_t targetGID);
  // A new folder whose name replaces the trailing X characters uniquely.
  [[nodiscard]] static Result<std::string> createUniqueTempDirectoryWithTemplate(const std::string& pathTemplate);
};

}  // namespace vog
