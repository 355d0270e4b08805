/*
 * Walks the thread directories under /proc/self/task and stops at the first thread that matches by
 * id or name and is in state R. Threads whose stat cannot be read are passed over.
 */
#include "groundwork/shared/ThreadStates.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace vog {

namespace {

// /proc/self/task/<tid>/stat reads "<tid> (<name>) <state> ...": the name
// may hold spaces and parentheses, so the state follows the last ')'.
bool readThreadStat(int taskDir, const char* tid, std::string_view& name, char& state, char* buffer,
                    std::size_t size) {
  const std::string path = std::string(tid) + "/stat";
  // Opened relative to the directory already held, so tid alone is enough of a path.
  const int fd = ::openat(taskDir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, buffer, size);
  ::close(fd);
  if (got <= 0) return false;
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= text.size())
    return false;
  // The name is a view into buffer, so it holds only until the next read into it.
  name = text.substr(open + 1, close - open - 1);
  // Skips the ')' and the blank after it.
  state = text[close + 2];
  return true;
}

}  // namespace

bool ThreadStates::anyRunnable(pid_t tid, std::string_view name) {
  const int taskDir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (taskDir < 0) return false;
  // On success the stream owns taskDir and closedir closes it; only the failure branch closes it
  // directly.
  DIR* dir = ::fdopendir(taskDir);
  if (dir == nullptr) {
    ::close(taskDir);
    return false;
  }
  bool runnable = false;
  char buffer[512];
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view id(entry->d_name);
    pid_t number = 0;
    // Passes over "." and "..", which are not numbers.
    if (std::from_chars(id.data(), id.data() + id.size(), number).ec != std::errc() || number <= 0) continue;
    std::string_view threadName;
    char state = 0;
    // A thread may end between the listing and this read, which is no reason to stop.
    if (!readThreadStat(::dirfd(dir), entry->d_name, threadName, state, buffer, sizeof buffer)) continue;
    if ((number == tid || threadName == name) && state == 'R') {
      runnable = true;
      break;
    }
  }
  ::closedir(dir);
  return runnable;
}

}  // namespace vog
