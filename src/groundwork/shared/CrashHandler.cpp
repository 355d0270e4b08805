#include "groundwork/shared/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "groundwork/shared/NoFollowPath.h"
#include "groundwork/shared/UniqueFd.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kTextCapacity = 4096;
constexpr int kMaxFrames = 64;

// Everything the handler needs, filled before it can run: no allocation
// happens once a signal has arrived.
struct Prepared {
  int folderFd = -1;  // the report folder, opened without following a link
  char program[256] = {};
  char version[64] = {};
  bool ready = false;
};
Prepared gPrepared;
volatile sig_atomic_t gHandling = 0;

// A tiny append-only text buffer on the handler's stack.
struct Line {
  char buf[kTextCapacity];
  size_t len = 0;
  void add(const char* s) {
    while (*s && len + 1 < sizeof buf) buf[len++] = *s++;
    buf[len] = 0;
  }
  void addNumber(std::int64_t v, int width = 0) {
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < 23);
    while (n < width && n < 23) digits[n++] = '0';
    if (negative) add("-");
    char out[2] = {0, 0};
    while (n) {
      out[0] = digits[--n];
      add(out);
    }
  }
};

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Civil date from days since 1970 (H. Hinnant's algorithm): gmtime is not
// async-signal-safe.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// "2026-12-14-205300" (dashes: the time also goes into the file name).
void addTimestamp(Line& line, std::time_t t) {
  std::int64_t days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  line.addNumber(y, 4);
  line.add("-");
  line.addNumber(m, 2);
  line.add("-");
  line.addNumber(d, 2);
  line.add("-");
  line.addNumber(secs / 3600, 2);
  line.addNumber(secs / 60 % 60, 2);
  line.addNumber(secs % 60, 2);
}

void handleCrash(int sig, siginfo_t* info, void*) {
  // A second fault while writing (or in another thread) goes straight to the
  // default action.
  if (!gHandling && gPrepared.ready) {
    gHandling = 1;
    const std::time_t now = ::time(nullptr);
    Line name;
    name.add(gPrepared.program);
    name.add("_");
    addTimestamp(name, now);
    name.add("_");
    name.addNumber(::getpid());
    name.add(".crash");
    // Inside the folder opened at install time: a link swapped in since
    // leads nowhere.
    int fd = ::openat(gPrepared.folderFd, name.buf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      Line head;
      head.add("Process: ");
      head.add(gPrepared.program);
      head.add(" [");
      head.addNumber(::getpid());
      head.add("]\nVersion: ");
      head.add(gPrepared.version);
      head.add("\nDate/Time (UTC): ");
      addTimestamp(head, now);
      head.add("\nTime (seconds since 1970): ");
      head.addNumber(now);
      head.add("\nSignal: ");
      head.addNumber(sig);
      head.add(" (");
      head.add(signalName(sig));
      head.add(")\nSignal code: ");
      head.addNumber(info ? info->si_code : 0);
      head.add("\n\nBacktrace:\n");
      writeAll(fd, head.buf, head.len);
      void* frames[kMaxFrames];
      int n = ::backtrace(frames, kMaxFrames);
      ::backtrace_symbols_fd(frames, n, fd);
      ::close(fd);
    }
  }
  // The default action: restore it and raise again; the signal stays blocked
  // until this handler returns, and a hardware fault simply recurs.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

bool copyText(char* to, size_t capacity, const std::string& from) {
  if (from.size() + 1 > capacity) return false;
  std::memcpy(to, from.c_str(), from.size() + 1);
  return true;
}

// The file name must stay one path component and match "<program>_".
std::string safeProgramName(const std::string& name) {
  std::string out;
  for (char c : name) out += (c == '/' || c == 0) ? '-' : c;
  return out.empty() ? "unknown" : out;
}

// Creates (0700) or opens the folder `name` inside `parent`, never through a
// link, and makes it private through the descriptor when it is this
// process's own: root running with a user's home must not be led to change
// the mode of whatever a planted link names.
UniqueFd openPrivateFolder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd.get(), 0700);
  return fd;
}

}  // namespace

std::string CrashHandler::reportFolderPath() { return UserLibrary::vogUserLibraryPath() + "/DiagnosticReports"; }

bool CrashHandler::install(const std::string& programName, const std::string& version) {
  const std::filesystem::path library = UserLibrary::vogUserLibraryPath();
  gPrepared.ready = false;
  // The folders above the data folder are the user's to arrange (links
  // included); missing ones are made 0700 like the data folder itself.
  auto above = NoFollowPath::openOrCreateDirectory(library.parent_path().string(), false, false, 0, 0);
  if (!above) return false;
  UniqueFd libraryFd = openPrivateFolder(above->get(), library.filename().c_str());
  UniqueFd reports = libraryFd ? openPrivateFolder(libraryFd.get(), "DiagnosticReports") : UniqueFd();
  if (!reports) return false;
  if (gPrepared.folderFd >= 0) ::close(gPrepared.folderFd);
  gPrepared.folderFd = reports.release();
  if (!copyText(gPrepared.program, sizeof gPrepared.program, safeProgramName(programName).substr(0, 200)) ||
      !copyText(gPrepared.version, sizeof gPrepared.version, version.substr(0, 60)))
    return false;

  // backtrace() loads its unwinder on first use, which allocates: do that now.
  void* warmUp[2];
  (void)::backtrace(warmUp, 2);

  // A stack overflow leaves no stack for the handler: give it one of its own.
  static char* altStack = nullptr;
  if (!altStack) {
    const size_t size = 64 * 1024;
    altStack = new char[size];
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = altStack;
    ss.ss_size = size;
    ::sigaltstack(&ss, nullptr);
  }

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handleCrash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  bool ok = true;
  for (int sig : kSignals) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
  gPrepared.ready = ok;
  return ok;
}

}  // namespace vog
