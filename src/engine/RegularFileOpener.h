// RegularFileOpener opens, for reading, a path that lstat reported as a
// regular file, and makes sure that what it opened is still that file: it
// never follows a final symbolic link, never blocks on a FIFO put in the
// file's place, and refuses anything whose device and inode differ from the
// lstat result. Stateless; callable from any thread.
#pragma once
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

class RegularFileOpener {
 public:
  static constexpr std::string_view errorDomain() { return "RegularFileOpenerErrorDomain"; }
  // The path no longer names the regular file that lstat saw.
  static constexpr std::int64_t kReplaced = -1;

  // Opens path O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC and checks with fstat
  // that it is a regular file with lstatResult's st_dev and st_ino. Fails in
  // "UnixErrorDomain" ("failed to open <path>") or with kReplaced.
  [[nodiscard]] static Result<UniqueFd> open(const std::string& path, const struct stat& lstatResult);
};

}  // namespace vog
