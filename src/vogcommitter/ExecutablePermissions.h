// ExecutablePermissions changes the rights of the helper program's own
// executable file: "setpermissions" lets it read every file (the file
// capability cap_dac_read_search, owner root, group the invoking user's
// primary group, mode 0750, so only that user can run it and it can write
// nothing it could not before), "clearpermissions" takes that back (no
// capability, owner the given user, mode 0755). Linux needs no set-user-ID
// root for a backup reader, so none is ever set. Both refuse any path that
// does not name the running executable itself (a link to it included) and
// need root. Stateless; the file is changed through one open descriptor, so
// the file checked is the file changed.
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

  // The user on whose behalf we run: the real user, or under root the user
  // that pkexec or sudo recorded, else root itself.
  static uid_t invokingUser();
};

}  // namespace vog
