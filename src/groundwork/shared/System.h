// The operating system's version, from /etc/os-release (VERSION_ID, else
// VERSION). Stateless; safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class System {
 public:
  static constexpr std::string_view errorDomain() { return "SystemErrorDomain"; }
  static constexpr std::string_view kOSReleasePath = "/etc/os-release";

  [[nodiscard]] static Result<std::string> productVersion();
  [[nodiscard]] static Result<std::string> productVersion(const std::string& osReleasePath);
  // The number after the first dot ("^\d+\.(\d+)"), or -1.
  static std::int32_t productMinorVersion();
  static std::int32_t minorVersionOf(std::string_view version);
};

}  // namespace vog
