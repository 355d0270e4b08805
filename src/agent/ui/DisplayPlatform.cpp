#include "agent/ui/DisplayPlatform.h"

#include <cstdlib>

#include <QGuiApplication>

namespace vog {

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Platforms that show nothing: an agent on one of them is headless.
bool isWindowless(const std::string& platform) { return platform == "offscreen" || platform == "minimal"; }

}  // namespace

std::string DisplayPlatform::platformListWithFallback(const std::string& configured, bool hasX11Display,
                                                      bool hasWaylandDisplay) {
  if (!configured.empty()) {
    // The user's choice first; a list that already ends without a display
    // needs nothing more.
    const auto last = configured.rfind(';');
    const std::string tail = last == std::string::npos ? configured : configured.substr(last + 1);
    if (isWindowless(tail)) return configured;
    return configured + ";offscreen";
  }
  if (hasWaylandDisplay && !hasX11Display) return "wayland;xcb;offscreen";
  if (hasX11Display) return "xcb;wayland;offscreen";
  // Nothing to try: go straight to the fallback instead of a failed attempt.
  return "offscreen";
}

void DisplayPlatform::addOffscreenFallback() {
  const char* configured = std::getenv("QT_QPA_PLATFORM");
  const std::string list = platformListWithFallback(configured ? configured : "", isSet("DISPLAY"),
                                                    isSet("WAYLAND_DISPLAY"));
  ::setenv("QT_QPA_PLATFORM", list.c_str(), 1);
}

bool DisplayPlatform::isHeadless() { return isWindowless(QGuiApplication::platformName().toStdString()); }

}  // namespace vog
