/*
 * Converts between a file's POSIX ACLs and one block of text. Reading takes the access ACL and,
 * for a folder, the default ACL, and joins them with the default lines prefixed; writing splits
 * the text by that prefix and sets each part under its own type. Both directions call lstat first,
 * because the libacl path calls follow links and would otherwise act on the target. Objects and
 * text obtained from libacl must be released by hand with acl_free.
 */
#include "groundwork/shared/FileACL.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Its data() is passed to libacl as a C string, which works because it views a whole,
// null-terminated literal.
constexpr std::string_view kDefaultPrefix = "default:";

// The ACL of one type as text, each line prefixed; no text when it says no
// more than the mode bits (access) or holds no entry (default).
Result<std::optional<std::string>> aclTextOfType(const std::string& path, acl_type_t type, const char* prefix) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl) {
    int e = errno;
    // A file system without ACL support has only the mode bits.
    if (e == ENOTSUP || e == ENOSYS) return std::optional<std::string>();
    return fail(unixError(e, fmt::format("failed to get ACL of {}", path), fmt::format("acl_get_file({})", path)));
  }
  // acl_equiv_mode returns 0 when the mode bits express the whole ACL; a default ACL has no such
  // counterpart, so its entries are counted.
  const bool empty = type == ACL_TYPE_ACCESS ? acl_equiv_mode(acl, nullptr) == 0 : acl_entries(acl) <= 0;
  if (empty) {
    acl_free(acl);
    return std::optional<std::string>();
  }
  char* text = acl_to_any_text(acl, prefix, '\n', 0);
  if (!text) {
    // errno is saved before acl_free, which could change it.
    int e = errno;
    acl_free(acl);
    return fail(unixError(e, fmt::format("failed to convert ACL of {} to text", path),
                          fmt::format("acl_to_text from {}", path)));
  }
  std::string result(text);
  // The closing newline lets aclText append the default lines without running them into the last
  // access entry.
  if (!result.empty() && result.back() != '\n') result.push_back('\n');
  acl_free(text);
  acl_free(acl);
  return std::optional<std::string>(std::move(result));
}

Result<void> setACLOfType(const std::string& text, const std::string& path, acl_type_t type) {
  acl_t acl = acl_from_text(text.c_str());
  if (!acl) {
    int e = errno;
    return fail(unixError(e, fmt::format("failed to convert ACL text '{}' to ACL", text),
                          fmt::format("acl_from_text({})", text)));
  }
  int rc = acl_set_file(path.c_str(), type, acl);
  // Copied before acl_free can change it; it has meaning only when rc is not 0.
  int e = errno;
  acl_free(acl);
  if (rc != 0) {
    return fail(unixError(e, fmt::format("failed to set ACL '{}' on {}", text, path), fmt::format("acl_set({})", path)));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> FileACL::aclText(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    return fail(unixError(e, fmt::format("failed to get ACL of {}", path), fmt::format("lstat({})", path)));
  }
  if (S_ISLNK(st.st_mode)) return std::optional<std::string>();
  VOG_TRY(access, aclTextOfType(path, ACL_TYPE_ACCESS, nullptr));
  std::optional<std::string> defaults;
  if (S_ISDIR(st.st_mode)) {
    VOG_TRY(d, aclTextOfType(path, ACL_TYPE_DEFAULT, kDefaultPrefix.data()));
    defaults = std::move(d);
  }
  // An empty optional means nothing beyond the mode bits; a folder with only a default ACL yields
  // just prefixed lines.
  if (!access && !defaults) return std::optional<std::string>();
  return std::optional<std::string>(access.value_or("") + defaults.value_or(""));
}

Result<void> FileACL::writeACLText(const std::string& text, const std::string& path) {
  LogTrace("applying ACL {} to {}", text, path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    return fail(unixError(e, path, fmt::format("lstat({})", path)));
  }
  if (S_ISLNK(st.st_mode)) {
    return fail(unixError(EOPNOTSUPP, fmt::format("failed to set ACL '{}' on {}", text, path),
                          fmt::format("acl_set({})", path)));
  }
  // Lines prefixed "default:" are the default ACL of a folder; the rest is
  // the access ACL.
  std::string access, defaults;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(kDefaultPrefix)) {
      // The prefix is dropped because the type goes to acl_set_file separately:
      // "default:user::rwx" is stored as "user::rwx".
      defaults.append(line.substr(kDefaultPrefix.size())).push_back('\n');
    } else if (!line.empty()) {
      access.append(line).push_back('\n');
    }
    start = end + 1;
  }
  // Without default lines the text goes to libacl unchanged, and a default ACL already on the
  // folder stays.
  if (defaults.empty()) return setACLOfType(text, path, ACL_TYPE_ACCESS);
  // A text of default lines alone leaves the access ACL untouched.
  if (!access.empty()) {
    VOG_TRYV(setACLOfType(access, path, ACL_TYPE_ACCESS));
  }
  {
    if (!S_ISDIR(st.st_mode)) {
      return fail(unixError(EINVAL, fmt::format("failed to set default ACL on {}: not a folder", path),
                            fmt::format("acl_set({})", path)));
    }
    return setACLOfType(defaults, path, ACL_TYPE_DEFAULT);
  }
  return {};
}

}  // namespace vog
