#include "groundwork/shared/FileACL.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"

namespace vog {

Result<std::optional<std::string>> FileACL::aclText(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    return fail(unixError(e, fmt::format("failed to get ACL of {}", path), fmt::format("acl_get_link_np({})", path)));
  }
  if (S_ISLNK(st.st_mode)) return std::optional<std::string>();
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    int e = errno;
    // A file system without ACL support has only the mode bits.
    if (e == ENOTSUP || e == ENOSYS) return std::optional<std::string>();
    return fail(unixError(e, fmt::format("failed to get ACL of {}", path), fmt::format("acl_get_link_np({})", path)));
  }
  // Only the three base entries: nothing beyond the mode bits.
  if (acl_equiv_mode(acl, nullptr) == 0) {
    acl_free(acl);
    return std::optional<std::string>();
  }
  ssize_t len = 0;
  char* text = acl_to_text(acl, &len);
  if (!text) {
    int e = errno;
    acl_free(acl);
    return fail(unixError(e, fmt::format("failed to convert ACL of {} to text", path),
                          fmt::format("acl_to_text from {}", path)));
  }
  std::string result(text, static_cast<std::size_t>(len));
  acl_free(text);
  acl_free(acl);
  return std::optional<std::string>(std::move(result));
}

Result<void> FileACL::writeACLText(const std::string& text, const std::string& path) {
  LogTrace("applying ACL {} to {}", text, path);
  acl_t acl = acl_from_text(text.c_str());
  if (!acl) {
    int e = errno;
    return fail(unixError(e, fmt::format("failed to convert ACL text '{}' to ACL", text),
                          fmt::format("acl_from_text({})", text)));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    acl_free(acl);
    return fail(unixError(e, path, fmt::format("lstat({})", path)));
  }
  int rc = -1;
  int e = EOPNOTSUPP;
  if (!S_ISLNK(st.st_mode)) {
    rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    e = errno;
  }
  acl_free(acl);
  if (rc != 0) {
    return fail(unixError(e, fmt::format("failed to set ACL '{}' on {}", text, path), fmt::format("acl_set({})", path)));
  }
  return {};
}

}  // namespace vog
