// The pause rules' inputs from mocked system services on a private system
// bus: the primary connection and its Wi-Fi network from NetworkManager, the
// list of allowed networks, the power source from UPower and from /sys, and
// wake from sleep from logind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/AgentTestSupport.h"
#include "agent/NetworkInterface.h"
#include "agent/PowerSource.h"
#include "agent/SleepWatcher.h"
#include "agent/WirelessNetwork.h"
#include "repository/StorageTestSupport.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// Goes from no service at all, to a service without a connection, to a joined network, and then
// varies the list of allowed networks while the network stays the same. The order matters: each
// stage builds on the state left by the one before.
TEST(NetworkConditionsTest, WifiNetworkNameAndTheListOfAllowedNetworks) {
  test::agentApp();
  test::ScratchLibrary library;
  {
    // No NetworkManager: no primary interface, no Wi-Fi, every network allowed.
    EXPECT_FALSE(NetworkInterface::primaryNetworkInterface().has_value());
    EXPECT_FALSE(NetworkInterface::isWifiActive());
    // Without a network name there is nothing to look up, and no list has been saved yet, so
    // backups are not held back.
    EXPECT_TRUE(WirelessNetwork::isCurrentWirelessNetworkSelected());
  }
  auto nm = test::DBusMock::start("networkmanager", "org.freedesktop.NetworkManager");
  if (!nm) VOG_SKIP_FOR_MISSING_PEER("python3-dbusmock or dbus-daemon missing");
  // Differs from the first block in that NetworkManager now answers but has no connection to
  // report.
  EXPECT_FALSE(NetworkInterface::isWifiActive());  // nothing connected
  ASSERT_TRUE(test::joinWifi("Home Net"));
  auto primary = NetworkInterface::primaryNetworkInterface();
  ASSERT_TRUE(primary.has_value()) << primary.error().description();
  EXPECT_EQ(primary->interfaceType(), "IEEE80211");
  EXPECT_EQ(primary->userDefinedName(), "Home Net");  // the mock names the connection after its network
  EXPECT_TRUE(NetworkInterface::isWifiActive());
  EXPECT_EQ(WirelessNetwork::currentNetworkName(), "Home Net");
  EXPECT_FALSE(WirelessNetwork::isEthernetActive());

  // Without the list every network is allowed; an empty list allows none.
  EXPECT_FALSE(WirelessNetwork::selectedWirelessNetworksFileExists());
  EXPECT_TRUE(WirelessNetwork::isCurrentWirelessNetworkSelected());
  // Saving an empty list creates the file, and that is what turns "all allowed" into "none
  // allowed".
  VOG_ASSERT_OK(WirelessNetwork::setSelectedWirelessNetworks({}));
  EXPECT_FALSE(WirelessNetwork::isCurrentWirelessNetworkSelected());
  VOG_ASSERT_OK(WirelessNetwork::setSelectedWirelessNetworks({"Office", "Home Net"}));
  EXPECT_TRUE(WirelessNetwork::isCurrentWirelessNetworkSelected());
  // A list written by the main application; an unreadable list allows every network.
  std::ofstream(WirelessNetwork::path(), std::ios::trunc) << R"(["Office"])";
  EXPECT_FALSE(WirelessNetwork::isCurrentWirelessNetworkSelected());
  // The closing bracket is missing, so the JSON can't be parsed. The stream is a temporary and is
  // closed at the end of the statement, so the text is in the file before the next check reads it.
  std::ofstream(WirelessNetwork::path(), std::ios::trunc) << "[\"Office\"";
  EXPECT_TRUE(WirelessNetwork::isCurrentWirelessNetworkSelected());
}

// The two mocks live in separate scopes so that the first is gone before the second is started
// under the same bus name.
TEST(NetworkConditionsTest, BatteryFromUPowerAndFromSysfs) {
  test::agentApp();
  {
    auto upower = test::DBusMock::start("upower", "org.freedesktop.UPower", R"({"OnBattery": true})");
    if (!upower) VOG_SKIP_FOR_MISSING_PEER("python3-dbusmock or dbus-daemon missing");
    EXPECT_TRUE(PowerSource::onBatteryPower());
  }
  {
    auto upower = test::DBusMock::start("upower", "org.freedesktop.UPower", R"({"OnBattery": false})");
    ASSERT_NE(upower, nullptr);
    EXPECT_FALSE(PowerSource::onBatteryPower());
  }
  test::ScratchDir dir;
  // Writes one supply in the layout of /sys/class/power_supply: a directory with a type file and
  // one state file. Opening a stream truncates the file, so a second call for the same name
  // replaces the value.
  auto supply = [&](const std::string& name, const std::string& type, const std::string& file,
                    const std::string& value) {
    fs::create_directories(dir.path() / name);
    std::ofstream(dir.path() / name / "type") << type << "\n";
    std::ofstream(dir.path() / name / file) << value << "\n";
  };
  supply("BAT0", "Battery", "status", "Discharging");
  EXPECT_TRUE(PowerSource::onBatteryPowerFromSysfs(dir.path().string()));
  supply("AC", "Mains", "online", "1");
  // BAT0 still says "Discharging" here; mains power that is online takes precedence over it. Once
  // AC goes to 0, the battery counts again.
  EXPECT_FALSE(PowerSource::onBatteryPowerFromSysfs(dir.path().string()));
  supply("AC", "Mains", "online", "0");
  EXPECT_TRUE(PowerSource::onBatteryPowerFromSysfs(dir.path().string()));
  // A directory that doesn't exist means that no battery was found, which counts as not running on
  // battery.
  EXPECT_FALSE(PowerSource::onBatteryPowerFromSysfs((dir.path() / "none").string()));
}

// logind sends PrepareForSleep twice: with true before the machine sleeps and with false after it
// wakes. Just the second may reach the callback.
TEST(NetworkConditionsTest, WakeFromSleepIsTheEndOfLogindsSleepSignal) {
  test::agentApp();
  auto logind = test::DBusMock::start("logind", "org.freedesktop.login1");
  if (!logind) VOG_SKIP_FOR_MISSING_PEER("python3-dbusmock or dbus-daemon missing");
  int wakes = 0;
  SleepWatcher watcher([&] { ++wakes; });
  // The watcher must be subscribed before a signal is sent, since D-Bus does not keep signals for
  // later listeners.
  ASSERT_TRUE(watcher.isConnected());
  auto sendSleepSignal = [](bool start) {
    int status = -1;
    const std::string out = test::gdbusCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.DBus.Mock.EmitSignal",
                                            fmt::format("org.freedesktop.login1.Manager PrepareForSleep b \"[<{}>]\"",
                                                        start ? "true" : "false"),
                                            &status);
    EXPECT_EQ(status, 0) << out;
  };
  sendSleepSignal(true);
  // The signal is delivered through the run loop, so the loop has to turn before a count of 0
  // means anything.
  test::runLoopFor(std::chrono::milliseconds(300));
  EXPECT_EQ(wakes, 0);
  sendSleepSignal(false);
  // Stops as soon as the count is 1 and gives up after three seconds.
  EXPECT_TRUE(test::runLoopUntil([&] { return wakes == 1; }, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace vog
