/*
 * Hands out the build's fixed values as compile-time strings and lets a user default override a
 * fallback the caller supplies.
 */
#include "groundwork/settings/BuildSettings.h"

#include "groundwork/settings/UserDefaults.h"

#ifndef VOG_VERSION
#error "VOG_VERSION comes from the build configuration"
#endif

namespace vog {

const char* BuildSettings::version() { return VOG_VERSION; }
const char* BuildSettings::defaultUpdateFeedURL() { return VOG_UPDATE_FEED_URL; }
const char* BuildSettings::defaultCrashReportURL() { return VOG_CRASH_REPORT_URL; }

std::string BuildSettings::userDefaultOr(const char* key, const char* fallback) {
  auto value = UserDefaults::standardUserDefaults().stringForKey(key);
  // A default stored as an empty string counts as unset, so clearing the text brings the fallback
  // back.
  if (value && !value->empty()) return *value;
  return fallback;
}

}  // namespace vog
