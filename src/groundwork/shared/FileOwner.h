// Gives an open file or folder the owner and group a writer was asked for.
// The change is made only where one of them differs: a process writing for
// its own user changes nothing and needs no right to, also on file systems
// that refuse every change of owner (vfat, some network and FUSE mounts).
// Stateless; safe from any thread.
#pragma once
#include <string_view>
#include <sys/types.h>

#include "groundwork/shared/Error.h"

namespace vog {

class FileOwner {
 public:
  // `path` names the file in the error: "failed to change ownership of
  // <path>", with the failed call's errno.
  [[nodiscard]] static Result<void> give(int fd, uid_t uid, gid_t gid, std::string_view path);
};

}  // namespace vog
