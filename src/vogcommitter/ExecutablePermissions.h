// ExecutablePermissions changes the rights of the helper program's own
// executable file: "setpermissions" lets it read every file (the file
// capability cap_dac_read_search) for the invoking user alone: owner root,
// mode 0700 and one ACL entry u:<uid>:r-x, so that the members of the user's
// group (often the shared "users") can neither run it nor read through it.
// On a file system without ACLs the group's rights (0750) serve instead, but
// only when no other user belongs to the user's primary group; otherwise the
// command refuses. "clearpermissions" takes all that back (no capability, no
// ACL entries, owner the given user, mode 0755). Linux needs no set-user-ID
// root for a backup reader, so none is ever set. Both refuse any path that
// does not name the running executable itself (a link to it included) and
// need root. At its start the program keeps the capability only when its
// real user is the one the file was set up for (or root), and drops it
// otherwise (keepReadAccessOnlyForIntendedUser). Stateless; the file is
// changed through one open descriptor, so the file checked is the file
// changed.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class ExecutablePermissions {
 public:
  static constexpr std::string_view errorDomain() { return "VogCommitterErrorDomain"; }

  [[nodiscard]] static Result<void> grantReadAccess(const std::string& path);
  [[nodiscard]] static Result<void> revokeReadAccess(const std::string& path, std::uint32_t targetUID);

  // At start-up, before anything else runs: when the process holds
  // cap_dac_read_search and its real user is neither root nor the user the
  // executable was set up for, drops the capability from every set. True
  // when the process keeps it.
  static bool keepReadAccessOnlyForIntendedUser();
  // Whether `uid` may keep the capability of the executable file open at
  // `fd`: named in its ACL, or, without ACL, alone in the file's group.
  static bool isIntendedUser(int fd, uid_t uid);

  // The user on whose behalf we run: the real user, or under root the user
  // that pkexec or sudo recorded, else root itself.
  static uid_t invokingUser();
};

}  // namespace vog
