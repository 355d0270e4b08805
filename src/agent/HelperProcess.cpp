#include "agent/HelperProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/UniqueFd.h"

extern char** environ;

namespace vog {

namespace {

// A pipe whose both ends are close-on-exec and above standard error, so
// that the dup2 onto 0 and 1 in the child always makes a new descriptor (a
// dup2 onto itself would keep the close-on-exec flag and lose the pipe).
// Both ends empty when it could not be made (the failure is logged).
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int e = errno;
    LogError("pipe2 error {}: {}", e, std::strerror(e));
    return {};
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.readEnd, &pipe.writeEnd}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int e = errno;
    end->reset(moved);
    if (!*end) {
      LogError("fcntl(F_DUPFD_CLOEXEC) error {}: {}", e, std::strerror(e));
      return {};
    }
  }
  return pipe;
}

}  // namespace

HelperProcess::HelperProcess() {
  Pipe output = makePipe();
  outputRead_ = std::move(output.readEnd);
  outputWrite_ = std::move(output.writeEnd);
  Pipe input = makePipe();
  inputRead_ = std::move(input.readEnd);
  inputWrite_ = std::move(input.writeEnd);
}

HelperProcess::~HelperProcess() { terminate(); }

Result<void> HelperProcess::launch(const std::string& path, const std::vector<std::string>& args) {
  if (pid_ > 0) return fail("HelperProcessErrorDomain", ErrorCode::General, "helper already launched");
  if (!inputRead_ || !outputWrite_) return fail("HelperProcessErrorDomain", ErrorCode::General, "no pipes");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, inputRead_.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, outputWrite_.get(), STDOUT_FILENO);
  // Every descriptor of ours is opened close-on-exec; this also closes any
  // that a library opened without the flag, so the helper gets exactly 0, 1, 2.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The helper starts with no blocked signals and SIGTERM at its default
  // action, whatever the calling thread has, so the termination request works.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return fail(kUnixErrorDomain, rc, fmt::format("{}: {}", path, std::strerror(rc)));
  }
  {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    reaped_ = false;
  }
  // The child's ends belong to the child now: holding them would hide its
  // end of the stream from us.
  inputRead_.reset();
  outputWrite_.reset();
  return {};
}

bool HelperProcess::reap(bool block) {
  // Under the lock, so that signal() never hits a pid reaped a moment ago.
  std::lock_guard lock(mutex_);
  if (pid_ <= 0 || reaped_) return true;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (or children are reaped automatically).
    reaped_ = true;
    return true;
  }
}

bool HelperProcess::hasExited(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (reap(false)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool HelperProcess::signal(int number) {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, number) == 0;
}

void HelperProcess::terminate() {
  {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0 || reaped_) return;
  }
  signal(SIGTERM);
  // A stopped helper keeps SIGTERM pending until it runs again.
  signal(SIGCONT);
  if (hasExited(kTerminationGrace)) return;
  LogWarn("helper process {} did not end after SIGTERM; sending SIGKILL", pid_);
  signal(SIGKILL);
  reap(true);
}

}  // namespace vog
