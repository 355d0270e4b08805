// The access-control list of a file as text, and applying such text again.
// On Linux this is the POSIX access ACL in libacl's text form (acl_to_text,
// read back by acl_from_text), followed for a folder by its default ACL with
// every line prefixed "default:" (as getfacl writes it); a file whose ACL
// says no more than its mode bits, and that has no default ACL, has none.
// Symbolic links have no ACLs on Linux. Stateless; safe from any thread.
#pragma once
#include <optional>
#include <string>

#include "groundwork/shared/Error.h"

namespace vog {

class FileACL {
 public:
  // The path's extended ACL as text, or no text when it has none (and for a
  // symbolic link, which is not followed).
  [[nodiscard]] static Result<std::optional<std::string>> aclText(const std::string& path);
  // Sets the path's access ACL from the text, and a folder's default ACL from
  // its "default:" lines. A symbolic link cannot carry one on Linux: EOPNOTSUPP.
  [[nodiscard]] static Result<void> writeACLText(const std::string& text, const std::string& path);
};

}  // namespace vog
