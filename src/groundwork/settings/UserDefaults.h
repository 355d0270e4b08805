// The user's settings ("HTTPTimeoutSeconds", "defaultPauseMinutes", ...): an
// XML property list at $XDG_CONFIG_HOME/vog/defaults.plist (by default
// ~/.config/vog/defaults.plist), which the main application may change at
// any time. Reads are cheap: the parsed file is cached and read again only
// when its modification time, size or inode changes (one stat per read).
// Every set is saved at once with an atomic whole-file write (folder 0700,
// file 0600). All methods may be called from any thread (one mutex).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/Error.h"

namespace vog {

class UserDefaults {
 public:
  // The process-wide instance over the standard path, made on first use.
  static UserDefaults& standardUserDefaults();
  static std::string standardPath();

  explicit UserDefaults(std::string path);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& path() const { return path_; }

  // A missing key reads as 0, 0.0 or no string. Numbers convert between
  // integer, real and boolean; a numeric string is read as a number.
  std::int64_t integerForKey(std::string_view key);
  double doubleForKey(std::string_view key);
  std::optional<std::string> stringForKey(std::string_view key);
  bool hasKey(std::string_view key);

  // Each set re-reads the file (so changes by others are kept), puts the
  // value and saves the file atomically.
  [[nodiscard]] Result<void> setInteger(std::int64_t value, std::string_view key);
  [[nodiscard]] Result<void> setDouble(double value, std::string_view key);
  [[nodiscard]] Result<void> setString(std::string_view value, std::string_view key);
  [[nodiscard]] Result<void> removeObjectForKey(std::string_view key);

 private:
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const Stamp&) const = default;
  };

  // Brings cache_ up to date with the file; the caller holds mutex_.
  void refreshLocked();
  Result<void> saveLocked();
  template <class F>
  Result<void> modify(F&& change);

  const std::string path_;
  std::mutex mutex_;
  bool loaded_ = false;
  Stamp stamp_;
  DictNode cache_;
};

}  // namespace vog
