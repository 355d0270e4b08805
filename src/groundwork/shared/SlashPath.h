// Paths of "/"-separated names below a root "/", as the storage providers'
// folders and the backed-up file tree spell them: joining a name to a
// folder, and splitting a path into its folder and last name. Plain text
// work, nothing is looked up; stateless, safe on any thread.
#pragma once
#include <string>
#include <string_view>

namespace vog {

class SlashPath {
 public:
  // "/name" in the root "/", "folder/name" everywhere else (a trailing "/" of
  // the folder is kept, so callers pass folders without one).
  static std::string child(std::string_view folder, std::string_view name);
  // Everything before the last "/"; "/" when that is the leading one or the
  // path has none.
  static std::string parent(std::string_view path);
  // Everything after the last "/"; the whole path when it has none.
  static std::string lastComponent(std::string_view path);
};

}  // namespace vog
