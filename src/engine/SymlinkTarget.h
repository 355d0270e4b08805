// SymlinkTarget reads a symbolic link's target text whole, as bytes: no
// length limit and no change to targets that are not UTF-8. Stateless;
// callable from any thread.
#pragma once
#include <sys/stat.h>

#include <string>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class SymlinkTarget {
 public:
  // st is the link's lstat result; its size only sizes the first buffer.
  // Fails in "UnixErrorDomain" with errno, "failed to read symlink <path>".
  [[nodiscard]] static Result<Bytes> read(const std::string& path, const struct stat& st);
};

}  // namespace vog
