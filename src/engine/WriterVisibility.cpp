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

using Cause = WriterVisibility::Cause;

// What is known where the file system could not be asked.
constexpr WriterVisibility::Verdict kCannotTell{true, true, Cause::kNotAsked};

// Where a read fault maps a shared page writable (no page_mkwrite), only a
// write fault moves the times: the cause, for the file system itself or an
// overlay's upper layer; none where the times show every write.
std::optional<Cause> timesMissMappedWrites(decltype(statfs::f_type) type, bool asUpperLayer) {
  switch (type) {
    case TMPFS_MAGIC: return asUpperLayer ? Cause::kOverlayOnTmpfs : Cause::kTmpfs;
    case RAMFS_MAGIC: return asUpperLayer ? Cause::kOverlayOnRamfs : Cause::kRamfs;
    case HUGETLBFS_MAGIC: return asUpperLayer ? Cause::kOverlayOnHugetlbfs : Cause::kHugetlbfs;
    default: return std::nullopt;
  }
}

// The next field of a mountinfo line (separated by one space).
std::string_view nextField(std::string_view& line) {
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return field;
}

// The next line of a mountinfo text and its mount id (nullopt for a line
// that does not start with one).
std::string_view nextLine(std::string_view& text, std::optional<std::uint64_t>& id) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  const std::string_view idText = nextField(line);
  std::uint64_t value = 0;
  const auto [idEnd, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), value);
  id = ec == std::errc() && idEnd == idText.data() + idText.size() ? std::optional(value) : std::nullopt;
  return line;
}

// mountinfo escapes a space, a tab, a line end, a backslash (and in an
// option value also "," and "=") as \ooo.
std::string octalUnescaped(std::string_view text) {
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

// overlayfs keeps a layer's path as the mount option gave it, where a
// backslash makes the next character plain (a comma, a colon, a backslash),
// and drops each such backslash when it looks the path up.
std::string overlayUnescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    if (i < text.size()) out += text[i];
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

// The mount id statx gives for fd, or nullopt.
std::optional<std::uint64_t> mountIDOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return sx.stx_mnt_id;
}

// The attributes of a folder that tell it from another: owner, mode, times
// to the nanosecond and, where the file system tells it, its birth.
std::optional<struct statx> folderAttributesOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH,
              STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) != 0) {
    return std::nullopt;
  }
  return sx;
}

