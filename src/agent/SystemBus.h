// Small synchronous reads from services on the system bus (NetworkManager,
// UPower, logind): one property of one object, with a short time-out so that
// an absent or hung service costs at most that long. Absent service, object
// or property: no value. Call from the main thread (Qt's bus connection is
// made there).
#pragma once
#include <optional>
#include <string>

#include <QVariant>

namespace vog {

class SystemBus {
 public:
  static constexpr int kTimeoutMilliseconds = 2000;

  static std::optional<QVariant> property(const std::string& service, const std::string& path,
                                          const std::string& interface, const std::string& name);
  // Convenience forms; a value of another type counts as absent.
  static std::optional<std::string> objectPathProperty(const std::string& service, const std::string& path,
                                                       const std::string& interface, const std::string& name);
  static std::optional<std::string> stringProperty(const std::string& service, const std::string& path,
                                                   const std::string& interface, const std::string& name);
};

}  // namespace vog
