// The full path of the running executable (/proc/self/exe). Stateless; safe
// from any thread.
#pragma once
#include <string>

namespace vog {

class ExePath {
 public:
  // Failing to read /proc/self/exe is a programming error on Linux
  // (std::logic_error "must be zero").
  static std::string exePath();
};

}  // namespace vog
