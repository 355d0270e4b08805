// The names at one destination whose last write from this computer did not
// end stored: the destination showed the bytes damaged
// (ErrorCode::DamagedWrite), or the write failed once it may have reached
// the destination (cut short). Such a copy may stay there and be listed, even
// with the listed size, yet not be the bytes: the next write of the name
// replaces it whatever a listing says, and a pack of such a name that no
// index names is removed. A name leaves the record once a write of it is
// stored, or once it is removed. Kept in this computer's cache folder for
// the destination ("failedwrites", written whole and atomically, owned by
// the cache owner) and read again whenever the file changed, so that every
// storage layer of a job, and every later job, sees what any of them noted.
// Text: the line "failed writes 1", then one destination path per line.
// One thread at a time per instance.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "destinations/Target.h"

namespace vog {

class FailedWriteRecord {
 public:
  static constexpr std::string_view kFirstLine = "failed writes 1";

  // Nothing is read until the record is asked.
  FailedWriteRecord(const Target& target, std::string_view computerUUID);

  // "<cache folder>/<destination UUID>/<computer UUID>/failedwrites".
  static std::string pathFor(const Target& target, std::string_view computerUUID);
  const std::string& path() const { return path_; }

  bool contains(std::string_view destinationPath);
  // Notes the name; a record that cannot be kept is logged, naming `why`
  // (the write's own failure is what the caller reports).
  void add(std::string_view destinationPath, std::string_view why);
  void remove(std::string_view destinationPath);

 private:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanos = 0;
    bool operator==(const Identity&) const = default;
  };
  static Identity identityOf(const struct stat& st);
  // Reads the file again when it is not the one last read or written.
  void refresh();
  // Writes the names (removes the file when there are none).
  void save(std::string_view why);

  std::string path_;
  std::set<std::string, std::less<>> names_;
  // The file as last read or written; none: it did not exist.
  std::optional<Identity> seen_;
  // Whether names_ holds what the file held (or what was kept in it since).
  bool read_ = false;
};

}  // namespace vog