bool sameTime(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFolderAttributes(const struct statx& a, const struct statx& b) {
  if (a.stx_mode != b.stx_mode || a.stx_uid != b.stx_uid || a.stx_gid != b.stx_gid) return false;
  if (!sameTime(a.stx_mtime, b.stx_mtime) || !sameTime(a.stx_ctime, b.stx_ctime)) return false;
  return (a.stx_mask & b.stx_mask & STATX_BTIME) == 0 || sameTime(a.stx_btime, b.stx_btime);
}

// Whether the folder upperFD is the upper layer of overlay mount overlayID:
// the overlay's root answers with the attributes of the layer's folder of
// the same place (only its device and inode are the overlay's own). Read
// layer, overlay, layer again, so that an entry made meanwhile (which moves
// the folder's times) is no evidence either way.
bool showsItselfAsTheUpperLayer(std::string_view mountInfo, std::uint64_t overlayID, int upperFD) {
  const std::optional<WriterVisibility::MountPlace> place = WriterVisibility::mountPlace(mountInfo, overlayID);
  if (!place || place->root.empty() || place->root.front() != '/' || place->mountPoint.empty()) return false;
  UniqueFd overlayRoot(::open(place->mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!overlayRoot || mountIDOf(overlayRoot.get()) != overlayID) return false;
  // The mount's root is that folder of the overlay: the same place below the layer.
  const std::string below = place->root.substr(1);
  UniqueFd layer(::openat(upperFD, below.empty() ? "." : below.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!layer) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = folderAttributesOf(layer.get());
    const auto shown = folderAttributesOf(overlayRoot.get());
    const auto after = folderAttributesOf(layer.get());
    if (!before || !shown || !after) return false;
    if (sameFolderAttributes(*before, *after)) return sameFolderAttributes(*before, *shown);
  }
  return false;
}

// Whether writes through a mapping need not move times on the overlay that
// fd lies on, and why: as on its upper layer (never itself an overlay).
std::optional<Cause> overlayTimesMissMappedWrites(int fd) {
  // The descriptor holds the overlay's mount: its id stays its own.
  const std::optional<std::uint64_t> overlayID = mountIDOf(fd);
  if (!overlayID) {
    LogDetail("cannot find the mount of an overlay (statx)");
    return Cause::kOverlayUpperNotFound;
  }
  const std::optional<std::string> mountInfo = readMountInfo();
  if (!mountInfo) {
    LogDetail("cannot read the mounts to find the upper layer of overlay mount {}", *overlayID);
    return Cause::kOverlayUpperNotFound;
  }
  const std::optional<std::string> upper = WriterVisibility::overlayUpperDir(*mountInfo, *overlayID);
  if (!upper) {
    LogDetail("overlay mount {} is not among the mounts", *overlayID);
    return Cause::kOverlayUpperNotFound;
  }
  // Without an upper layer nothing writes through the overlay.
  if (upper->empty()) return std::nullopt;
  // A relative path was relative to the mounting program's folder. The
  // kernel followed links in the path when it mounted the overlay.
  UniqueFd upperFD(upper->front() == '/' ? ::open(upper->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
  struct statfs fs {};
  if (!upperFD || ::fstatfs(upperFD.get(), &fs) != 0) {
    LogDetail("cannot look at the upper layer {} of overlay mount {}", *upper, *overlayID);
    return Cause::kOverlayUpperNotFound;
  }
  // The path leads to the layer the overlay holds only where nothing was
  // mounted on it since: its mount is older than the overlay. Held open, it
  // keeps its id while the mounts are read again.
  const std::optional<std::uint64_t> upperID = mountIDOf(upperFD.get());
  const std::optional<std::string> mountsNow = upperID ? readMountInfo() : std::nullopt;
  if (!mountsNow) {
    LogDetail("cannot find the mount of the upper layer {} of overlay mount {}", *upper, *overlayID);
    return Cause::kOverlayUpperNotFound;
  }
  if (!WriterVisibility::listedBefore(*mountsNow, *upperID, *overlayID)) {
    LogDetail("the upper layer {} of overlay mount {} leads into mount {}, which is not older", *upper, *overlayID,
              *upperID);
    return Cause::kOverlayUpperPathNewer;
  }
  // The kernel followed the path when it mounted the overlay: a link on it
  // pointed elsewhere since, or a folder on it renamed and another made in
  // its place, leads to a folder that is not the layer.
  if (!showsItselfAsTheUpperLayer(*mountsNow, *overlayID, upperFD.get())) {
    LogDetail("the upper layer {} of overlay mount {} leads to a folder that is not the layer", *upper, *overlayID);
    return Cause::kOverlayUpperNotTheLayer;
  }
  return timesMissMappedWrites(fs.f_type, true);
}

}  // namespace

WriterVisibility::Verdict WriterVisibility::ofDescriptor(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return kCannotTell;
  if (const auto cause = timesMissMappedWrites(fs.f_type, false)) {
    return {.timesMissMappedWrites = true, .leaseMissesWriters = false, .cause = *cause};
  }
  switch (fs.f_type) {
    case FUSE_SUPER_MAGIC: return {.timesMissMappedWrites = false, .leaseMissesWriters = true};
    case OVERLAYFS_SUPER_MAGIC: {
      const std::optional<Cause> cause = overlayTimesMissMappedWrites(fd);
      return {.timesMissMappedWrites = cause.has_value(),
              .leaseMissesWriters = true,
              .cause = cause.value_or(Cause::kTimesShowWrites)};
    }
    default: return {};
  }
}

std::optional<std::string> WriterVisibility::overlayUpperDir(std::string_view mountInfo, std::uint64_t mountID) {
  while (!mountInfo.empty()) {
    std::optional<std::uint64_t> id;
    std::string_view line = nextLine(mountInfo, id);
    if (id != mountID) continue;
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
      if (option.starts_with("upperdir=")) return overlayUnescaped(octalUnescaped(option.substr(9)));
    }
    return std::string();
  }
  return std::nullopt;
}

std::optional<WriterVisibility::MountPlace> WriterVisibility::mountPlace(std::string_view mountInfo,
                                                                         std::uint64_t mountID) {
  while (!mountInfo.empty()) {
    std::optional<std::uint64_t> id;
    std::string_view line = nextLine(mountInfo, id);
    if (id != mountID) continue;
    nextField(line);  // the parent's id
    nextField(line);  // major:minor
    const std::string_view root = nextField(line);
    const std::string_view mountPoint = nextField(line);
    if (root.empty() || mountPoint.empty()) return std::nullopt;
    return MountPlace{octalUnescaped(root), octalUnescaped(mountPoint)};
  }
  return std::nullopt;
}

bool WriterVisibility::listedBefore(std::string_view mountInfo, std::uint64_t mountID, std::uint64_t laterID) {
  bool seen = false;
  while (!mountInfo.empty()) {
    std::optional<std::uint64_t> id;
    nextLine(mountInfo, id);
    if (id == laterID) return seen;
    if (id == mountID) seen = true;
  }
  return false;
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
