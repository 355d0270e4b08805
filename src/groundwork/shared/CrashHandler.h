// Leaves a small crash report behind when the process dies of SIGSEGV,
// SIGBUS, SIGILL, SIGFPE or SIGABRT, since Linux keeps no per-user report:
// "<program>_<UTC time>_<pid>.crash" in the folder "DiagnosticReports" of the
// user library folder, mode 0600, with the signal, the time, the program, its
// version and a backtrace. The signal handler only uses async-signal-safe
// calls (openat, write, close, backtrace_symbols_fd) on memory prepared by
// install(), and creates the report inside the folder that install() opened
// without following links; it then lets the signal take its default action,
// so the process still ends (and dumps core) as it would have without the
// handler.
// install() belongs to the start-up of a program, before any other thread runs.
#pragma once
#include <string>

namespace vog {

class CrashHandler {
 public:
  // The folder the reports go to (created by install()).
  static std::string reportFolderPath();

  // Prepares the user library folder and the report folder (both created
  // 0700; neither reached through a link, and made 0700 through their
  // descriptors when this process owns them), the texts and an alternate
  // signal stack, and installs the handler. Calling it again replaces the
  // program name and version. Returns false when the handler could not be
  // installed (a link in place of either folder included).
  static bool install(const std::string& programName, const std::string& version);
};

}  // namespace vog
