// The Wi-Fi networks on which backups may run: a JSON array of network names
// in "config/wirelessnetworks.json" in the user library folder (written by
// the main application), and the test whether the current Wi-Fi network is
// one of them. The current network is the access point of NetworkManager's
// active Wi-Fi connection on the system bus. Stateless; main thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "groundwork/shared/Error.h"

namespace vog {

class WirelessNetwork {
 public:
  static std::string path();
  // The empty list when the file does not exist; the read's or the parser's error.
  [[nodiscard]] static Result<std::vector<std::string>> selectedWirelessNetworks();
  // True without the file and when the list cannot be read (logged); otherwise
  // whether the list holds the current network's name (no name: false).
  static bool isCurrentWirelessNetworkSelected();
  [[nodiscard]] static Result<void> setSelectedWirelessNetworks(const std::vector<std::string>& names);
  static bool selectedWirelessNetworksFileExists();
  // Whether a wired connection is active.
  static bool isEthernetActive();
  // The name (SSID) of the network of the active Wi-Fi connection, if any.
  static std::optional<std::string> currentNetworkName();
};

}  // namespace vog
