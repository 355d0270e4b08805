#include "destinations/FolderWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"

namespace vog {
namespace {

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of a local path; "." for a bare name, as the kernel resolves it.
std::string localParentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FolderWatcher::FolderWatcher(std::string folderPath, std::chrono::milliseconds latency, Callback callback)
    : folderPath_(std::move(folderPath)), latency_(latency), callback_(std::move(callback)) {
  while (folderPath_.size() > 1 && folderPath_.back() == '/') folderPath_.pop_back();
}

FolderWatcher::~FolderWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    if (::write(stopFd_.get(), &one, sizeof one) != sizeof one) LogError("write(eventfd) failed: {}", errno);
    thread_.join();
  }
}

Result<void> FolderWatcher::start() {
  if (thread_.joinable()) return {};
  // A start after a failed one begins afresh: what the failed one opened is
  // closed here, not left open for the life of the watcher.
  watchDescriptor_ = -1;
  watchingFolder_ = false;
  inotifyFd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotifyFd_) return fail(unixError(errno, "inotify_init1", "inotify_init1(IN_NONBLOCK|IN_CLOEXEC)"));
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd_) {
    const int e = errno;
    inotifyFd_.reset();
    return fail(unixError(e, "eventfd", "eventfd(0, EFD_CLOEXEC|EFD_NONBLOCK)"));
  }
  rewatch();
  if (watchDescriptor_ < 0) {
    const int e = errno;
    inotifyFd_.reset();
    stopFd_.reset();
    return fail(unixError(e, fmt::format("inotify_add_watch {}", folderPath_)));
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

bool FolderWatcher::rewatch() {
  if (watchDescriptor_ >= 0) ::inotify_rm_watch(inotifyFd_.get(), watchDescriptor_);
  watchDescriptor_ = -1;
  watchingFolder_ = false;
  std::string path = folderPath_;
  std::string below;  // the folder under `path` on the way to the watched one, found missing
  bool isFolder = true;
  // The folder may vanish between the check and the watch: walk up until a
  // watch holds.
  for (;;) {
    if (isDirectory(path)) {
      int wd = ::inotify_add_watch(inotifyFd_.get(), path.c_str(), isFolder ? kFolderMask : kAncestorMask);
      if (wd >= 0) {
        // A folder made below an ancestor between its check and this watch
        // comes with no event: walk again from the start.
        if (!isFolder && isDirectory(below)) {
          ::inotify_rm_watch(inotifyFd_.get(), wd);
          path = folderPath_;
          isFolder = true;
          continue;
        }
        watchDescriptor_ = wd;
        watchingFolder_ = isFolder;
        return watchingFolder_;
      }
      if (errno != ENOENT && errno != ENOTDIR) {
        LogError("inotify_add_watch({}) failed: {} {}", path, errno, std::strerror(errno));
        return false;
      }
    }
    if (path == "/" || path == ".") return false;
    below = path;
    path = localParentOf(path);
    isFolder = false;
  }
}

void FolderWatcher::run() {
  using Clock = std::chrono::steady_clock;
  // Plain flags beside the times (not std::optional): g++ 12 misreads the
  // optional's state in release builds and warns.
  bool reported = false, pending = false;  // pending: a coalesced report waiting
  Clock::time_point lastReport{}, due{};
  alignas(struct inotify_event) char buf[8192];

  for (;;) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    struct pollfd fds[2] = {{stopFd_.get(), POLLIN, 0}, {inotifyFd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      LogError("poll on the inotify descriptor of {} failed: {} {}", folderPath_, errno, std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;

    bool changed = false;
    if (fds[1].revents != 0) {
      bool structural = false;  // the watched folder or an ancestor changed shape
      for (;;) {
        ssize_t len = ::read(inotifyFd_.get(), buf, sizeof buf);
        if (len <= 0) break;
        for (char* p = buf; p < buf + len;) {
          auto* event = reinterpret_cast<struct inotify_event*>(p);
          p += sizeof(struct inotify_event) + event->len;
          // Events of a watch we already replaced, above all the IN_IGNORED
          // that removing it queues: taking that as a change of shape would
          // replace the watch again, and again, without end.
          if (event->wd != watchDescriptor_ && !(event->mask & IN_Q_OVERFLOW)) continue;
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) structural = true;
          if (watchingFolder_) changed = true;
          else if (event->mask & (IN_CREATE | IN_MOVED_TO)) structural = true;
        }
      }
      if (structural) {
        bool wasWatchingFolder = watchingFolder_;
        bool nowWatchingFolder = rewatch();
        if (nowWatchingFolder || wasWatchingFolder) changed = true;
      }
    }

    auto now = Clock::now();
    if (changed && !pending) {
      pending = true;
      if (!reported || now - lastReport >= latency_)
        due = now;
      else
        due = lastReport + latency_;
    }
    if (pending && now >= due) {
      pending = false;
      reported = true;
      lastReport = now;
      callback_();
    }
  }
}

}  // namespace vog
