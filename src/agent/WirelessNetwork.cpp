/*
 * Decides whether the Wi-Fi network in use is on the user's list, by matching names from a JSON
 * file against the SSID that NetworkManager reports over D-Bus. The check tests for the file
 * first, then reads the list, and asks for the current name only when both steps worked.
 */
#include <nlohmann/json.hpp>

#include "agent/WirelessNetwork.h"

#include <sys/stat.h>

#include <algorithm>

#include <QByteArray>

#include "agent/NetworkInterface.h"
#include "agent/SystemBus.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

std::string WirelessNetwork::path() { return UserLibrary::vogUserLibraryPath() + "/config/wirelessnetworks.json"; }

bool WirelessNetwork::selectedWirelessNetworksFileExists() {
  struct stat st{};
  // Any failure of stat counts as absence, a folder that may not be searched included.
  return ::stat(path().c_str(), &st) == 0;
}

Result<std::vector<std::string>> WirelessNetwork::selectedWirelessNetworks() {
  // A list of names is small; anything bigger than this is not one.
  VOG_TRY(bytes, LocalCacheFile::read(path(), 1 << 20));
  // An empty list here means no names, yet isCurrentWirelessNetworkSelected lets a missing file
  // pass every network, so it must test for the file before it calls this.
  if (!bytes) return std::vector<std::string>{};
  VOG_TRY(json, JSON::JSONValue(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  if (!json.is_array()) return fail(JSON::errorDomain(), -1, "wirelessnetworks.json is not a list");
  std::vector<std::string> names;
  for (const auto& item : json) {
    // Entries of other types are skipped without an error: ["Home", 5, null] yields just "Home".
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

bool WirelessNetwork::isCurrentWirelessNetworkSelected() {
  if (!selectedWirelessNetworksFileExists()) return true;
  auto names = selectedWirelessNetworks();
  if (!names) {
    LogError("failed to read selected networks: {}", names.error().description());
    return true;
  }
  const auto current = currentNetworkName();
  // The match is exact, byte for byte: "home" does not select "Home".
  return current && std::find(names->begin(), names->end(), *current) != names->end();
}

// An empty vector is written as [], which selects no network, unlike having no file.
Result<void> WirelessNetwork::setSelectedWirelessNetworks(const std::vector<std::string>& names) {
  VOG_TRY(text, JSON::JSONRepresentation(nlohmann::json(names)));
  return LocalCacheFile::write(path(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool WirelessNetwork::isEthernetActive() {
  for (const auto& ni : NetworkInterface::networkInterfaces()) {
    if (ni.interfaceType() == NetworkInterface::kEthernetType) return true;
  }
  return false;
}

std::optional<std::string> WirelessNetwork::currentNetworkName() {
  for (const auto& ni : NetworkInterface::networkInterfaces()) {
    if (ni.interfaceType() != NetworkInterface::kWifiType) continue;
    // A Wi-Fi connection's specific object is its access point.
    auto ap = SystemBus::objectPathProperty("org.freedesktop.NetworkManager", ni.objectPath(),
                                            "org.freedesktop.NetworkManager.Connection.Active", "SpecificObject");
    // D-Bus has no null object path; "/" stands for no access point.
    if (!ap || *ap == "/") continue;
    auto ssid = SystemBus::property("org.freedesktop.NetworkManager", *ap,
                                    "org.freedesktop.NetworkManager.AccessPoint", "Ssid");
    if (!ssid) continue;
    // An SSID is raw bytes, not necessarily UTF-8, so it is copied without text conversion.
    const QByteArray bytes = ssid->toByteArray();
    // A hidden network can report an empty SSID; the search then goes on to the next interface.
    if (bytes.isEmpty()) continue;
    return bytes.toStdString();
  }
  return std::nullopt;
}

}  // namespace vog
