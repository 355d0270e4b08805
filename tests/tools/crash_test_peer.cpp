// Crashes on purpose after installing the crash handler, as the agent and the
// helper program do at start-up: crash_test_peer NAME segv|abort|fpe|bus.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "groundwork/shared/CrashHandler.h"

namespace {
// Not inlined, so that the backtrace shows a frame of its own; not
// instrumented, so that the sanitizers of the test build let the fault happen.
[[gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) void crashNow(const char* how) {
  if (std::strcmp(how, "abort") == 0) std::abort();
  if (std::strcmp(how, "fpe") == 0) ::raise(SIGFPE);
  if (std::strcmp(how, "bus") == 0) ::raise(SIGBUS);
  volatile int* nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{8});
  *nowhere = 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (!vog::CrashHandler::install(argv[1], "9.8.7")) return 3;
  crashNow(argv[2]);
  std::puts("still alive");
  return 0;
}
