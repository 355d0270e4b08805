/*
 * Gives the running executable the file capability to read every file and lets one user besides
 * root run it, takes that back, and at run time drops the capability for anybody else. Granting
 * and revoking both open the program through OwnExecutable and then change it only through that
 * descriptor, as root. What granting leaves on the file, a named user in the ACL or else a group
 * of one, is the only record of the intended user; the run-time check reads it back from there. A
 * change to one side's layout therefore needs the same change on the other.
 */
#include "vogcommitter/ExecutablePermissions.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";
// "ep" puts the capability into the permitted and the effective set at exec, so the program holds
// it from its first instruction without raising it itself. It passes over read checks on files and
// read and search checks on directories, but gives no right to write.
constexpr const char* kCapabilityText = "cap_dac_read_search+ep";

// The log gets the system call with its arguments, the caller the shorter description. Callers
// copy errno into `e` first, since formatting and logging may change it.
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
  // A copy of the program has another inode and is refused, while a hard link shares device and
  // inode and passes. The lstat before the open turns a link away as no regular file; O_NOFOLLOW
  // refuses one put there afterwards. A read-only descriptor is enough for the owner, mode, ACL
  // and capability changes, which need rights over the file and not write access.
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
  // The state as of open(): a later fchown through fd() does not show here.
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
  // getpwuid_r returns its error number instead of setting errno, and reports an unknown user as 0
  // with no entry; ENOENT stands for that case.
  if (rc != 0 || found == nullptr) {
    const int e = rc != 0 ? rc : ENOENT;
    return fail(kUnixErrorDomain, e, fmt::format("no user with id {}: {}", uid, std::strerror(e)));
  }
  return found->pw_gid;
}

// True when a user other than `uid` has `gid` as primary group or is listed
// as a member of it.
bool groupHasOtherMembers(gid_t gid, uid_t uid) {
  // One buffer serves both lookups. The strings of `pw` point into it, so the user's name is
  // copied to `own` before getgrgid_r overwrites it.
  std::vector<char> buf(65536);
  passwd pw{};
  passwd* found = nullptr;
  std::string own;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) own = found->pw_name;
  group gr{};
  group* grFound = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &grFound) == 0 && grFound != nullptr) {
    for (char** member = grFound->gr_mem; member != nullptr && *member != nullptr; ++member)
      if (own != *member) return true;
  }
  ::setpwent();
  // The group's member list usually leaves out users who have it as their primary group, so the
  // whole user database is walked for those as well.
  bool other = false;
  while (passwd* entry = ::getpwent()) {
    if (entry->pw_gid == gid && entry->pw_uid != uid) {
      other = true;
      break;
    }
  }
  ::endpwent();
  return other;
}

// The users named in the file's access ACL; nullopt when it has none
// beyond its mode bits (or the file system keeps none).
std::optional<std::vector<uid_t>> namedUsersInACL(int fd) {
  acl_t acl = ::acl_get_fd(fd);
  if (acl == nullptr) return std::nullopt;
  std::vector<uid_t> users;
  bool extended = false;
  acl_entry_t entry;
  // acl_get_entry gives 1 for an entry, 0 at the end and -1 on an error; the loop ends on both of
  // the latter.
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_MASK || tag == ACL_GROUP) extended = true;
    if (tag != ACL_USER) continue;
    extended = true;
    if (void* qualifier = ::acl_get_qualifier(entry)) {
      users.push_back(*static_cast<uid_t*>(qualifier));
      ::acl_free(qualifier);
    }
  }
  ::acl_free(acl);
  // An ACL that only mirrors the mode bits has just owner, group and other entries and counts as
  // none. One with a mask or a named group but no named user gives an empty list instead, which
  // matches nobody in isIntendedUser and keeps it from falling back to the group.
  if (!extended) return std::nullopt;
  return users;
}

// owner rwx, the one user r-x, nobody else anything.
Result<void> setSingleUserACL(int fd, uid_t uid, const std::string& path) {
  // The mask caps what named users get, so it must hold r-x for the user's entry to work.
  // Afterwards stat shows the mask as the group bits: the mode reads 0750 though the group itself
  // has no rights.
  const std::string text = fmt::format("u::rwx,u:{}:r-x,g::---,m::r-x,o::---", uid);
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) {
    const int e = errno;
    return fail(kUnixErrorDomain, e, fmt::format("failed to make the ACL for {}: {}", path, std::strerror(e)));
  }
  const int rc = ::acl_set_fd(fd, acl);
  // Saved before acl_free can change it; aclsUnsupported later decides by this code whether the
  // group fallback is allowed.
  const int e = errno;
  ::acl_free(acl);
  if (rc != 0) return fail(kUnixErrorDomain, e, fmt::format("failed to set the ACL of {}: {}", path, std::strerror(e)));
  return {};
}

