// FileAttributes captures what the backup keeps of an item beside its stat
// fields: the creation time (the file system's birth time on Linux, 0 where
// it records none) and the Finder values, which Linux does not have and which
// therefore take their "not captured" values. Immutable once made; a value,
// safe to share between threads. The tree records read four of its values;
// the appliers are for the restore side; nothing in the backup calls them.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class FileAttributes {
 public:
  static constexpr std::string_view errorDomain() { return "FileAttributesErrorDomain"; }

  // Captures the attributes of the item itself (a final symbolic link is not
  // followed); of the given lstat result only the file type is used. A link
  // whose target does not exist is captured with targetExists false and zero
  // values, without error.
  [[nodiscard]] static Result<FileAttributes> createWithPath(const std::string& path, const struct stat& st);
  // As createWithPath, but values that cannot be read are 0 rather than an
  // error: what a tree records for its folder.
  [[nodiscard]] static Result<FileAttributes> create(const std::string& path, const struct stat& st);

  FileAttributes() = default;
  FileAttributes(std::int32_t finderFlags, std::int32_t extendedFinderFlags, std::int64_t createTimeSec,
                 std::int64_t createTimeNsec)
      : createTime_sec_(createTimeSec), createTime_nsec_(createTimeNsec), finderFlags_(finderFlags),
        extendedFinderFlags_(extendedFinderFlags) {}
  bool operator==(const FileAttributes&) const = default;

  bool targetExists() const { return targetExists_; }
  std::int32_t finderFlags() const { return finderFlags_; }
  std::int32_t extendedFinderFlags() const { return extendedFinderFlags_; }
  // Empty for a folder; absent for anything else (no type on Linux).
  const std::optional<std::string>& finderFileType() const { return finderFileType_; }
  const std::optional<std::string>& finderFileCreator() const { return finderFileCreator_; }
  std::int64_t createTime_sec() const { return createTime_sec_; }
  std::int64_t createTime_nsec() const { return createTime_nsec_; }
  bool isFileExtensionHidden() const { return isFileExtensionHidden_; }

  // Restore-side appliers. Those whose values Linux does not keep (Finder
  // type, creator and flags, extension hidden, st_flags, creation time)
  // succeed without doing anything.
  [[nodiscard]] static Result<void> applyFinderFileType(const std::optional<std::string>& type,
                                                        const std::optional<std::string>& creator,
                                                        const std::string& path);
  [[nodiscard]] static Result<void> applyFlags(std::int64_t flags, const std::string& path);
  [[nodiscard]] static Result<void> applyFinderFlags(std::int32_t flags, const std::string& path, bool isDirectory);
  [[nodiscard]] static Result<void> applyExtendedFinderFlags(std::int32_t flags, const std::string& path,
                                                             bool isDirectory);
  [[nodiscard]] static Result<void> applyFileExtensionHidden(bool hidden, const std::string& path);
  [[nodiscard]] static Result<void> applyCreateTime(std::int64_t sec, std::int64_t nsec, const std::string& path);
  [[nodiscard]] static Result<void> applyUID(std::int32_t uid, std::int32_t gid, const std::string& path);
  [[nodiscard]] static Result<void> applyMode(std::int32_t mode, const std::string& path, bool isDirectory);
  [[nodiscard]] static Result<void> applyMTime(std::int64_t sec, std::int64_t nsec, const std::string& path);

 private:
  bool targetExists_ = true;
  std::int64_t createTime_sec_ = 0;
  std::int64_t createTime_nsec_ = 0;
  std::int32_t finderFlags_ = 0;
  std::int32_t extendedFinderFlags_ = 0;
  std::optional<std::string> finderFileType_;
  std::optional<std::string> finderFileCreator_;
  bool isFileExtensionHidden_ = false;
};

}  // namespace vog
