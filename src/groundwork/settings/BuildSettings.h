// What the build fixes: the program's version and the maker's addresses that
// the user defaults "UpdateFeedURL" and "CrashReportURL" fall back to. The
// values come from the build configuration, never from literals in the code.
// Stateless; safe from any thread.
#pragma once
#include <string>

namespace vog {

class BuildSettings {
 public:
  // The version of this build ("4.0.0"); stands in for the bundle's version key.
  static const char* version();
  // The update feed's base address (the feed is this followed by "4.xml").
  static const char* defaultUpdateFeedURL();
  // Where crash reports are uploaded.
  static const char* defaultCrashReportURL();

  // The user default `key` when it is a non-empty text, else `fallback`.
  static std::string userDefaultOr(const char* key, const char* fallback);
};

}  // namespace vog
