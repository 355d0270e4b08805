// Opens folders by descriptor, one path component at a time, so that a
// helper writing into a folder another user can change is never led
// elsewhere by a symbolic link swapped into the path. Stateless; safe from
// any thread.
#pragma once
#include <sys/types.h>

#include <string>

#include "groundwork/shared/Error.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

class NoFollowPath {
 public:
  // True when files written for the given user must not follow links: this
  // process runs as another (more privileged) user than the one it writes for.
  static bool mustNotFollowLinksFor(uid_t targetUID);
  // The folder opened O_RDONLY | O_DIRECTORY | O_CLOEXEC, owned by the
  // caller. With noFollow every component is opened with O_NOFOLLOW from the one
  // before, so a link anywhere in the path fails with ELOOP or ENOTDIR.
  [[nodiscard]] static Result<UniqueFd> openDirectory(const std::string& path, bool noFollow);
  // Opens the folder like openDirectory, creating missing components (mode
  // 0700, given the owner when setOwner) from the descriptor of their parent.
  [[nodiscard]] static Result<UniqueFd> openOrCreateDirectory(const std::string& path, bool noFollow, bool setOwner,
                                                         uid_t uid, gid_t gid);
};

}  // namespace vog
