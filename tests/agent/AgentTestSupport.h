// Shared pieces of the agent tests: the Qt application object the main
// loop needs (made once, on the test program's main thread), a way to run
// that loop until something happens, dates written as local or UTC times,
// and a scoped time zone.
#pragma once
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <QCoreApplication>

#include "agent/SystemBusMocks.h"
#include "groundwork/shared/Date.h"

namespace vog::test {

inline QCoreApplication& agentApp() {
  static int argc = 1;
  static char name[] = "agent_tests";
  static char* argv[] = {name, nullptr};
  // Every system-bus client of the program talks to the private bus.
  static const bool bus = privateSystemBus();
  (void)bus;
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs the main loop until `done` answers true or the time is up; the last answer.
inline bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  agentApp();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

inline void runLoopFor(std::chrono::milliseconds time) {
  runLoopUntil([] { return false; }, time);
}

// "YYYY-MM-DD HH:MM" in UTC.
inline Date utc(const std::string& text) {
  tm parts{};
  ::strptime(text.c_str(), "%Y-%m-%d %H:%M", &parts);
  return Date::fromMillis(static_cast<std::int64_t>(::timegm(&parts)) * 1000);
}

// "YYYY-MM-DD HH:MM" in the current local time zone (an hour the clocks
// repeat is taken at its first occurrence).
inline Date local(const std::string& text) {
  tm parts{};
  ::strptime(text.c_str(), "%Y-%m-%d %H:%M", &parts);
  parts.tm_isdst = -1;
  return Date::fromMillis(static_cast<std::int64_t>(::mktime(&parts)) * 1000);
}

inline std::string localText(Date d) {
  const time_t t = static_cast<time_t>(d.millisSince1970() / 1000);
  tm parts{};
  ::localtime_r(&t, &parts);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &parts);
  return buf;
}

// Sets TZ for its lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace vog::test
