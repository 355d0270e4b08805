/*
 * Subscribes to logind's announcement, which carries true before sleep and false after waking; the
 * first is ignored, and an empty callback is skipped on the second.
 */
#include "agent/SleepWatcher.h"

#include <QDBusConnection>

namespace vog {

SleepWatcher::SleepWatcher(std::function<void()> didWake) : didWake_(std::move(didWake)) {
  connected_ = QDBusConnection::systemBus().connect("org.freedesktop.login1", "/org/freedesktop/login1",
                                                    "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                                                    SLOT(prepareForSleep(bool)));
}

void SleepWatcher::prepareForSleep(bool start) {
  if (!start && didWake_) didWake_();
}

}  // namespace vog
