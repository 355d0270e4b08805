#include "engine/SymlinkTarget.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vog {

Result<Bytes> SymlinkTarget::read(const std::string& path, const struct stat& st) {
  // lstat's size may be 0 (some file systems) or stale (the link was
  // replaced); a read that fills the buffer may have been cut, so it is
  // repeated with a bigger one.
  std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256;
  for (;;) {
    Bytes buf(size);
    const ssize_t n = ::readlink(path.c_str(), reinterpret_cast<char*>(buf.data()), buf.size());
    if (n < 0) {
      const int e = errno;
      return fail(unixError(e, fmt::format("failed to read symlink {}", path), fmt::format("readlink({})", path)));
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    size *= 2;
  }
}

}  // namespace vog
