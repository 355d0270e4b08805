// The mounted file systems, read from /proc/self/mountinfo, and the questions
// asked of them: which mount point holds a path, the list of volumes, a
// volume's name and URL. An FSStat instance is used by one thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Error.h"
#include "groundwork/shared/Volume.h"

namespace vog {

class FSStat {
 public:
  // One mounted file system. The type number is the device number (major
  // and minor) from mountinfo, Linux having no type numbers; the owner is 0.
  struct Entry {
    std::string fsTypeName;
    std::string mountPoint;
    std::string mountedFrom;
    std::uint32_t fsType = 0;
    std::uint32_t owner = 0;
  };

  std::string_view errorDomain() const { return "FSStatErrorDomain"; }

  // Replaces the held entries with a fresh read of /proc/self/mountinfo.
  [[nodiscard]] Result<void> loadFSStat();
  const std::vector<Entry>& entries() const { return entries_; }

  // The mount point of the volume that holds the path ("/" when no other).
  [[nodiscard]] Result<std::string> mountPointForPath(std::string_view path);
  [[nodiscard]] Result<std::vector<Volume>> mountedVolumes();
  // The last component of the mount point that holds the path ("/" for the
  // root); "" on any failure.
  std::string volumeNameForPath(std::string_view path);
  // "file://localhost" followed by the percent-escaped mount point.
  [[nodiscard]] Result<std::string> urlForMountPoint(std::string_view mountPoint);

  // The longest mount point (other than "/") that is the path or one of its
  // ancestors, by the rule of comparing "M/" with the path followed by "/".
  static std::string mountPointForPath(std::string_view path, std::vector<std::string> mountPoints);
  // Parses mountinfo text; octal escapes (\040 and the like) are undone.
  static std::vector<Entry> parseMountInfo(std::string_view text);

 private:
  std::vector<Entry> entries_;
};

}  // namespace vog
