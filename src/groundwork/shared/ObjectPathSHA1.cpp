#include "groundwork/shared/ObjectPathSHA1.h"

#include <vector>

#include "groundwork/shared/Log.h"

namespace vog {

namespace {

// Path components as the platform's path functions see them: empty
// components (repeated or trailing slashes) do not count.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> sha1FromObjectPath(std::string_view path) {
  const auto parts = components(path);
  const std::string_view name = parts.empty() ? std::string_view() : parts.back();
  std::string sha1;
  if (name.size() == 40) {
    sha1 = name;
  } else if (name.size() == 38 && parts.size() >= 2) {
    sha1 = std::string(parts[parts.size() - 2]) + std::string(name);
  } else if (name.size() == 36 && parts.size() >= 3) {
    sha1 = std::string(parts[parts.size() - 3]) + std::string(parts[parts.size() - 2]) + std::string(name);
  }
  // A folder name of another length would make a key that names no object.
  if (sha1.size() != 40) {
    LogWarn("unexpected lastpathcomponent {} of path {}", name, path);
    return std::nullopt;
  }
  return sha1;
}

}  // namespace vog
