// The "VogNoSleep" assertion: a logind idle inhibitor taken over the system
// bus while a job runs, so that the machine does not go to sleep when idle.
// The lock is the descriptor logind hands back; releasing it (or the process
// ending) ends the inhibition. Without logind the assertion is a no-op with
// a Debug line. Not thread-safe: one owner, one thread.
#pragma once
#include <QDBusUnixFileDescriptor>
#include <string>

namespace vog {

class NoSleepAssertion {
 public:
  static constexpr const char* kName = "VogNoSleep";

  // Takes the inhibitor unless it is held already; true when held.
  bool acquire();
  void release();
  bool isHeld() const { return fd_.isValid(); }

 private:
  QDBusUnixFileDescriptor fd_;
};

}  // namespace vog
