// Facts about this computer: its name (/etc/machine-info PRETTY_HOSTNAME,
// else the host name), serial number (/etc/machine-id) and model name (the
// firmware's product name). Stateless; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vog {

class Computer {
 public:
  static std::string name();
  static std::optional<std::string> serialNumber();
  static std::optional<std::string> machineType();

  // The rule behind name(): the PRETTY_HOSTNAME of machine-info text (shell
  // quoting undone), else the host name, else "unknown-computer-name".
  static std::string nameFrom(std::optional<std::string_view> machineInfo, std::string_view hostName);
  // The value of KEY=value in an environment-style file (machine-info,
  // os-release), with shell quoting undone.
  static std::optional<std::string> valueInEnvironmentFile(std::string_view text, std::string_view key);
  static std::optional<std::string> readSmallFile(const std::string& path);
};

}  // namespace vog
