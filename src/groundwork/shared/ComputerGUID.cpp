/*
 * Finds a hardware address by listing the network interfaces, sorting their names and parsing each
 * address file in turn until one qualifies.
 */
#include "groundwork/shared/ComputerGUID.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "groundwork/shared/Computer.h"

namespace vog {

std::optional<Bytes> ComputerGUID::myComputerGUID() {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting gives the same choice for the same set of names. The
  // order is bytewise, so "eth10" comes before "eth2".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == "lo") continue;
    auto text = Computer::readSmallFile("/sys/class/net/" + name + "/address");
    if (!text) continue;
    Bytes mac;
    unsigned value = 0;
    int digits = 0;
    for (char c : *text) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      // Each two hex digits make a byte (1 and a give 26), and separators and the newline are
      // passed over.
      if (d >= 0) {
        value = value * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
          mac.push_back(static_cast<std::uint8_t>(value));
          value = 0;
          digits = 0;
        }
      }
    }
    // Interfaces whose address is not exactly six bytes, or is all zeros, are passed over.
    if (mac.size() == 6 && std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; })) return mac;
  }
  return std::nullopt;
}

}  // namespace vog
