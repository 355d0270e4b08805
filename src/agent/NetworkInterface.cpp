/*
 * Turns NetworkManager's active connections into value records by reading their properties one at
 * a time over the system bus. The list and the primary lookup both build a record through
 * interfaceAt and then add its object path. The Wi-Fi test rests on the primary lookup and
 * compares the translated type name, so typeName and the constants it returns must stay in step.
 */
#include "agent/NetworkInterface.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>

#include <fmt/format.h>

#include "agent/SystemBus.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

constexpr const char* kNM = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";

// An array of object paths may arrive still marshalled, as a QDBusArgument to be read element by
// element, or already converted to a list. A variant of neither kind gives an empty result.
std::vector<std::string> objectPaths(const QVariant& v) {
  std::vector<std::string> out;
  if (v.canConvert<QDBusArgument>()) {
    const QDBusArgument arg = v.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QDBusObjectPath p;
      arg >> p;
      out.push_back(p.path().toStdString());
    }
    arg.endArray();
  } else if (v.canConvert<QList<QDBusObjectPath>>()) {
    for (const auto& p : v.value<QList<QDBusObjectPath>>()) out.push_back(p.path().toStdString());
  }
  return out;
}

std::string typeName(const std::string& nmType) {
  if (nmType == "802-11-wireless") return std::string(NetworkInterface::kWifiType);
  if (nmType == "802-3-ethernet") return std::string(NetworkInterface::kEthernetType);
  return nmType;
}

}  // namespace

std::string NetworkInterface::description() const {
  return fmt::format("<NetworkInterface: {}, {}, {}>", serviceId_.value_or("(null)"),
                     userDefinedName_.value_or("(null)"), interfaceType_.value_or("(null)"));
}

// Reads the three properties independently, so one that is missing leaves only its own field
// empty. The object path is private to the class and is set by the calling member functions.
static NetworkInterface interfaceAt(const std::string& path) {
  auto type = SystemBus::stringProperty(kNM, path, kActive, "Type");
  NetworkInterface ni(SystemBus::stringProperty(kNM, path, kActive, "Uuid"),
                      SystemBus::stringProperty(kNM, path, kActive, "Id"),
                      type ? std::optional<std::string>(typeName(*type)) : std::nullopt);
  return ni;
}

std::vector<NetworkInterface> NetworkInterface::networkInterfaces() {
  std::vector<NetworkInterface> out;
  auto active = SystemBus::property(kNM, kNMPath, kNM, "ActiveConnections");
  if (!active) return out;
  for (const auto& path : objectPaths(*active)) {
    NetworkInterface ni = interfaceAt(path);
    ni.objectPath_ = path;
    out.push_back(std::move(ni));
  }
  return out;
}

Result<NetworkInterface> NetworkInterface::primaryNetworkInterface() {
  // Tested first so that an unreachable bus gives -1; without it the failed property reads below
  // would end as -2.
  if (!QDBusConnection::systemBus().isConnected()) return fail(errorDomain(), -1, "failed to create SCDynamicStore");
  std::optional<std::string> primary = SystemBus::objectPathProperty(kNM, kNMPath, kNM, "PrimaryConnection");
  // "/" stands for no object in NetworkManager's replies, so it is treated like a missing property
  // and the active connections are searched instead.
  if (!primary || *primary == "/") {
    primary.reset();
    if (auto active = SystemBus::property(kNM, kNMPath, kNM, "ActiveConnections")) {
      for (const auto& path : objectPaths(*active)) {
        auto isDefault = SystemBus::property(kNM, path, kActive, "Default");
        // The first connection marked as default wins; one whose property cannot be read is passed
        // over.
        if (isDefault && isDefault->toBool()) {
          primary = path;
          break;
        }
      }
    }
  }
  if (!primary) return fail(errorDomain(), -2, "primary network interface not found");
  NetworkInterface ni = interfaceAt(*primary);
  ni.objectPath_ = *primary;
  return ni;
}

// A failed lookup is logged and answers false, so callers cannot tell it from a wired connection.
bool NetworkInterface::isWifiActive() {
  auto primary = primaryNetworkInterface();
  if (!primary) {
    LogError("failed to get primary network interface; {}", primary.error().description());
    return false;
  }
  return primary->interfaceType() == kWifiType;
}

}  // namespace vog