bool aclsUnsupported(const Error& error) {
  return error.domain() == kUnixErrorDomain && (error.code() == ENOTSUP || error.code() == EOPNOTSUPP);
}

std::optional<uid_t> uidFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  uid_t uid = 0;
  const char* end = value + std::strlen(value);
  auto [ptr, ec] = std::from_chars(value, end, uid);
  // The whole value must be a number that fits: "1000" is taken, while "1000x" leaves ptr short of
  // the end, and "-1" or an overflowing number sets ec.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return uid;
}

}  // namespace

uid_t ExecutablePermissions::invokingUser() {
  // A real user id other than 0 settles it, and the environment is not looked at. Under pkexec or
  // sudo the real id is 0 as well, so the variable they set names the person behind the call; 0 is
  // left when root started the program directly.
  if (const uid_t real = ::getuid(); real != 0) return real;
  if (auto uid = uidFromEnvironment("PKEXEC_UID")) return *uid;
  if (auto uid = uidFromEnvironment("SUDO_UID")) return *uid;
  return 0;
}

Result<void> ExecutablePermissions::grantReadAccess(const std::string& path) {
  VOG_TRY(exe, OwnExecutable::open(path));
  VOG_TRYV(requireRoot(path));
  const uid_t uid = invokingUser();
  VOG_TRY(gid, primaryGroupOf(uid));

  // Owner first: a change of owner drops any file capability. Mode 0700
  // before the ACL: until the user's entry is there, only root may run it.
  if (::fchown(exe.fd(), 0, gid) != 0) {
    const int e = errno;
    return fail(unix(e, fmt::format("lchown({}) error {}: {}", path, e, std::strerror(e)),
                     fmt::format("failed to change ownership of {}: {}", path, std::strerror(e))));
  }
  // If an ACL from an earlier grant is still there, the zero group bits become its mask, which
  // switches off its named entries until the new ACL is set.
  if (::fchmod(exe.fd(), 0700) != 0) {
    const int e = errno;
    return fail(unix(e, fmt::format("lchmod({}) error {}: {}", path, e, std::strerror(e)),
                     fmt::format("failed to change permissions of {}: {}", path, std::strerror(e))));
  }
  if (auto acl = setSingleUserACL(exe.fd(), uid, path); !acl) {
    if (!aclsUnsupported(acl.error())) {
      LogError("{}", acl.error().description());
      return acl;
    }
    // Without ACLs the group's rights are all there is: fine for a group of
    // one, a way in for everybody else in a shared one.
    if (groupHasOtherMembers(gid, uid)) {
      LogError("{} keeps no ACL and group {} of user {} has other members", path, gid, uid);
      return fail(errorDomain(), ErrorCode::General,
                  fmt::format("{} is on a file system without ACLs, and the primary group of user {} has other "
                              "members who could run it; give the user a group of their own",
                              path, uid));
    }
    // The file's group is `gid` since the fchown above, so r-x for the group reaches this one
    // user. isIntendedUser recognises this layout by its group comparison.
    if (::fchmod(exe.fd(), 0750) != 0) {
      const int e = errno;
      return fail(unix(e, fmt::format("lchmod({}) error {}: {}", path, e, std::strerror(e)),
                       fmt::format("failed to change permissions of {}: {}", path, std::strerror(e))));
    }
  }
  // The capability comes last: each failure above returns while the file carries none, so a
  // half-finished grant never leaves a privileged program with the wrong rights.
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

// Accepts the two layouts grantReadAccess leaves. Where the ACL has extra entries, it alone
// decides; otherwise the file's group must be the user's primary group and still have no other
// member, so a user added to the group later makes the answer false. A failed lookup also gives
// false.
bool ExecutablePermissions::isIntendedUser(int fd, uid_t uid) {
  if (auto named = namedUsersInACL(fd)) return std::find(named->begin(), named->end(), uid) != named->end();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  auto gid = primaryGroupOf(uid);
  return gid && *gid == st.st_gid && !groupHasOtherMembers(st.st_gid, uid);
}

// The answer tells whether the process goes on with the right to read every file. Linux keeps
// capabilities per thread, so threads already running could keep theirs: call it before any are
// started.
bool ExecutablePermissions::keepReadAccessOnlyForIntendedUser() {
  cap_t caps = ::cap_get_proc();
  if (caps == nullptr) return false;
  cap_flag_value_t permitted = CAP_CLEAR;
  ::cap_get_flag(caps, CAP_DAC_READ_SEARCH, CAP_PERMITTED, &permitted);
  const uid_t uid = ::getuid();
  // Two cases end here: without the capability there is nothing to drop (false), and root keeps it
  // without being checked against the file (true).
  if (permitted != CAP_SET || uid == 0) {
    ::cap_free(caps);
    return permitted == CAP_SET;
  }
  const UniqueFd self(::open(kSelfExe, O_RDONLY | O_CLOEXEC));
  // A failed open counts as not being the intended user, so the capability is dropped.
  if (self && isIntendedUser(self.get(), uid)) {
    ::cap_free(caps);
    return true;
  }
  const cap_value_t dropped[] = {CAP_DAC_READ_SEARCH};
  // Clearing the effective set alone would not last, since a process may raise again whatever its
  // permitted set holds. These calls edit only the copy in `caps`; cap_set_proc applies it.
  for (cap_flag_t set : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE})
    ::cap_set_flag(caps, set, 1, dropped, CAP_CLEAR);
  const int rc = ::cap_set_proc(caps);
  ::cap_free(caps);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_DAC_READ_SEARCH, 0, 0);
  LogWarn("user {} is not the user this program was set up for; running without the right to read every file{}", uid,
          rc == 0 ? "" : " (dropping it failed)");
  if (rc != 0) {
    // A capability that cannot be dropped must not be used by someone else.
    fmt::print(stderr, "failed to drop cap_dac_read_search for user {}; exiting\n", uid);
    ::_exit(1);
  }
  return false;
}

