// The catalog attributes of one file system item that the records keep:
// Finder flags (always 0 on Linux) and the creation time, from statx's birth
// time where the file system records it (0 and 0 elsewhere). An immutable
// value; safe to share between threads.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class FileAttributes {
 public:
  static constexpr std::string_view errorDomain() { return "FileAttributesErrorDomain"; }

  FileAttributes() = default;
  FileAttributes(std::int32_t finderFlags, std::int32_t extendedFinderFlags, std::int64_t createTimeSec,
                 std::int64_t createTimeNsec)
      : finderFlags_(finderFlags), extendedFinderFlags_(extendedFinderFlags), createTime_sec_(createTimeSec),
        createTime_nsec_(createTimeNsec) {}

  // The attributes of the path (not following a final symbolic link); st is
  // the caller's lstat record. Values that cannot be read are 0, not an error.
  [[nodiscard]] static Result<FileAttributes> create(const std::string& path, const struct stat& st);

  std::int32_t finderFlags() const { return finderFlags_; }
  std::int32_t extendedFinderFlags() const { return extendedFinderFlags_; }
  std::int64_t createTime_sec() const { return createTime_sec_; }
  std::int64_t createTime_nsec() const { return createTime_nsec_; }

  bool operator==(const FileAttributes&) const = default;

 private:
  std::int32_t finderFlags_ = 0;
  std::int32_t extendedFinderFlags_ = 0;
  std::int64_t createTime_sec_ = 0;
  std::int64_t createTime_nsec_ = 0;
};

}  // namespace vog
