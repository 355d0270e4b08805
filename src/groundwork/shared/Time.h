// Readable remaining times ("About 5 seconds", "Less than a minute",
// "About 2 hours", "About 1.5 days") for user-facing texts. Stateless; the
// text never depends on the machine's locale.
#pragma once
#include <string>

namespace vog {

class Time {
 public:
  static std::string descriptionForTimeRemaining(double seconds);
};

}  // namespace vog
