/*
 * Works on the text alone: for a non-empty folder and a name without slashes, parent and
 * lastComponent undo child.
 */
#include "groundwork/shared/SlashPath.h"

namespace vog {

std::string SlashPath::child(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  // The root already is the slash pushed next; appending it too would give "//name".
  if (folder != "/") out.append(folder);
  out.push_back('/');
  out.append(name);
  return out;
}

std::string SlashPath::parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string SlashPath::lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vog
