/*
 * Searches the numbered entries of /proc for a process of the calling user whose executable
 * matches a full path or a file name, and can send it SIGKILL. The queries all end in findProcess,
 * which returns the first match in the order the directory lists them. Nothing is cached: each
 * call scans afresh, and its answer holds only for the moment of the scan.
 */
#include "groundwork/shared/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

std::string_view keyName(Process::Key key) {
  return key == Process::Key::BundleIdentifier ? "CFBundleIdentifier" : "BundleExecutable";
}

// Walks the current user's processes; stops at the first whose value under
// the key equals the given one. Returns its pid, -1 when none, or -2 when the
// process list could not be read.
pid_t findProcess(Process::Key key, std::string_view value) {
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    LogWarn("GetNextProcess returned error {}", errno);
    return -2;
  }
  const uid_t me = ::getuid();
  const int procfd = ::dirfd(dir);
  pid_t found = -1;
  char buf[4097];
  while (struct dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    // Keeps entries whose whole name is a positive number: "1234" passes, "self" converts to 0,
    // and "12x" leaves end on the x.
    if (pid <= 0 || *end != '\0') continue;
    struct stat st {};
    // The stat also fails for a process that ended after readdir returned its entry; it is passed
    // over like those of other users.
    if (::fstatat(procfd, ent->d_name, &st, 0) != 0 || st.st_uid != me) continue;
    std::string link = std::string(ent->d_name) + "/exe";
    // readlinkat cuts a long target without an error, so a result that fills all 4096 bytes may be
    // incomplete and is skipped, while 4095 bytes pass. It adds no terminating zero either, hence
    // the view with an explicit length.
    ssize_t n = ::readlinkat(procfd, link.c_str(), buf, sizeof buf - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf - 1) continue;  // kernel threads, gone, or too long
    std::string_view exe(buf, static_cast<std::size_t>(n));
    std::string_view candidate = exe;
    // For /usr/bin/foo this key compares "foo"; the other key compares the whole path.
    if (key == Process::Key::BundleIdentifier) {
      auto slash = exe.rfind('/');
      candidate = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
    }
    if (candidate == value) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool Process::isProcessRunningWithKey(Key key, std::string_view value) {
  // Both -1 and -2 count as not running, so an unreadable /proc gives false.
  bool running = findProcess(key, value) > 0;
  LogTrace("Process with {} = {} is {}running", keyName(key), value, running ? "" : "not ");
  return running;
}

Result<pid_t> Process::pidOfProcessRunningWithKey(Key key, std::string_view value) {
  pid_t pid = findProcess(key, value);
  // An unreadable process list gives callers the same -1 as no match; the warning in the log tells
  // them apart.
  if (pid < 0) pid = -1;
  LogTrace("Process with {} = {} pid = {}", keyName(key), value, pid);
  return pid;
}

bool Process::isProcessRunningWithExecutablePath(std::string_view path) {
  return isProcessRunningWithKey(Key::BundleExecutable, path);
}

bool Process::isProcessRunningWithBundleIdentifier(std::string_view identifier) {
  return isProcessRunningWithKey(Key::BundleIdentifier, identifier);
}

Result<pid_t> Process::pidOfProcessRunningWithBundleIdentifier(std::string_view identifier) {
  return pidOfProcessRunningWithKey(Key::BundleIdentifier, identifier);
}

Result<bool> Process::killProcessWithBundleIdentifier(std::string_view identifier) {
  VOG_TRY(pid, pidOfProcessRunningWithBundleIdentifier(identifier));
  // Must come before the kill: a pid of -1 would address every process the caller may signal.
  if (pid < 0) return false;
  if (::kill(pid, SIGKILL) != 0) {
    // A process that ended since the scan gives ESRCH here, which is returned as an error and not
    // as false.
    int e = errno;
    return fail(unixError(e, fmt::format("failed to send SIGKILL to {}", pid), fmt::format("kill({}, SIGKILL)", pid)));
  }
  return true;
}

// A plain lookup, independent of the process scan; codes outside the table share the text "Unknown
// error".
std::string Process::descriptionForResultCode(std::int32_t code) {
  switch (code) {
    case 0: return "No error";
    case -600: return "No eligible process with specified process serial number.";
    case -601: return "Not enough room to launch application with special requirements.";
    case -602: return "Addressing mode is 32-bit, but application is not 32-bit clean.";
    case -603: return "app made module calls in improper order";
    case -604: return "Hardware configuration not supported.";
    case -605: return "Partition size specified in SIZE resource is not big enough for launch.";
    case -606: return "Application runs in background only.";
    case -875: return "The application could not launch because the required platform is not available.";
    case -876: return "The application's creator and version are incompatible with the current version of Mac OS.";
    case -877: return "This application will not (or should not) run in Classic.";
    default: return "Unknown error";
  }
}

}  // namespace vog
