#include "engine/WriterVisibility.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

namespace {

// What is known where the file system could not be asked.
constexpr WriterVisibility::Verdict kCannotTell{true, true};

// Where a read fault maps a shared page writable (no page_mkwrite), only a
// write fault moves the times.
bool mappedWritesNeedNotMoveTimes(decltype(statfs::f_type) type) {
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC || type == HUGETLBFS_MAGIC;
}

// The next field of a mountinfo line (separated by one space).
std::string_view nextField(std::string_view& line) {
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return field;
}

// mountinfo escapes a space, a tab, a line end, a backslash (and in an
// option value also "," and "=") as \ooo.
std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The text of /proc/self/mountinfo, or nullopt when it cannot be read whole
// within the bound.
std::optional<std::string> readMountInfo() {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > WriterVisibility::kMaxMountInfoBytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether writes through a mapping need not move times on the overlay that
// fd lies on: as on its upper layer (never itself an overlay).
bool overlayTimesMissMappedWrites(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) {
    LogDetail("cannot find the mount of an overlay (statx)");
    return true;
  }
  const std::optional<std::string> mountInfo = readMountInfo();
  if (!mountInfo) {
    LogDetail("cannot read the mounts to find the upper layer of overlay mount {}", sx.stx_mnt_id);
    return true;
  }
  const std::optional<std::string> upper = WriterVisibility::overlayUpperDir(*mountInfo, sx.stx_mnt_id);
  if (!upper) {
    LogDetail("overlay mount {} is not among the mounts", sx.stx_mnt_id);
    return true;
  }
  // Without an upper layer nothing writes through the overlay.
  if (upper->empty()) return false;
  // A relative path was relative to the mounting program's folder.
  struct statfs fs {};
  if (upper->front() != '/' || ::statfs(upper->c_str(), &fs) != 0) {
    LogDetail("cannot look at the upper layer {} of overlay mount {}", *upper, sx.stx_mnt_id);
    return true;
  }
  return mappedWritesNeedNotMoveTimes(fs.f_type);
}

}  // namespace

WriterVisibility::Verdict WriterVisibility::ofDescriptor(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return kCannotTell;
  if (mappedWritesNeedNotMoveTimes(fs.f_type)) return {.timesMissMappedWrites = true, .leaseMissesWriters = false};
  switch (fs.f_type) {
    case FUSE_SUPER_MAGIC: return {.timesMissMappedWrites = false, .leaseMissesWriters = true};
    case OVERLAYFS_SUPER_MAGIC:
      return {.timesMissMappedWrites = overlayTimesMissMappedWrites(fd), .leaseMissesWriters = true};
    default: return {};
  }
}

std::optional<std::string> WriterVisibility::overlayUpperDir(std::string_view mountInfo, std::uint64_t mountID) {
  while (!mountInfo.empty()) {
    const std::size_t end = mountInfo.find('\n');
    std::string_view line = mountInfo.substr(0, end);
    mountInfo.remove_prefix(end == std::string_view::npos ? mountInfo.size() : end + 1);
    const std::string_view idText = nextField(line);
    std::uint64_t id = 0;
    const auto [idEnd, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (ec != std::errc() || idEnd != idText.data() + idText.size() || id != mountID) continue;
    // The optional fields end with a lone "-"; the file system type, the
    // source and the super options follow.
    bool separated = false;
    while (!separated && !line.empty()) separated = nextField(line) == "-";
    if (nextField(line) != "overlay") return std::nullopt;
    nextField(line);
    // A line cut before its super options tells nothing.
    if (line.empty()) return std::nullopt;
    std::string_view options = nextField(line);
    while (!options.empty()) {
      const std::size_t comma = options.find(',');
      const std::string_view option = options.substr(0, comma);
      options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
      if (option.starts_with("upperdir=")) return unescaped(option.substr(9));
    }
    return std::string();
  }
  return std::nullopt;
}

const WriterVisibility::Verdict& WriterVisibility::at(int dirFD, const char* name, const struct stat& st) {
  if (auto known = byDevice_.find(st.st_dev); known != byDevice_.end()) return known->second;
  UniqueFd fd(::openat(dirFD, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return ofOpenFile(fd.get(), st);
}

const WriterVisibility::Verdict& WriterVisibility::ofOpenFile(int fd, const struct stat& st) {
  if (auto known = byDevice_.find(st.st_dev); known != byDevice_.end()) return known->second;
  struct stat opened {};
  if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev) return kCannotTell;
  return byDevice_.emplace(st.st_dev, ofDescriptor(fd)).first->second;
}

}  // namespace vog
