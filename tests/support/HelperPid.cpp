/*
 * Walks /proc and picks the first process with the helper's name whose parent is this process.
 */
#include "support/HelperPid.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vog::test {

pid_t helperPid() {
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    // A process that ends between the listing and the open leaves stat empty and is passed over
    // here.
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "vogcommitter") continue;
    // After ") " come the state and the parent's pid.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    // A helper that has ended but is not yet reaped still has its entry, with state Z.
    if (parent == self && state != "Z") return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

}  // namespace vog::test
