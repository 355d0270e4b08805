#include "groundwork/io/Streams.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/FDOutputStream.h"
#include "groundwork/shared/FileOwner.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/NoFollowPath.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

namespace {

std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness, not secrecy, is what matters here: O_EXCL decides.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 20) ^ ++counter;
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }
  std::string out;
  for (std::uint8_t b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// "<name>.vogtmp.XXXXXX": a temporary of some target in the folder.
bool isTemporaryName(std::string_view entry) {
  const auto marker = entry.rfind(Streams::kTemporaryMarker);
  return marker != std::string_view::npos && marker > 0 &&
         entry.size() == marker + Streams::kTemporaryMarker.size() + 6;
}

// Temporaries left by a writer that was killed are removed the first time
// this process writes into their folder. A live writer holds a lock on its
// temporary, so only files nobody holds are removed.
void removeStaleTemporaries(int dirFD, const std::string& dirPath) {
  static std::mutex lock;
  static std::set<std::tuple<dev_t, ino_t, std::string>> cleared;
  struct stat dirSt;
  if (::fstat(dirFD, &dirSt) != 0) return;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!cleared.insert({dirSt.st_dev, dirSt.st_ino, dirPath}).second) return;
  }
  UniqueFd listFD(::openat(dirFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listFD) return;
  DIR* d = ::fdopendir(listFD.get());
  if (!d) return;
  listFD.release();  // closedir closes it
  while (const dirent* e = ::readdir(d)) {
    if (!isTemporaryName(e->d_name)) continue;
    const UniqueFd fd(::openat(dirFD, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat held, named;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) &&
        ::fstatat(dirFD, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      if (::unlinkat(dirFD, e->d_name, 0) == 0) LogInfo("removed stale temporary file {}/{}", dirPath, e->d_name);
    }
  }
  ::closedir(d);
}

}  // namespace

Result<std::uint64_t> Streams::transferFrom(InputStream& is, OutputStream& os) {
  BufferedOutputStream bos(os);
  return transferFrom(is, bos);
}

Result<std::uint64_t> Streams::transferFrom(InputStream& is, BufferedOutputStream& bos) {
  constexpr std::size_t kBlock = 4096;
  std::uint8_t buf[kBlock];
  std::uint64_t copied = 0;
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
    copied += static_cast<std::uint64_t>(*n);
  }
  auto flushed = bos.flush();
  if (!loop) return std::unexpected(std::move(loop).error());
  if (!flushed) return std::unexpected(std::move(flushed).error());
  return copied;
}

Result<std::uint64_t> Streams::transferFromAtomicallyToFile(InputStream& is, const std::string& path) {
  return transferFromAtomicallyToFile(is, path, ::getuid(), ::getgid());
}

Result<std::uint64_t> Streams::transferFromAtomicallyToFile(InputStream& is, const std::string& path, uid_t targetUID,
                                                            gid_t targetGID) {
  const auto slash = path.rfind('/');
  const std::string dirPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string templateText = fmt::format("{}{}XXXXXX", path, kTemporaryMarker);
  auto madeTemp = [&](int e) {
    return std::unexpected(unixError(e, fmt::format("failed to make temp file with template {}", templateText),
                                     fmt::format("open({})", templateText)));
  };
  if (name.empty() || name == "." || name == "..") return madeTemp(EISDIR);

  // Written for another user (a helper with more rights): no link anywhere
  // in the path is followed, and ownership is set on the open file only.
  auto dir = NoFollowPath::openDirectory(dirPath, NoFollowPath::mustNotFollowLinksFor(targetUID));
  if (!dir) return madeTemp(static_cast<int>(dir.error().code()));
  const UniqueFd dirFD = std::move(*dir);
  removeStaleTemporaries(dirFD.get(), dirPath);

  std::string tempName;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tempName = name + std::string(kTemporaryMarker) + randomSuffix();
    fd.reset(::openat(dirFD.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return madeTemp(errno);
    }
    // The lock marks the file as live for other processes' clean-up; one
    // that removed it before we held the lock leaves it unlinked: try again.
    struct stat st;
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) fd.reset();
  }
  if (!fd) return madeTemp(EEXIST);
  const std::string tempPath = dirPath + "/" + tempName;
  auto failWith = [&](Error err, bool logTransfer) -> Result<std::uint64_t> {
    fd.reset();
    ::unlinkat(dirFD.get(), tempName.c_str(), 0);
    if (logTransfer) LogError("error transferring bytes to {}", path);
    return std::unexpected(std::move(err));
  };

  if (auto owned = FileOwner::give(fd.get(), targetUID, targetGID, tempPath); !owned) {
    return failWith(owned.error(), false);
  }
  FDOutputStream fos(fd.get());
  auto written = transferFrom(is, fos);
  if (!written) return failWith(written.error(), true);
  // The bytes reach the disk before the name does: a crash never leaves an
  // empty or partial file under the target's name.
  int synced;
  do {
    synced = ::fsync(fd.get());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) {
    const int e = errno;
    return failWith(unixError(e, fmt::format("failed to sync {}", tempPath), fmt::format("fsync({})", tempPath)),
                    true);
  }
  // Within the folder we opened; a link put under the target's name is
  // replaced, never followed.
  if (::renameat(dirFD.get(), tempName.c_str(), dirFD.get(), name.c_str()) != 0) {
    const int e = errno;
    return failWith(unixError(e, fmt::format("failed to rename {} to {}", tempPath, path),
                              fmt::format("rename({}, {})", tempPath, path)),
                    true);
  }
  return *written;
}

Result<void> Streams::writeData(std::span<const std::uint8_t> data, const std::string& path, uid_t targetUID,
                                gid_t targetGID) {
  auto is = DataInputStream::overView(data, "no description");
  VOG_TRYV(transferFromAtomicallyToFile(*is, path, targetUID, targetGID));
  return {};
}

}  // namespace vog
