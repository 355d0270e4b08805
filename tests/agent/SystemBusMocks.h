// System-bus peers for the agent tests: one private dbus-daemon for the
// whole test program (DBUS_SYSTEM_BUS_ADDRESS points at it before Qt first
// connects), and python3-dbusmock with its logind, NetworkManager and UPower
// templates started per test (Debian's python3 has the module). Mock calls
// go through gdbus. Absent tools: the helpers answer false and the tests skip.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/TestPaths.h"

namespace vog::test {

struct PrivateSystemBus {
  std::string address;
  pid_t pid = -1;
  ~PrivateSystemBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

// Starts the bus on first use; false when dbus-daemon cannot start.
inline bool privateSystemBus() {
  static PrivateSystemBus bus = [] {
    PrivateSystemBus b;
    int status = -1;
    const std::string out =
        runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", &status);
    std::istringstream in(out);
    std::string address, pid;
    std::getline(in, address);
    std::getline(in, pid);
    if (status == 0 && !address.empty() && !pid.empty()) {
      b.address = address;
      b.pid = static_cast<pid_t>(std::stol(pid));
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    return b;
  }();
  return !bus.address.empty();
}

inline std::string gdbusCall(const std::string& dest, const std::string& path, const std::string& method,
                             const std::string& args, int* status = nullptr) {
  return runCommand(fmt::format("gdbus call --system --dest {} --object-path {} --method {} {} 2>&1", dest, path,
                                method, args),
                    status);
}

inline bool nameHasOwner(const std::string& name) {
  const std::string out = gdbusCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    "'" + name + "'");
  return out.find("true") != std::string::npos;
}

// One dbusmock template on the private system bus, stopped on destruction.
class DBusMock {
 public:
  // `busName` is the name the template takes; `parameters` a JSON object or empty.
  static std::unique_ptr<DBusMock> start(const std::string& templateName, const std::string& busName,
                                         const std::string& parameters = {}) {
    if (!privateSystemBus()) return nullptr;
    const std::string params = parameters.empty() ? "" : " --parameters '" + parameters + "'";
    int status = -1;
    const std::string pid = runCommand(
        fmt::format("/usr/bin/python3 -m dbusmock --template {} --system{} >/dev/null 2>&1 & echo $!", templateName,
                    params),
        &status);
    if (status != 0 || pid.empty()) return nullptr;
    auto mock = std::unique_ptr<DBusMock>(new DBusMock(static_cast<pid_t>(std::stol(pid)), busName));
    for (int i = 0; i < 200; ++i) {
      if (nameHasOwner(busName)) return mock;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }
  ~DBusMock() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && nameHasOwner(busName_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  DBusMock(const DBusMock&) = delete;
  DBusMock& operator=(const DBusMock&) = delete;

 private:
  DBusMock(pid_t pid, std::string busName) : pid_(pid), busName_(std::move(busName)) {}
  pid_t pid_;
  std::string busName_;
};

// NetworkManager's mock with one Wi-Fi device joined to `ssid` as the
// default connection. Returns false when a mock call failed.
inline bool joinWifi(const std::string& ssid) {
  const std::string nm = "org.freedesktop.NetworkManager";
  const std::string root = "/org/freedesktop/NetworkManager";
  int status = -1;
  gdbusCall(nm, root, "org.freedesktop.DBus.Mock.AddWiFiDevice", "wlan0 wlan0 100", &status);
  if (status != 0) return false;
  const std::string dev = root + "/Devices/wlan0";
  gdbusCall(nm, root, "org.freedesktop.DBus.Mock.AddAccessPoint",
            fmt::format("{} ap0 '{}' 00:11:22:33:44:55 2 2425 5400 82 0", dev, ssid), &status);
  if (status != 0) return false;
  const std::string ap = root + "/AccessPoint/ap0";
  std::string conn = gdbusCall(nm, root, "org.freedesktop.DBus.Mock.AddWiFiConnection",
                               fmt::format("{} conn0 '{}' wpa-psk", dev, ssid), &status);
  if (status != 0) return false;
  // "('/org/freedesktop/NetworkManager/Settings/conn0',)"
  const auto q1 = conn.find('\'');
  const auto q2 = conn.find('\'', q1 + 1);
  if (q1 == std::string::npos || q2 == std::string::npos) return false;
  conn = conn.substr(q1 + 1, q2 - q1 - 1);
  gdbusCall(nm, root, "org.freedesktop.DBus.Mock.AddActiveConnection",
            fmt::format("\"['{}']\" {} {} active0 2", dev, conn, ap), &status);
  return status == 0;
}

}  // namespace vog::test
