// Which Qt platform the agent's windows and status item use. Without a
// display the agent must not abort (Qt's default when its platform cannot
// connect, which also leaves a crash report): before the application object
// is made, the platform list gets the offscreen platform as its last
// fallback; afterwards the agent asks whether it ended up there and then
// runs without its status item and windows, while the scheduler, the
// worker and the service on the session bus keep working.
#pragma once
#include <string>

namespace vog {

class DisplayPlatform {
 public:
  // The platform list for QT_QPA_PLATFORM: the one given (`configured`,
  // empty when unset) or the usual one for the session's display variables,
  // always ending in "offscreen".
  static std::string platformListWithFallback(const std::string& configured, bool hasX11Display,
                                              bool hasWaylandDisplay);
  // Sets QT_QPA_PLATFORM from the environment as above. Before QApplication.
  static void addOffscreenFallback();
  // After QApplication: whether the agent has no display to show anything on.
  static bool isHeadless();
};

}  // namespace vog
