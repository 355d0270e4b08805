// Recovers the SHA-1 of a stored object from its path at a destination that
// splits object names into folders: "…/<40 hex>", "…/ab/<38>" or
// "…/ab/cd/<36>". Stateless; safe on any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vog {

// The 40-character SHA-1 text that the path names: a last component of 40
// characters is the SHA-1; one of 38 is preceded by its folder's name; one of
// 36 by the names of its two enclosing folders. Any other path is left out
// (nullopt) with the warning "unexpected lastpathcomponent {} of path {}", as
// is one whose folder names do not make up 40 characters.
std::optional<std::string> sha1FromObjectPath(std::string_view path);

}  // namespace vog