Result<void> ExecutablePermissions::revokeReadAccess(const std::string& path, std::uint32_t targetUID) {
  VOG_TRY(exe, OwnExecutable::open(path));
  VOG_TRYV(requireRoot(path));

  if (exe.status().st_uid != targetUID) {
    // A group of -1 leaves the group as it is. This change of owner already drops the capability,
    // so the removal further down may find none and get ENODATA.
    if (::fchown(exe.fd(), targetUID, static_cast<gid_t>(-1)) != 0) {
      const int e = errno;
      return fail(unix(e, fmt::format("lchown({}) error {}: {}", path, e, std::strerror(e)),
                       fmt::format("failed to change ownership of {}: {}", path, std::strerror(e))));
    }
  }
  // Only the mode bits: the named user's entry goes with the capability.
  if (acl_t plain = ::acl_from_mode(0755); plain != nullptr) {
    // Setting an ACL made from mode bits replaces the extended one whole. fchmod alone would keep
    // the named user's entry and change only the mask.
    const int rc = ::acl_set_fd(exe.fd(), plain);
    const int e = errno;
    ::acl_free(plain);
    if (rc != 0 && e != ENOTSUP && e != EOPNOTSUPP) {
      return fail(unix(e, fmt::format("acl_set_fd({}) error {}: {}", path, e, std::strerror(e)),
                       fmt::format("failed to remove the ACL of {}: {}", path, std::strerror(e))));
    }
  }
  // No capability at all is what we want; a file without one is fine.
  if (::cap_set_fd(exe.fd(), nullptr) != 0 && errno != ENODATA) {
    const int e = errno;
    return fail(unix(e, fmt::format("cap_set_fd({}) error {}: {}", path, e, std::strerror(e)),
                     fmt::format("failed to remove the file capability of {}: {}", path, std::strerror(e))));
  }
  // Where the file system keeps no ACLs, this is the step that opens the 0750 or 0700 of a grant
  // to 0755; elsewhere it also clears the special bits, which an ACL does not cover.
  if (::fchmod(exe.fd(), 0755) != 0) {
    const int e = errno;
    return fail(unix(e, fmt::format("lchmod({}) error {}: {}", path, e, std::strerror(e)),
                     fmt::format("failed to reset the 'setuid' permission bit on {}: {}", path, std::strerror(e))));
  }
  return {};
}

}  // namespace vog
