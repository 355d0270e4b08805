/*
 * Asks UPower over the system bus first and reads the kernel's power supply folder when that gives
 * no answer.
 */
#include "agent/PowerSource.h"

#include <filesystem>
#include <fstream>

#include "agent/SystemBus.h"

namespace vog {

namespace {
// A file that cannot be opened gives an empty string, which matches none of the values compared
// below.
std::string firstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}
}  // namespace

bool PowerSource::onBatteryPower() {
  if (auto v = SystemBus::property("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.UPower",
                                   "OnBattery")) {
    return v->toBool();
  }
  return onBatteryPowerFromSysfs("/sys/class/power_supply");
}

bool PowerSource::onBatteryPowerFromSysfs(const std::string& powerSupplyDir) {
  std::error_code ec;
  bool mainsOnline = false;
  bool discharging = false;
  // With the error code, a missing folder gives an empty loop instead of an exception, and the
  // answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(powerSupplyDir, ec)) {
    const std::string type = firstLine(entry.path() / "type");
    if (type == "Mains" && firstLine(entry.path() / "online") == "1") mainsOnline = true;
    if (type == "Battery" && firstLine(entry.path() / "status") == "Discharging") discharging = true;
  }
  // Mains power outweighs a discharging battery, and a machine without a battery is never on
  // battery power.
  return !mainsOnline && discharging;
}

}  // namespace vog
