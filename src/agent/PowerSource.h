// Whether the computer runs on battery: UPower's "OnBattery" on the system
// bus, or, without UPower, /sys/class/power_supply (on battery when no mains
// supply is online and a battery is discharging). Main thread.
#pragma once
#include <string>

namespace vog {

class PowerSource {
 public:
  static bool onBatteryPower();
  // The /sys reading alone, over another folder (tests).
  static bool onBatteryPowerFromSysfs(const std::string& powerSupplyDir);
};

}  // namespace vog
