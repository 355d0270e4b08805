/*
 * Loads the application version from a small JSON file and writes it back. A read passes a size
 * limit, a presence check, a UTF-8 check and JSON parsing in that order, and the first failure is
 * returned to the caller.
 */
#include "agent/AppInfo.h"

#include <nlohmann/json.hpp>

#include "groundwork/io/UTF8Text.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/LocalCacheFile.h"

namespace vog {

std::string AppInfo::path() { return UserLibrary::vogUserLibraryPath() + "/app_info.json"; }

Result<AppInfo> AppInfo::create() { return createWithPath(path()); }

Result<AppInfo> AppInfo::createWithPath(const std::string& path) {
  // A version record is tiny; refuse anything that is plainly not one.
  VOG_TRY(bytes, LocalCacheFile::read(path, 1 << 20));
  if (!bytes) return fail(errorDomain(), -2, path + " not found");
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!UTF8Text::isValid(text)) return fail(errorDomain(), -1, "app_info.json not a valid string");
  VOG_TRY(json, JSON::JSONValue(text));
  std::optional<std::string> version;
  // A missing key or a value of another type is not a failure: {"app_version": 7} still gives an
  // AppInfo, whose appVersion() is empty, so callers must handle both outcomes.
  if (json.is_object()) {
    auto it = json.find("app_version");
    if (it != json.end() && it->is_string()) version = it->get<std::string>();
  }
  return AppInfo(std::move(version));
}

Result<void> AppInfo::create(const std::string& path, const std::string& version) {
  VOG_TRY(text, JSON::JSONRepresentation(nlohmann::json{{"app_version", version}}));
  return LocalCacheFile::write(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> AppInfo::appVersion() const { return appVersion_; }

}  // namespace vog
