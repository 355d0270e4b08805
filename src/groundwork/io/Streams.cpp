#include "groundwork/io/Streams.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/FDOutputStream.h"
#include "groundwork/shared/Log.h"

namespace vog {

Result<void> Streams::transferFrom(InputStream& is, OutputStream& os, std::uint64_t* bytesWritten) {
  BufferedOutputStream bos(os);
  return transferFrom(is, bos, bytesWritten);
}

Result<void> Streams::transferFrom(InputStream& is, BufferedOutputStream& bos, std::uint64_t* bytesWritten) {
  constexpr std::size_t kBlock = 4096;
  std::uint8_t buf[kBlock];
  Result<void> loop;
  for (;;) {
    auto n = is.read(buf, kBlock);
    if (!n) {
      loop = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = bos.writeFully(buf, static_cast<std::uint64_t>(*n)); !w) {
      loop = w;
      break;
    }
    if (bytesWritten) *bytesWritten += static_cast<std::uint64_t>(*n);
  }
  auto flushed = bos.flush();
  if (!loop) return loop;
  return flushed;
}

Result<void> Streams::transferFromAtomicallyToFile(InputStream& is, const std::string& path,
                                                   std::uint64_t* bytesWritten) {
  return transferFromAtomicallyToFile(is, path, ::getuid(), ::getgid(), bytesWritten);
}

Result<void> Streams::transferFromAtomicallyToFile(InputStream& is, const std::string& path, uid_t targetUID,
                                                   gid_t targetGID, std::uint64_t* bytesWritten) {
  std::string tempPath = path + ".XXXXXX";
  // mkostemp creates the file with mode 0600, which the target keeps.
  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("failed to make temp file with template {}.XXXXXX", path),
                                     fmt::format("mkstemp({}.XXXXXX)", path)));
  }
  auto failWith = [&](Error err, bool logTransfer) -> Result<void> {
    ::close(fd);
    ::unlink(tempPath.c_str());
    if (logTransfer) LogError("error transferring bytes to {}", path);
    return std::unexpected(std::move(err));
  };

  if (::fchown(fd, targetUID, targetGID) != 0) {
    const int e = errno;
    return failWith(unixError(e, fmt::format("failed to change ownership of {}", tempPath),
                              fmt::format("fchown({})", tempPath)),
                    false);
  }
  FDOutputStream fos(fd);
  std::uint64_t written = 0;
  if (auto r = transferFrom(is, fos, &written); !r) return failWith(r.error(), true);
  // The bytes reach the disk before the name does: a crash never leaves an
  // empty or partial file under the target's name.
  int synced;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) {
    const int e = errno;
    return failWith(unixError(e, fmt::format("failed to sync {}", tempPath), fmt::format("fsync({})", tempPath)),
                    true);
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const int e = errno;
    return failWith(unixError(e, fmt::format("failed to rename {} to {}", tempPath, path),
                              fmt::format("rename({}, {})", tempPath, path)),
                    true);
  }
  ::close(fd);
  if (bytesWritten) *bytesWritten = written;
  return {};
}

Result<void> Streams::writeData(std::span<const std::uint8_t> data, const std::string& path, uid_t targetUID,
                                gid_t targetGID, std::uint64_t* bytesWritten) {
  auto is = DataInputStream::overView(data, "no description");
  return transferFromAtomicallyToFile(*is, path, targetUID, targetGID, bytesWritten);
}

}  // namespace vog
