// The network services of the current configuration and the test whether
// the primary one is Wi-Fi, read from NetworkManager on the system bus: a
// service is an active connection (its UUID, its name, and its type as
// "IEEE80211" for Wi-Fi, "Ethernet" for wired, else NetworkManager's type
// name); the primary one is NetworkManager's "PrimaryConnection", or else the
// first active connection that holds the default route. No NetworkManager
// means no service and no Wi-Fi. A copyable value record; the class
// operations run on the main thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Error.h"

namespace vog {

class NetworkInterface {
 public:
  static constexpr std::string_view errorDomain() { return "NetworkInterfaceErrorDomain"; }
  static constexpr std::string_view kWifiType = "IEEE80211";
  static constexpr std::string_view kEthernetType = "Ethernet";

  NetworkInterface(std::optional<std::string> serviceId, std::optional<std::string> userDefinedName,
                   std::optional<std::string> interfaceType)
      : serviceId_(std::move(serviceId)), userDefinedName_(std::move(userDefinedName)),
        interfaceType_(std::move(interfaceType)) {}

  const std::optional<std::string>& serviceId() const { return serviceId_; }
  const std::optional<std::string>& userDefinedName() const { return userDefinedName_; }
  const std::optional<std::string>& interfaceType() const { return interfaceType_; }
  // The active connection's object on the bus (its access point is read from there).
  const std::string& objectPath() const { return objectPath_; }

  bool operator==(const NetworkInterface& o) const {
    return serviceId_ == o.serviceId_ && userDefinedName_ == o.userDefinedName_ && interfaceType_ == o.interfaceType_;
  }
  std::size_t hash() const { return std::hash<std::string>{}(serviceId_.value_or("")); }
  // "<NetworkInterface: <service id>, <user-defined name>, <interface type>>",
  // "(null)" for an unknown one.
  std::string description() const;

  static std::vector<NetworkInterface> networkInterfaces();
  // -1 "failed to create SCDynamicStore" when the bus cannot be reached,
  // -2 "primary network interface not found".
  [[nodiscard]] static Result<NetworkInterface> primaryNetworkInterface();
  static bool isWifiActive();

 private:
  std::optional<std::string> serviceId_;
  std::optional<std::string> userDefinedName_;
  std::optional<std::string> interfaceType_;
  std::string objectPath_;
};

}  // namespace vog
