#include "repository/LocalCacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "groundwork/io/Streams.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

namespace {

constexpr std::string_view kNotARegularFileKey = "notARegularFile";

bool isSomethingElseThanARegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error LocalCacheFile::notARegularFileError(const std::string& path) {
  return Error(kUnixErrorDomain, EINVAL,
               fmt::format("{} is not a regular file; this program keeps its cache records only in regular files "
                           "(remove it to go on)",
                           path))
      .withUserInfo(kNotARegularFileKey, static_cast<std::int64_t>(1));
}

bool LocalCacheFile::isNotARegularFileError(const Error& error) {
  return error.userInfoInt(kNotARegularFileKey).has_value();
}

Result<UniqueFd> LocalCacheFile::openRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT) return fail(kUnixErrorDomain, ENOENT, fmt::format("{} does not exist", path));
    // What cannot be opened may still be there: a symbolic link (ELOOP), a
    // Unix socket (ENXIO), a device or pipe that is not ours to open.
    if (isSomethingElseThanARegularFile(path)) return std::unexpected(notARegularFileError(path));
    return std::unexpected(unixError(e, fmt::format("failed to open {}", path), fmt::format("open({})", path)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("failed to stat {}", path), fmt::format("fstat({})", path)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(notARegularFileError(path));
  return fd;
}

Result<std::optional<Bytes>> LocalCacheFile::read(const std::string& path, std::uint64_t maxSize) {
  auto opened = openRegularFile(path);
  if (!opened) {
    if (opened.error().domain() == kUnixErrorDomain && opened.error().code() == ENOENT) return std::optional<Bytes>();
    return std::unexpected(opened.error());
  }
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("failed to stat {}", path), fmt::format("fstat({})", path)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > maxSize) {
    return fail(kUnixErrorDomain, EFBIG, fmt::format("{} is {} bytes, more than {}", path, size, maxSize));
  }
  // Filled in steps as the bytes arrive, so a size that the file does not
  // really hold (a sparse file) never reserves memory it cannot back.
  constexpr std::size_t kStep = 1 << 20;
  Bytes data;
  std::size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      if (done >= size) break;
      data.resize(done + static_cast<std::size_t>(std::min<std::uint64_t>(kStep, size - done)));
    }
    const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      return std::unexpected(unixError(e, fmt::format("failed to read {}", path), fmt::format("read({})", path)));
    }
    if (n == 0) break;  // the file shrank meanwhile: what is there is checked by the caller
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  // The copy is read once per job; keep it out of the page cache.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  return std::optional<Bytes>(std::move(data));
}

Result<void> LocalCacheFile::write(const std::string& path, std::span<const std::uint8_t> data) {
  const auto& owner = CacheOwnership::shared();
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(path, owner.uid(), owner.gid()));
  return Streams::writeData(data, path, owner.uid(), owner.gid());
}

Result<void> LocalCacheFile::removeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links themselves, never what they point at
  if (ec) return fail(kUnixErrorDomain, ec.value(), fmt::format("failed to delete {}: {}", path, ec.message()));
  return {};
}

Result<void> LocalCacheFile::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    // A folder is never removed here: what is in it was not put there by
    // this program.
    if (isFolder(path)) return std::unexpected(notARegularFileError(path));
    return std::unexpected(unixError(e, fmt::format("failed to delete {}", path), fmt::format("unlink({})", path)));
  }
  return {};
}

}  // namespace vog
