/*
 * Keeps a set of destination paths in memory and in a cache file of one name per line, separate
 * for each target and computer. Lookups and changes first call refresh, which parses the file
 * again only when its identity differs from the one in seen_. A change then rewrites the whole
 * file through save, which stores the new identity so that the object's own write is not read
 * back. If saving fails, the set in memory carries on alone.
 */
#include "repository/FailedWriteRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

namespace {
// Far more names than failed writes ever leave; a longer file is no record.
constexpr std::uint64_t kMaximumLength = 16 << 20;
}  // namespace

FailedWriteRecord::Identity FailedWriteRecord::identityOf(const struct stat& st) {
  // Modification time becomes one count of nanoseconds: 2 s and 5 ns give 2,000,000,005. A rewrite
  // of equal length thus still shows through its time or inode.
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FailedWriteRecord::FailedWriteRecord(const Target& target, std::string_view computerUUID)
    : path_(pathFor(target, computerUUID)) {}

std::string FailedWriteRecord::pathFor(const Target& target, std::string_view computerUUID) {
  return fmt::format("{}/{}/{}/failedwrites", UserLibrary::vogCachePath(), target.targetUUID(), computerUUID);
}

void FailedWriteRecord::refresh() {
  auto opened = LocalCacheFile::openRegularFile(path_);
  if (!opened) {
    // A missing file after one was seen means the record was emptied elsewhere, so the names go
    // too. With seen_ unset after an earlier read, they exist only here and must survive.
    if (opened.error().domain() == kUnixErrorDomain && opened.error().code() == ENOENT) {
      // Still no file: what this process noted and could not keep stays.
      if (read_ && !seen_) return;
      names_.clear();
      seen_.reset();
    } else if (!read_) {
      // What is kept stays believed; an unreadable file adds nothing to it.
      LogWarn("the record of failed writes {} cannot be read: {}", path_, opened.error().localizedDescription());
    }
    read_ = true;
    return;
  }
  struct stat st {};
  // Leaves read_ and seen_ as they were, so the next call tries again.
  if (::fstat(opened->get(), &st) != 0) return;
  const Identity identity = identityOf(st);
  if (read_ && seen_ == identity) return;
  read_ = true;
  std::string text;
  // A file over 16 MiB is not read; text stays empty, fails the first-line test below and yields
  // no names.
  if (static_cast<std::uint64_t>(st.st_size) <= kMaximumLength) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(opened->get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  // Set before the content is judged, so an unreadable format is warned about once and not parsed
  // again until the file changes.
  seen_ = identity;
  names_.clear();
  std::string_view rest(text);
  const auto lineEnd = rest.find('\n');
  if (rest.substr(0, lineEnd) != kFirstLine) {
    LogWarn("the record of failed writes {} is not one this version reads; ignoring it", path_);
    return;
  }
  rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // A line cut short by a full disk names nothing.
    if (end == std::string_view::npos) break;
    if (end > 0) names_.emplace(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
}

bool FailedWriteRecord::contains(std::string_view destinationPath) {
  refresh();
  return names_.contains(destinationPath);
}

void FailedWriteRecord::add(std::string_view destinationPath, std::string_view why) {
  if (destinationPath.find('\n') != std::string_view::npos) {
    LogError("cannot record the failed write of {}: its name holds a line end", destinationPath);
    return;
  }
  // Picks up names written by others first, since save replaces the whole file and would drop
  // them.
  refresh();
  if (!names_.emplace(destinationPath).second) return;
  save(why);
}

void FailedWriteRecord::remove(std::string_view destinationPath) {
  refresh();
  auto it = names_.find(destinationPath);
  if (it == names_.end()) return;
  names_.erase(it);
  save({});
}

void FailedWriteRecord::save(std::string_view why) {
  Result<void> kept;
  if (names_.empty()) {
    // An empty set is stored as no file, which refresh reads as no names.
    kept = LocalCacheFile::remove(path_);
  } else {
    std::string text(kFirstLine);
    text += '\n';
    for (const std::string& name : names_) {
      text += name;
      text += '\n';
    }
    kept = LocalCacheFile::write(
        path_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  if (!kept) {
    // The names stay believed in this process while the file is the one read.
    if (why.empty()) {
      LogError("could not update the record of failed writes {}: {}", path_, kept.error().localizedDescription());
    } else {
      LogError("could not record in {} that a write failed ({}): {}", path_, why, kept.error().localizedDescription());
    }
    // seen_ keeps its old value, so the next refresh finds the file unchanged and does not
    // overwrite the newer set with it.
    return;
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    // The usual outcome after the file was removed: with seen_ unset, refresh accepts the missing
    // file, and would read any file that appears later.
    seen_.reset();
    return;
  }
  seen_ = identityOf(st);
}

}  // namespace vog
