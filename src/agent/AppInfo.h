// "app_info.json" in the user library folder: which version of the
// application last wrote the backups ({"app_version": "..."}). The worker
// reads it before every job start and refuses to work on backups of a newer
// major version. Stateless apart from the version read; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class AppInfo {
 public:
  static constexpr std::string_view errorDomain() { return "AppInfoErrorDomain"; }
  static std::string path();

  // Reads the file whole; a missing or unreadable file fails.
  [[nodiscard]] static Result<AppInfo> create();
  [[nodiscard]] static Result<AppInfo> createWithPath(const std::string& path);
  // Writes {"app_version": version} atomically.
  [[nodiscard]] static Result<void> create(const std::string& path, const std::string& version);

  std::optional<std::string> appVersion() const;

 private:
  explicit AppInfo(std::optional<std::string> appVersion) : appVersion_(std::move(appVersion)) {}
  // The object's "app_version", read once when the file is read: the parsed
  // object is never needed again.
  std::optional<std::string> appVersion_;
};

}  // namespace vog
