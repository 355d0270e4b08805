/*
 * Turns the kernel's response to a read-lease request into one of three answers. The test switch
 * is asked first, then the SIGIO disposition is settled, which has to happen before a lease exists
 * that could be broken, and only then is the lease tried.
 */
#include "engine/OpenWriters.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace vog {

namespace {

// A lease broken between its taking and its giving back sends SIGIO, whose
// default action ends the process.
void ignoreLeaseBreakSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0) return;
    // With SA_SIGINFO set the handler is in sa_sigaction, so sa_handler says nothing; a
    // disposition other than the default is left alone.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGIO, &ignore, nullptr);
  });
}

}  // namespace

bool OpenWriters::skippedForTests() {
  // The environment is read once, at the first call; later changes have no effect.
  static const bool skipped = [] {
    const char* skip = std::getenv("VOG_TEST_SKIP_WRITER_CHECK");
    return skip != nullptr && *skip != '\0';
  }();
  return skipped;
}

OpenWriters::Answer OpenWriters::onDescriptor(int fd, const WriterVisibility::Verdict& fileSystem) {
  if (skippedForTests()) return Answer::kUnknown;
  ignoreLeaseBreakSignal();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? Answer::kPresent : Answer::kUnknown;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return fileSystem.leaseMissesWriters ? Answer::kUnknown : Answer::kNone;
}

OpenWriters::Answer OpenWriters::onDescriptor(int fd) { return onDescriptor(fd, WriterVisibility::ofDescriptor(fd)); }

}  // namespace vog
