// Told of every real change of an AppConfig property (a setter that stores
// the value it already had announces nothing), on the thread of the setter:
// the main thread. `key` is the property's key path ("bcLogLevel",
// "statusItemVisible", "computerUUIDsByTargetUUID", ...).
#pragma once
#include <string_view>

namespace vog {

class AppConfig;

class AppConfigObserver {
 public:
  virtual ~AppConfigObserver() = default;
  virtual void appConfigValueDidChange(AppConfig& config, std::string_view key) = 0;
};

}  // namespace vog
