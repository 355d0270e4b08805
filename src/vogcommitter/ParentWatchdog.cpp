#include "vogcommitter/ParentWatchdog.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "groundwork/shared/Log.h"

namespace vog {

namespace {

std::atomic<pid_t> gParent{0};

int deathSignal() { return SIGRTMIN; }

[[noreturn]] void watch(sigset_t signals) {
  for (;;) {
    // The first look is immediate: it closes the gap between our start and
    // the moment the parent-death signal was armed.
    if (ParentWatchdog::parentHasGone()) {
      LogError("parent process {} died (getppid returned {}; exiting", ParentWatchdog::recordedParent(), ::getppid());
      std::fflush(stderr);
      ::_exit(1);
    }
    timespec timeout{0, static_cast<long>(ParentWatchdog::kPollInterval.count()) * 1000000L};
    // Wakes at once on the parent-death signal; it also comes when only the
    // parent's spawning thread ended, so the next look decides.
    ::sigtimedwait(&signals, nullptr, &timeout);
  }
}

}  // namespace

pid_t ParentWatchdog::recordedParent() {
  const pid_t p = gParent.load(std::memory_order_relaxed);
  return p != 0 ? p : ::getppid();
}

bool ParentWatchdog::parentHasGone() {
  const pid_t recorded = recordedParent();
  return recorded == 1 || ::getppid() != recorded;
}

void ParentWatchdog::start() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, deathSignal());
  // Blocked here, so every thread made from now on has it blocked too and
  // only the watchdog takes it.
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  gParent.store(::getppid(), std::memory_order_relaxed);
  ::prctl(PR_SET_PDEATHSIG, deathSignal());
  std::thread(watch, signals).detach();
}

}  // namespace vog
