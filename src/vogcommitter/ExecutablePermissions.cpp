#include "vogcommitter/ExecutablePermissions.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";
constexpr const char* kCapabilityText = "cap_dac_read_search+ep";

Error unix(int e, const std::string& logLine, const std::string& description) {
  LogError("{}", logLine);
  return Error(kUnixErrorDomain, e, description);
}

Error statError(int e, const std::string& path) {
  return unix(e, fmt::format("lstat({}) error {}: {}", path, e, std::strerror(e)),
              fmt::format("{}: {}", path, std::strerror(e)));
}

Result<void> requireRoot(const std::string& path) {
  if (::geteuid() == 0) return {};
  return fail(kUnixErrorDomain, EPERM,
              fmt::format("{}: only root can change the permissions of this program", path));
}

// A descriptor for `path`, which must be the running executable itself: not
// a link to it, not a copy. Compared by device and inode both before and
// after opening, so a path swapped in between is refused too.
class OwnExecutable {
 public:
  static Result<OwnExecutable> open(const std::string& path) {
    struct stat self {};
    if (::stat(kSelfExe, &self) != 0) return fail(statError(errno, kSelfExe));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(statError(errno, path));
    if (!S_ISREG(st.st_mode) || st.st_dev != self.st_dev || st.st_ino != self.st_ino) return notSelf(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(statError(errno, path));
    if (::fstat(fd.get(), &st) != 0) return fail(statError(errno, path));
    if (st.st_dev != self.st_dev || st.st_ino != self.st_ino) return notSelf(path);
    return OwnExecutable(std::move(fd), st);
  }
  int fd() const { return fd_.get(); }
  const struct stat& status() const { return st_; }

 private:
  OwnExecutable(UniqueFd fd, const struct stat& st) : fd_(std::move(fd)), st_(st) {}
  static std::unexpected<Error> notSelf(const std::string& path) {
    LogError("{} is not this program's executable {}", path, kSelfExe);
    return fail(ExecutablePermissions::errorDomain(), ErrorCode::General,
                fmt::format("{} is not the executable of this program", path));
  }
  UniqueFd fd_;
  struct stat st_ {};
};

Result<gid_t> primaryGroupOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    const int e = rc != 0 ? rc : ENOENT;
    return fail(kUnixErrorDomain, e, fmt::format("no user with id {}: {}", uid, std::strerror(e)));
  }
  return found->pw_gid;
}

std::optional<uid_t> uidFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  uid_t uid = 0;
  const char* end = value + std::strlen(value);
  auto [ptr, ec] = std::from_chars(value, end, uid);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return uid;
}

}  // namespace

uid_t ExecutablePermissions::invokingUser() {
  if (const uid_t real = ::getuid(); real != 0) return real;
  if (auto uid = uidFromEnvironment("PKEXEC_UID")) return *uid;
  if (auto uid = uidFromEnvironment("SUDO_UID")) return *uid;
  return 0;
}

Result<void> ExecutablePermissions::grantReadAccess(const std::string& path) {
  VOG_TRY(exe, OwnExecutable::open(path));
  VOG_TRYV(requireRoot(path));
  VOG_TRY(gid, primaryGroupOf(invokingUser()));

  // Owner first: a change of owner drops any file capability.
  if (::fchown(exe.fd(), 0, gid) != 0) {
    const int e = errno;
    return fail(unix(e, fmt::format("lchown({}) error {}: {}", path, e, std::strerror(e)),
                     fmt::format("failed to change ownership of {}: {}", path, std::strerror(e))));
  }
  if (::fchmod(exe.fd(), 0750) != 0) {
    const int e = errno;
    return fail(unix(e, fmt::format("lchmod({}) error {}: {}", path, e, std::strerror(e)),
                     fmt::format("failed to change permissions of {}: {}", path, std::strerror(e))));
  }
  cap_t caps = ::cap_from_text(kCapabilityText);
  if (caps == nullptr) {
    const int e = errno;
    return fail(unix(e, fmt::format("cap_from_text({}) error {}: {}", kCapabilityText, e, std::strerror(e)),
                     fmt::format("failed to set the file capability of {}: {}", path, std::strerror(e))));
  }
  const int rc = ::cap_set_fd(exe.fd(), caps);
  const int e = errno;
  ::cap_free(caps);
  if (rc != 0) {
    return fail(unix(e, fmt::format("cap_set_fd({}) error {}: {}", path, e, std::strerror(e)),
                     fmt::format("failed to set the file capability of {}: {}", path, std::strerror(e))));
  }
  return {};
}

Result<void> ExecutablePermissions::revokeReadAccess(const std::string& path, std::uint32_t targetUID) {
  VOG_TRY(exe, OwnExecutable::open(path));
  VOG_TRYV(requireRoot(path));

  if (exe.status().st_uid != targetUID) {
    if (::fchown(exe.fd(), targetUID, static_cast<gid_t>(-1)) != 0) {
      const int e = errno;
      return fail(unix(e, fmt::format("lchown({}) error {}: {}", path, e, std::strerror(e)),
                       fmt::format("failed to change ownership of {}: {}", path, std::strerror(e))));
    }
  }
  // No capability at all is what we want; a file without one is fine.
  if (::cap_set_fd(exe.fd(), nullptr) != 0 && errno != ENODATA) {
    const int e = errno;
    return fail(unix(e, fmt::format("cap_set_fd({}) error {}: {}", path, e, std::strerror(e)),
                     fmt::format("failed to remove the file capability of {}: {}", path, std::strerror(e))));
  }
  if (::fchmod(exe.fd(), 0755) != 0) {
    const int e = errno;
    return fail(unix(e, fmt::format("lchmod({}) error {}: {}", path, e, std::strerror(e)),
                     fmt::format("failed to reset the 'setuid' permission bit on {}: {}", path, std::strerror(e))));
  }
  return {};
}

}  // namespace vog
